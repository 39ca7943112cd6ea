// Tree members and the key orders that trees sort them by.
//
// Ownership: a ryNode owns nothing; the tree that holds it (ryBsp, core/tree.h) owns one
// reference on it from Insert to Remove or Clear. The tree fields of a node belong to that tree:
// they change only under the tree's lock, and `tree` itself is claimed with a compare-exchange so
// that two trees racing for one node cannot both take it.
#pragma once

#include <atomic>
#include <cstdint>
#include "core/key_order.h"
#include "core/object.h"

template <class K, class V>
class ryBsp;

// The tree fields of a member, the same for every member type keyed by K, so that the tree's
// code works on them alone and needs the member type only to count references.
template <class K>
class ryNodeLinks {
 public:
  static constexpr std::int32_t kRed = 0;
  static constexpr std::int32_t kBlack = 1;

  ryNodeLinks() : tree_(nullptr) {}
  ryNodeLinks(const ryNodeLinks&) = delete;
  ryNodeLinks& operator=(const ryNodeLinks&) = delete;

  // The key the member was inserted under (default-constructed until then). Insert writes it,
  // under the tree's lock, only when the member joins a tree under a different key: a holder may
  // read it without the lock unless another thread may insert the member under a new key.
  const K& Key() const noexcept { return key_; }
  // The tree that holds the member, or null (briefly another mark while a tree is being
  // cleared). A snapshot: only that tree's lock keeps it true.
  const void* Tree() const noexcept { return tree_.load(std::memory_order_acquire); }

  // Read-only views of the links, for diagnostics and tests that check a tree's shape. They are
  // meaningful only while the tree's lock is held (ryBsp::Inspect).
  const ryNodeLinks* ParentLink() const noexcept { return parent_; }
  const ryNodeLinks* ChildLink(int side) const noexcept { return child_[side != 0]; }
  std::int32_t Colour() const noexcept { return colour_; }

 private:
  template <class, class>
  friend class ryBsp;

  // Acquire/release: a tree that claims a node (compare-exchange from null) sees every write the
  // previous tree made to the node's links before it gave the node up (release store of null).
  std::atomic<const void*> tree_;
  ryNodeLinks* parent_ = nullptr;  // null at the root
  std::int32_t colour_ = kRed;     // 0 red, 1 black
  K key_{};
  ryNodeLinks* child_[2] = {nullptr, nullptr};  // 0: smaller keys, 1: larger keys
};

// The base of objects that a ryBsp keyed by K can hold. Base is the reference-counted base:
// ryObject for plain members, ryFObject for members that come from a factory (ryFBsp,
// ryLookup). The constructor clears the links and default-constructs the key.
template <class K, class Base>
class ryNode : public Base, public ryNodeLinks<K> {
 public:
  ryNode() = default;
};
