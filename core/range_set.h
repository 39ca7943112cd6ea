// Sets of half-open ranges of unsigned 32-bit values, and the process pool of their nodes.
//
// Ownership: a ryRangeSet owns its boundary nodes, which are cells of the process's range-node
// pool (ryRangePool); Clear (and the destructor) gives them back. The pool itself is shared by
// every set in the process and is emptied (its chunks freed) whenever the last range-set
// holder goes, so code that keeps a ryRangeSet must count itself among the pool's users for as
// long as the set may hold nodes (ryRangePoolUser, or the two functions below).
//
// A ryRangeSet is a plain record without a lock: its holder serialises every call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/block_pool.h"

// One boundary of a range: the payload of the range-node pool. Keys are unique within a set;
// in key order the kinds alternate start, end, start, end.
struct ryRangeNode {
  static constexpr std::int32_t kEnd = 0;    // a range ends here (the key is not in it)
  static constexpr std::int32_t kStart = 1;  // a range starts here (the key is in it)

  std::uint32_t key;
  ryRangeNode* left;    // smaller keys
  ryRangeNode* right;   // larger keys
  ryRangeNode* parent;  // null at the root
  std::int32_t kind;
};

using ryRangePoolType = ryBlockPool<ryRangeNode, 2048>;

// The process's range-node pool: built before main with one chunk (core/startup_order.h),
// cleared at exit and whenever its users count falls to 0 (ryRangePoolRemoveUser).
extern ryRangePoolType ryRangePool;

// Number of live range-set holders (every ryArray<T*>::Data, the pipe lookup). Constant-
// initialised to 0, so it is valid before any constructor runs. Changed only by the two
// functions below; read it only for tests and diagnostics.
extern constinit std::atomic<std::int32_t> ryRangePoolUsers;

// A holder's constructor calls ryRangePoolAddUser before its set takes any node; its
// destructor calls ryRangePoolRemoveUser after its set has given every node back. The call that
// takes the count to 0 or below clears the pool; the next Pop refills it.
//
// The clear frees the pool's chunks, which is only sound while no thread uses a node. A holder
// made on one thread while the last one is destroyed on another would race with the clear (its
// first Pop could take a cell from a chunk that is being freed), so the step from 0 to 1 and
// the clear are serialised by one lock, and the clear checks again under that lock that the
// count is still 0 or below. Every other step is a single lock-free exchange.
void ryRangePoolAddUser() noexcept;
void ryRangePoolRemoveUser() noexcept;

// Counts its owner among the pool's users for its own lifetime: declare it before the
// ryRangeSet member it covers, so that it is built before the set and destroyed after it.
class ryRangePoolUser {
 public:
  ryRangePoolUser() noexcept { ryRangePoolAddUser(); }
  ~ryRangePoolUser() { ryRangePoolRemoveUser(); }
  ryRangePoolUser(const ryRangePoolUser&) = delete;
  ryRangePoolUser& operator=(const ryRangePoolUser&) = delete;
};

// A set of disjoint, non-touching half-open ranges [begin, end), kept as boundary nodes in an
// unbalanced search tree keyed by value. Every operation is iterative: the tree's shape follows
// the order of additions (ranges added in rising order make a chain), so its depth may be as
// large as its node count. The set keeps a pointer to its highest node, so that additions at
// or above the top (the order in which a walk removes elements) find their neighbours and take
// their place without descending that chain.
class ryRangeSet {
 public:
  ryRangeSet() noexcept = default;
  ~ryRangeSet() { Clear(); }
  ryRangeSet(const ryRangeSet&) = delete;
  ryRangeSet& operator=(const ryRangeSet&) = delete;

  // Adds [begin, end) (the bounds are swapped when end < begin), merged with every range that
  // it overlaps or touches. An empty range (begin == end) holds no value and adds nothing.
  void Add(std::uint32_t begin, std::uint32_t end);

  // Takes the lowest range out of the set: false, with the outputs untouched, when fewer than
  // two nodes remain.
  bool TakeFirst(std::uint32_t& begin, std::uint32_t& end);

  // Lowers by amount the key of every boundary whose key is >= from. The caller keeps the
  // order: every such key minus amount must stay above every key below from (and >= 0).
  void Shift(std::uint32_t from, std::uint32_t amount);

  // Gives every node back to the pool (children before parents) and empties the set.
  void Clear();

  // True when value lies in one of the ranges.
  bool Contains(std::uint32_t value) const;

  bool Empty() const noexcept { return root_ == nullptr; }
  std::int32_t Nodes() const noexcept { return nodes_; }

  // Calls visit(begin, end) for every range, lowest first.
  template <class Visit>
  void ForEachRange(Visit&& visit) const {
    for (const ryRangeNode* n = Leftmost(root_); n != nullptr;) {
      const ryRangeNode* e = Successor(n);
      if (e == nullptr) return;  // a lone start: never in a sound set
      visit(n->key, e->key);
      n = Successor(e);
    }
  }

  // Checks the tree's invariants: search order, parent links, alternating kinds starting with
  // a start and ending with an end, and the node count. For tests and assertions.
  bool IsSound() const;

 private:
  using Node = ryRangeNode;

  static Node* Leftmost(Node* n) noexcept;
  static const Node* Leftmost(const Node* n) noexcept { return Leftmost(const_cast<Node*>(n)); }
  static Node* Successor(Node* n) noexcept;
  static const Node* Successor(const Node* n) noexcept { return Successor(const_cast<Node*>(n)); }
  static Node* Predecessor(Node* n) noexcept;

  Node* NewNode(std::uint32_t key, std::int32_t kind, Node* parent) noexcept;
  // The node with the greatest key < value, or null.
  Node* Below(std::uint32_t value) const noexcept;
  // The node with the least key > value, or null.
  Node* Above(std::uint32_t value) const noexcept;
  // The node with key, made a leaf of kind when there is none; an existing node takes kind.
  Node* Place(std::uint32_t key, std::int32_t kind) noexcept;
  // Unlinks n from the tree (a node with two children is replaced by the leftmost node of its
  // right subtree, moved, not copied, so that pointers to other nodes stay valid) and gives it
  // back to the pool.
  void Delete(Node* n) noexcept;
  // Puts child where n hangs from its parent (or at the root).
  void Replace(Node* n, Node* child) noexcept;

  Node* root_ = nullptr;
  Node* last_ = nullptr;  // the node with the highest key, or null
  std::int32_t nodes_ = 0;
};
