// Range sets over boundary nodes, the process range-node pool and its users count.
#include "core/range_set.h"

#include <mutex>
#include <utility>

#include "core/startup_order.h"

// Built before every range-set holder among the process globals and cleared after all of them.
RY_STARTUP(RY_STEP_RANGE_POOL) ryRangePoolType ryRangePool;

// No constructor runs: the count is valid from program load, before any global is built.
constinit std::atomic<std::int32_t> ryRangePoolUsers{0};

namespace {
// Serialises every step of the users count that starts at 0 or below (a holder coming after
// the last one went) with the clear that such a count calls for. std::mutex is constexpr-
// constructed, so it is ready before any global constructor as well.
constinit std::mutex rangePoolClearLock;
}  // namespace

void ryRangePoolAddUser() noexcept {
  // While the count is above 0 no clear can be under way or follow (a clear needs the count at
  // 0 or below, and only this lock's holder raises it from there), so one exchange suffices.
  // Acquire: a new holder sees the pool as the last clear left it.
  std::int32_t seen = ryRangePoolUsers.load(std::memory_order_relaxed);
  while (seen > 0) {
    if (ryRangePoolUsers.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
      return;
    }
  }
  // From 0 (or below): wait for a clear that may be running, then count ourselves in.
  std::lock_guard<std::mutex> guard(rangePoolClearLock);
  ryRangePoolUsers.fetch_add(1, std::memory_order_acquire);
}

void ryRangePoolRemoveUser() noexcept {
  // Release: this holder's last pushes of nodes happen before a clear that follows.
  if (ryRangePoolUsers.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) return;
  std::lock_guard<std::mutex> guard(rangePoolClearLock);
  // A holder made since our decrement has already counted itself in (under this lock) and may
  // be using nodes: then the pool stays. Acquire pairs with the other holders' releases.
  if (ryRangePoolUsers.load(std::memory_order_acquire) <= 0) ryRangePool.Clear();
}

// ---- tree helpers ---------------------------------------------------------------------------

ryRangeNode* ryRangeSet::Leftmost(Node* n) noexcept {
  if (n == nullptr) return nullptr;
  while (n->left != nullptr) n = n->left;
  return n;
}

ryRangeNode* ryRangeSet::Successor(Node* n) noexcept {
  if (n->right != nullptr) return Leftmost(n->right);
  Node* up = n->parent;
  while (up != nullptr && n == up->right) {
    n = up;
    up = up->parent;
  }
  return up;
}

ryRangeNode* ryRangeSet::Predecessor(Node* n) noexcept {
  if (n->left != nullptr) {
    n = n->left;
    while (n->right != nullptr) n = n->right;
    return n;
  }
  Node* up = n->parent;
  while (up != nullptr && n == up->left) {
    n = up;
    up = up->parent;
  }
  return up;
}

ryRangeNode* ryRangeSet::NewNode(std::uint32_t key, std::int32_t kind, Node* parent) noexcept {
  Node* n = ryRangePool.Pop();  // raw storage: every field is written here
  n->key = key;
  n->left = nullptr;
  n->right = nullptr;
  n->parent = parent;
  n->kind = kind;
  ++nodes_;
  return n;
}

ryRangeNode* ryRangeSet::Below(std::uint32_t value) const noexcept {
  if (last_ != nullptr && value >= last_->key) {
    return value > last_->key ? last_ : Predecessor(last_);
  }
  Node* best = nullptr;
  for (Node* n = root_; n != nullptr;) {
    if (n->key < value) {
      best = n;
      n = n->right;
    } else {
      n = n->left;
    }
  }
  return best;
}

ryRangeNode* ryRangeSet::Above(std::uint32_t value) const noexcept {
  if (last_ != nullptr && value >= last_->key) return nullptr;
  Node* best = nullptr;
  for (Node* n = root_; n != nullptr;) {
    if (n->key > value) {
      best = n;
      n = n->left;
    } else {
      n = n->right;
    }
  }
  return best;
}

ryRangeNode* ryRangeSet::Place(std::uint32_t key, std::int32_t kind) noexcept {
  if (root_ == nullptr) return root_ = last_ = NewNode(key, kind, nullptr);
  // Above the top: the new node hangs on the highest one, which has no right child. This is
  // where ordinary descent would put it as well.
  if (key > last_->key) return last_ = last_->right = NewNode(key, kind, last_);
  Node* n = root_;
  for (;;) {
    if (key == n->key) {
      n->kind = kind;
      return n;
    }
    Node*& next = key < n->key ? n->left : n->right;
    if (next == nullptr) return next = NewNode(key, kind, n);
    n = next;
  }
}

void ryRangeSet::Replace(Node* n, Node* child) noexcept {
  Node* parent = n->parent;
  if (parent == nullptr) {
    root_ = child;
  } else if (parent->left == n) {
    parent->left = child;
  } else {
    parent->right = child;
  }
  if (child != nullptr) child->parent = parent;
}

void ryRangeSet::Delete(Node* n) noexcept {
  if (n == last_) last_ = Predecessor(n);  // found before the links change
  if (n->left == nullptr) {
    Replace(n, n->right);
  } else if (n->right == nullptr) {
    Replace(n, n->left);
  } else {
    // The leftmost node of the right subtree takes n's place with n's children.
    Node* next = Leftmost(n->right);
    if (next->parent != n) {
      Replace(next, next->right);
      next->right = n->right;
      next->right->parent = next;
    }
    Replace(n, next);
    next->left = n->left;
    next->left->parent = next;
  }
  --nodes_;
  ryRangePool.Push(n);
}

// ---- operations ----------------------------------------------------------------------------

void ryRangeSet::Add(std::uint32_t begin, std::uint32_t end) {
  if (end < begin) std::swap(begin, end);
  // An empty range has no value to add. Placing its two equal bounds would turn the one node
  // into an end without a start (or, on an empty set, leave two nodes with one key).
  if (begin == end) return;
  if (root_ == nullptr) {
    root_ = NewNode(begin, Node::kStart, nullptr);
    last_ = root_->right = NewNode(end, Node::kEnd, root_);
    return;
  }
  // Extending the highest range upwards (a walk removing consecutive elements): its end node
  // only moves up, staying the highest, and no node is taken or given back.
  if (last_->kind == Node::kEnd && begin <= last_->key && end > last_->key) {
    const Node* start = Predecessor(last_);
    if (start != nullptr && begin >= start->key) {
      last_->key = end;
      return;
    }
  }
  // A start just below begin means begin lies inside (or at the end of) that range: it opens
  // the merged range. Likewise an end just above end closes it.
  Node* first = Below(begin);
  if (first == nullptr || first->kind != Node::kStart) first = Place(begin, Node::kStart);
  Node* last = Above(end);
  if (last == nullptr || last->kind != Node::kEnd) last = Place(end, Node::kEnd);
  // Everything strictly between is swallowed. Deletion moves nodes but never frees first or
  // last, so both stay valid.
  for (Node* n = Successor(first); n != last; n = Successor(first)) Delete(n);
}

bool ryRangeSet::TakeFirst(std::uint32_t& begin, std::uint32_t& end) {
  if (nodes_ < 2) return false;
  Node* low = Leftmost(root_);  // no left child: its right subtree takes its place
  const std::uint32_t a = low->key;
  Delete(low);
  Node* next = Leftmost(root_);
  const std::uint32_t b = next->key;
  Delete(next);
  begin = a;
  end = b;
  return true;
}

void ryRangeSet::Shift(std::uint32_t from, std::uint32_t amount) {
  if (amount == 0) return;
  // The first node with key >= from, then every node after it in key order. Lowering them all
  // by the same amount keeps their order among themselves; the caller keeps them above the
  // rest, so the tree's shape stays valid.
  Node* n = nullptr;
  for (Node* at = root_; at != nullptr;) {
    if (at->key >= from) {
      n = at;
      at = at->left;
    } else {
      at = at->right;
    }
  }
  for (; n != nullptr; n = Successor(n)) n->key -= amount;
}

void ryRangeSet::Clear() {
  // Post-order without a stack: descend to a leaf, cut it from its parent, give it back.
  Node* n = root_;
  while (n != nullptr) {
    if (n->left != nullptr) {
      n = n->left;
    } else if (n->right != nullptr) {
      n = n->right;
    } else {
      Node* parent = n->parent;
      if (parent != nullptr) {
        if (parent->left == n) parent->left = nullptr; else parent->right = nullptr;
      }
      ryRangePool.Push(n);
      n = parent;
    }
  }
  root_ = nullptr;
  last_ = nullptr;
  nodes_ = 0;
}

bool ryRangeSet::Contains(std::uint32_t value) const {
  // The node with the greatest key <= value: inside a range exactly when it is a start.
  if (last_ != nullptr && value >= last_->key) return last_->kind == Node::kStart;
  const Node* best = nullptr;
  for (const Node* n = root_; n != nullptr;) {
    if (n->key <= value) {
      best = n;
      n = n->right;
    } else {
      n = n->left;
    }
  }
  return best != nullptr && best->kind == Node::kStart;
}

bool ryRangeSet::IsSound() const {
  if (root_ == nullptr) return nodes_ == 0 && last_ == nullptr;
  if (root_->parent != nullptr) return false;
  std::int32_t count = 0;
  std::int32_t expected = Node::kStart;
  const Node* previous = nullptr;
  for (const Node* n = Leftmost(root_); n != nullptr; n = Successor(n)) {
    if (n->left != nullptr && n->left->parent != n) return false;
    if (n->right != nullptr && n->right->parent != n) return false;
    if (n->kind != expected) return false;
    // Keys rise strictly; a start never equals the end before it (ranges do not touch).
    if (previous != nullptr && !(previous->key < n->key)) return false;
    expected = expected == Node::kStart ? Node::kEnd : Node::kStart;
    previous = n;
    if (++count > nodes_) return false;
  }
  // In-order succession through parent links only reaches every node when the search order
  // holds everywhere; a count that matches confirms it.
  return expected == Node::kStart && count == nodes_ && previous == last_;
}
