#include "core/list_node.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Item : ListNode {
  explicit Item(int v) : value(v) {}
  Item(int v, ListNode* before) : ListNode(before), value(v) {}
  int value;
};

std::vector<int> Values(ListNode& head) {
  std::vector<int> out;
  for (ListNode* n = head.Next(); n != &head; n = n->Next()) out.push_back(static_cast<Item*>(n)->value);
  std::vector<int> back;  // the reverse walk must agree
  for (ListNode* n = head.Prev(); n != &head; n = n->Prev()) back.insert(back.begin(), static_cast<Item*>(n)->value);
  EXPECT_EQ(out, back);
  return out;
}

TEST(ListNode, InsertUnlinkAndDestroy) {
  ListNode head;
  head.Unlink();  // alone stays alone
  EXPECT_TRUE(head.IsAlone());
  EXPECT_EQ(head.Prev(), &head);

  Item a(1), b(2), c(3);
  a.InsertBefore(&head);  // at the tail
  b.InsertBefore(&head);
  EXPECT_EQ(c.InsertAfter(&head), &head);  // at the front
  EXPECT_EQ(Values(head), (std::vector<int>{3, 1, 2}));
  {
    Item d(4, &b);  // linked before b
    EXPECT_EQ(Values(head), (std::vector<int>{3, 1, 4, 2}));
  }  // the destructor unlinks
  EXPECT_EQ(Values(head), (std::vector<int>{3, 1, 2}));
  a.InsertAfter(&b);  // moves: a node is on one list at a time
  EXPECT_EQ(Values(head), (std::vector<int>{3, 2, 1}));
  c.Unlink();
  EXPECT_TRUE(c.IsAlone());
  EXPECT_EQ(c.InsertAfter(nullptr), &c);
  EXPECT_TRUE(c.IsAlone());
  EXPECT_EQ(Values(head), (std::vector<int>{2, 1}));
}

}  // namespace
