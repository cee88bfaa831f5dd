#include "core/list_node.h"

ListNode::ListNode() : prev_(this), next_(this) {}

ListNode::ListNode(ListNode* before) : prev_(this), next_(this) { InsertBefore(before); }

ListNode::~ListNode() { Unlink(); }

void ListNode::InsertBefore(ListNode* other) {
  Unlink();  // a node is on one list at a time
  if (other == nullptr) return;
  prev_ = other->prev_;
  next_ = other;
  other->prev_->next_ = this;
  other->prev_ = this;
}

ListNode* ListNode::InsertAfter(ListNode* other) {
  Unlink();
  if (other == nullptr) return this;
  next_ = other->next_;
  prev_ = other;
  other->next_->prev_ = this;
  other->next_ = this;
  return other;
}

void ListNode::Unlink() {
  prev_->next_ = next_;
  next_->prev_ = prev_;
  prev_ = this;
  next_ = this;
}
