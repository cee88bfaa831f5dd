// Node of a circular doubly linked list. A node alone, or a list head without
// elements, points to itself both ways. List heads are plain ListNodes;
// elements derive from it. No locking: each list is guarded by its owner.
#pragma once

class ListNode {
 public:
  ListNode();
  // Links the new node just before `before` (at the tail when it is a head).
  explicit ListNode(ListNode* before);
  virtual ~ListNode();  // unlinks
  ListNode(const ListNode&) = delete;
  ListNode& operator=(const ListNode&) = delete;

  // Links this node just before other (at the tail when other is a list
  // head); a null other leaves the node linked to itself.
  void InsertBefore(ListNode* other);
  // Links this node just after other (at the front when other is a list
  // head); returns other, or this node when other is null.
  ListNode* InsertAfter(ListNode* other);
  // Joins the neighbours and links the node to itself.
  void Unlink();

  ListNode* Next() const { return next_; }
  ListNode* Prev() const { return prev_; }
  bool IsAlone() const { return next_ == this; }

 private:
  ListNode* prev_;
  ListNode* next_;
};
