// Locked intrusive red-black trees, the same with a node factory, and a map built on them.
//
// Ownership: a ryBsp holds one reference on every member, taken by Insert and given back by
// Remove or Clear; First, Next and Find hand the caller a reference of its own, which the caller
// gives back with Release. A ryFBsp also owns the factory its nodes come from, and a ryLookup
// owns its nodes outright (they go back to that factory when the lookup lets go of them).
//
// Members derive from ryNode<K, Base> (core/node.h); their tree fields change only under the
// tree's critical section. A member belongs to at most one tree at a time.
//
// Lock order: a tree's lock before a member's own locks; no tree operation takes another tree's
// lock. The lock is re-entrant, so a member's destructor run by Clear may call into the tree.
#pragma once

#include <cstdint>

#include "core/factory.h"
#include "core/lock.h"
#include "core/node.h"
#include "core/object.h"

// An ordered set of V (derived from ryNode<K, B> for some B) keyed by K in ryKeyOrder<K>.
template <class K, class V>
class ryBsp : public ryObject {
 public:
  using Links = ryNodeLinks<K>;
  using Order = ryKeyOrder<K>;

  ryBsp() noexcept = default;
  // Releases every member.
  ~ryBsp() override { Clear(); }

  // Adds member under key and takes a reference on it. False, with nothing changed, when a
  // member with an equal key is present, when member already belongs to a tree (this one or
  // another) or when member is null.
  bool Insert(V* member, const K& key);

  // Takes member out of this tree and gives back the tree's reference. False when member is not
  // in this tree.
  bool Remove(V* member);

  // The member with the smallest key, with a reference for the caller; null when empty.
  V* First();
  // The member after member in key order, with a reference for the caller; null after the last.
  // A member that is no longer in this tree (removed while the caller held it), or null, gives
  // First(), so a walk that outlives removals starts over rather than stopping or going astray.
  V* Next(V* member);
  // The member with a key equal to key, with a reference for the caller; null when none.
  V* Find(const K& key);

  // Takes out and releases every member, each once. The tree is empty and usable afterwards.
  void Clear();

  std::int32_t Size() const {
    ryLock guard(lock_.Native());
    return size_;
  }

  // Calls inspect(root, size) with the tree's lock held, for diagnostics and tests that check
  // the tree's shape through the links' read-only views.
  template <class F>
  void Inspect(F&& inspect) const {
    ryLock guard(lock_.Native());
    inspect(static_cast<const Links*>(root_), size_);
  }

 private:
  static constexpr std::int32_t kRed = Links::kRed;
  static constexpr std::int32_t kBlack = Links::kBlack;

  // Marks the members of a tree being cleared: no tree can claim them (the mark is not null)
  // and this one no longer counts them as its own (the mark is not this).
  static const void* ClearingMark() noexcept {
    static const char mark = 0;
    return &mark;
  }

  static Links* AsLinks(V* member) noexcept { return member; }
  static V* AsMember(Links* links) noexcept { return links != nullptr ? static_cast<V*>(links) : nullptr; }
  static V* Referenced(Links* links) {
    V* member = AsMember(links);
    if (member != nullptr) member->AddRef();
    return member;
  }

  static bool IsRed(const Links* n) noexcept { return n != nullptr && n->colour_ == kRed; }
  static Links* Extreme(Links* n, int side) noexcept {
    while (n->child_[side] != nullptr) n = n->child_[side];
    return n;
  }
  static int SideOf(const Links* parent, const Links* child) noexcept {
    return parent->child_[1] == child ? 1 : 0;
  }

  // Puts v where u hangs (under u's parent or at the root); u's own links are left alone.
  void Replace(Links* u, Links* v) noexcept;
  // Rotates at x so that x moves down on side `down`: its child on the other side takes its
  // place and x becomes that child's `down` child. Key order is kept.
  void Rotate(Links* x, int down) noexcept;
  void InsertFixup(Links* n) noexcept;
  void EraseLinks(Links* z) noexcept;
  void EraseFixup(Links* x, Links* parent) noexcept;
  bool HoldsLocked(const Links* n) const noexcept;

  mutable ryCriticalSection lock_;  // guards everything below and the members' tree fields
  Links* root_ = nullptr;
  std::int32_t size_ = 0;
};

// A ryBsp whose members come from its own factory, 64 nodes to a batch. V derives from
// ryNode<K, ryFObject> (or from a ryFObject-based node).
template <class K, class V>
class ryFBsp : public ryBsp<K, V> {
 public:
  ryFBsp() = default;
  // Every member goes back to the factory before the factory goes.
  ~ryFBsp() override { this->Clear(); }

  // A fresh node with one reference for the caller, to be filled and inserted; the caller
  // releases its reference when done (the tree keeps its own).
  V* NewNode() { return nodes_.Get(); }
  ryFManager<V, 64>& Nodes() noexcept { return nodes_; }

 private:
  ryFManager<V, 64> nodes_;
};

// A pooled tree node that carries a value: the member type of ryLookup.
template <class K, class V>
class ryLookupNode : public ryNode<K, ryFObject> {
 public:
  V value{};

  // Runs at hand-out and at return: a node never carries an old value into a new use.
  void Reset() override { value = V{}; }
};

// A map from K to V on a ryFBsp of nodes N (ryLookupNode<K, V>). Values are copied in and out.
template <class K, class V, class N>
class ryLookup : public ryFBsp<K, N> {
 public:
  // Maps key to value. False, with nothing changed, when key is mapped already.
  bool Add(const K& key, const V& value) {
    N* node = this->NewNode();
    if (node == nullptr) return false;
    node->value = value;
    const bool added = this->Insert(node, key);
    node->Release();  // ours; the tree holds its own when the insert succeeded
    return added;
  }

  // Copies the value mapped to key into *value (when value is not null). False when key is not
  // mapped.
  bool Get(const K& key, V* value) {
    N* node = this->Find(key);
    if (node == nullptr) return false;
    if (value != nullptr) *value = node->value;
    node->Release();
    return true;
  }

  // Unmaps key. False when key is not mapped.
  bool Erase(const K& key) {
    N* node = this->Find(key);
    if (node == nullptr) return false;
    const bool removed = this->Remove(node);
    node->Release();
    return removed;
  }
};

// ---- ryBsp ---------------------------------------------------------------------------------

template <class K, class V>
bool ryBsp<K, V>::Insert(V* member, const K& key) {
  if (member == nullptr) return false;
  Links* n = AsLinks(member);
  {
    ryLock guard(lock_.Native());
    // Find the place first, touching nothing, so that a refused insert changes nothing.
    Links* parent = nullptr;
    int side = 0;
    for (Links* at = root_; at != nullptr; at = at->child_[side]) {
      const int c = Order::Compare(at->key_, key);
      if (c == 0) return false;
      parent = at;
      side = c < 0 ? 1 : 0;  // node smaller than the new key: go right
    }
    // Claim the member. acq_rel: on success we see the links as the tree that last held it left
    // them; on failure it belongs to a tree (perhaps this one) and is not ours to touch.
    const void* expected = nullptr;
    if (!n->tree_.compare_exchange_strong(expected, this, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
      return false;
    }
    // A member that comes back under the key it had keeps it untouched, so that holders who
    // read Key() meanwhile (without the lock) never race with this insert.
    if (Order::Compare(n->key_, key) != 0) Order::Assign(n->key_, key);
    n->parent_ = parent;
    n->child_[0] = n->child_[1] = nullptr;
    n->colour_ = kRed;
    if (parent != nullptr) parent->child_[side] = n; else root_ = n;
    ++size_;
    member->AddRef();  // the tree's reference
    InsertFixup(n);
  }
  return true;
}

template <class K, class V>
bool ryBsp<K, V>::Remove(V* member) {
  if (member == nullptr) return false;
  Links* z = AsLinks(member);
  {
    ryLock guard(lock_.Native());
    if (!HoldsLocked(z)) return false;
    EraseLinks(z);
    --size_;
    z->parent_ = z->child_[0] = z->child_[1] = nullptr;
    z->colour_ = kRed;
    // Release: the links are cleared before another tree may claim the member.
    z->tree_.store(nullptr, std::memory_order_release);
  }
  // The tree's reference, given back outside the lock: a destructor it runs is not held up by,
  // and does not hold up, the tree.
  member->Release();
  return true;
}

template <class K, class V>
V* ryBsp<K, V>::First() {
  ryLock guard(lock_.Native());
  return root_ != nullptr ? Referenced(Extreme(root_, 0)) : nullptr;
}

template <class K, class V>
V* ryBsp<K, V>::Next(V* member) {
  ryLock guard(lock_.Native());
  Links* n = member != nullptr ? AsLinks(member) : nullptr;
  if (n == nullptr || n->tree_.load(std::memory_order_acquire) != this) {
    return root_ != nullptr ? Referenced(Extreme(root_, 0)) : nullptr;
  }
  if (n->child_[1] != nullptr) return Referenced(Extreme(n->child_[1], 0));
  // Climb while we come up from a right child; the first parent reached from a left child is
  // the successor.
  Links* p = n->parent_;
  while (p != nullptr && p->child_[1] == n) {
    n = p;
    p = p->parent_;
  }
  return Referenced(p);
}

template <class K, class V>
V* ryBsp<K, V>::Find(const K& key) {
  ryLock guard(lock_.Native());
  Links* at = root_;
  while (at != nullptr) {
    const int c = Order::Compare(at->key_, key);
    if (c == 0) return Referenced(at);
    at = at->child_[c < 0 ? 1 : 0];
  }
  return nullptr;
}

template <class K, class V>
void ryBsp<K, V>::Clear() {
  ryLock guard(lock_.Native());
  Links* top = root_;
  if (top == nullptr) return;
  // Detach the whole tree first and mark every member as being cleared, so that a member
  // destructor that calls back into this tree (the lock is re-entrant) finds an empty, valid
  // tree and cannot reach the members still waiting for their release. In order, by successor.
  root_ = nullptr;
  size_ = 0;
  for (Links* n = Extreme(top, 0); n != nullptr;) {
    n->tree_.store(ClearingMark(), std::memory_order_relaxed);  // under our lock; nobody reads it unlocked to decide
    if (n->child_[1] != nullptr) {
      n = Extreme(n->child_[1], 0);
      continue;
    }
    Links* p = n->parent_;
    while (p != nullptr && p->child_[1] == n) {
      n = p;
      p = p->parent_;
    }
    n = p;
  }
  // Take the detached members down leaf by leaf and release each once.
  for (Links* n = top; n != nullptr;) {
    if (n->child_[0] != nullptr) {
      n = n->child_[0];
    } else if (n->child_[1] != nullptr) {
      n = n->child_[1];
    } else {
      Links* p = n->parent_;
      if (p != nullptr) p->child_[SideOf(p, n)] = nullptr;
      n->parent_ = nullptr;
      n->colour_ = kRed;
      // Release: the links are cleared before another tree may claim the member.
      n->tree_.store(nullptr, std::memory_order_release);
      AsMember(n)->Release();
      n = p;
    }
  }
}

template <class K, class V>
bool ryBsp<K, V>::HoldsLocked(const Links* n) const noexcept {
  if (n->tree_.load(std::memory_order_acquire) != this) return false;
  // A member whose parent does not point back at it is not where the tree thinks it is.
  if (n->parent_ == nullptr) return root_ == n;
  return n->parent_->child_[0] == n || n->parent_->child_[1] == n;
}

template <class K, class V>
void ryBsp<K, V>::Replace(Links* u, Links* v) noexcept {
  Links* p = u->parent_;
  if (p == nullptr) root_ = v; else p->child_[SideOf(p, u)] = v;
  if (v != nullptr) v->parent_ = p;
}

template <class K, class V>
void ryBsp<K, V>::Rotate(Links* x, int down) noexcept {
  const int up = 1 - down;
  Links* y = x->child_[up];
  x->child_[up] = y->child_[down];
  if (y->child_[down] != nullptr) y->child_[down]->parent_ = x;
  Replace(x, y);
  y->child_[down] = x;
  x->parent_ = y;
}

template <class K, class V>
void ryBsp<K, V>::InsertFixup(Links* n) noexcept {
  // n is red. The only possible fault is a red n under a red parent; the parent is then not the
  // root (the root is black), so a grandparent exists.
  while (n != root_ && IsRed(n->parent_)) {
    Links* p = n->parent_;
    Links* g = p->parent_;
    const int side = SideOf(g, p);
    Links* uncle = g->child_[1 - side];
    if (IsRed(uncle)) {
      // Push the grandparent's blackness down one level and continue two levels up.
      p->colour_ = kBlack;
      uncle->colour_ = kBlack;
      g->colour_ = kRed;
      n = g;
      continue;
    }
    if (n == p->child_[1 - side]) {
      // Inner child: turn it into the outer case.
      Rotate(p, side);
      n = p;
      p = n->parent_;
    }
    p->colour_ = kBlack;
    g->colour_ = kRed;
    Rotate(g, 1 - side);
  }
  root_->colour_ = kBlack;
}

template <class K, class V>
void ryBsp<K, V>::EraseLinks(Links* z) noexcept {
  // The node that leaves its place is z itself when it has at most one child, else z's successor
  // y, which then takes z's place and colour. x is what moves into the vacated place (maybe null,
  // hence xParent). Removing a black node from its place leaves one path short of a black.
  Links* x;
  Links* xParent;
  std::int32_t removedColour = z->colour_;
  if (z->child_[0] == nullptr || z->child_[1] == nullptr) {
    x = z->child_[z->child_[0] == nullptr ? 1 : 0];
    xParent = z->parent_;
    Replace(z, x);
  } else {
    Links* y = Extreme(z->child_[1], 0);
    removedColour = y->colour_;
    x = y->child_[1];
    if (y->parent_ == z) {
      xParent = y;
    } else {
      xParent = y->parent_;
      Replace(y, x);
      y->child_[1] = z->child_[1];
      y->child_[1]->parent_ = y;
    }
    Replace(z, y);
    y->child_[0] = z->child_[0];
    y->child_[0]->parent_ = y;
    y->colour_ = z->colour_;
  }
  if (removedColour == kBlack) EraseFixup(x, xParent);
}

template <class K, class V>
void ryBsp<K, V>::EraseFixup(Links* x, Links* parent) noexcept {
  // x (maybe null, which counts as black) carries an extra black. Move it up until it lands on a
  // red node or the root, or fix it with rotations at the sibling.
  while (x != root_ && !IsRed(x)) {
    const int side = parent->child_[0] == x ? 0 : 1;
    // The sibling exists: the path through x is one black short, so the other path has at
    // least one black node.
    Links* w = parent->child_[1 - side];
    if (IsRed(w)) {
      w->colour_ = kBlack;
      parent->colour_ = kRed;
      Rotate(parent, side);
      w = parent->child_[1 - side];
    }
    if (!IsRed(w->child_[0]) && !IsRed(w->child_[1])) {
      w->colour_ = kRed;
      x = parent;
      parent = x->parent_;
      continue;
    }
    if (!IsRed(w->child_[1 - side])) {
      w->child_[side]->colour_ = kBlack;
      w->colour_ = kRed;
      Rotate(w, 1 - side);
      w = parent->child_[1 - side];
    }
    w->colour_ = parent->colour_;
    parent->colour_ = kBlack;
    w->child_[1 - side]->colour_ = kBlack;
    Rotate(parent, side);
    x = root_;
  }
  if (x != nullptr) x->colour_ = kBlack;
}
