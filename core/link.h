// Intrusive doubly linked lists that hold a reference to each member.
//
// Ownership: a ryLink holds one reference on every member (taken when the member joins, given
// back when it leaves). A member is in at most one list at a time; its owner field names that
// list and is claimed with a compare-exchange, so two lists racing for one item cannot both take
// it. The links (head, tail, next, prev) change only under the list's critical section; owner,
// the members' counts and the list's size change atomically.
//
// Lock order: a list's lock before a member's own locks; no list operation takes another list's
// lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/lock.h"
#include "core/object.h"

class ryLinkCore;

// A list member. Base is the reference-counted base (always ryObject here).
template <class Base>
class ryItem;

template <>
class ryItem<ryObject> : public ryObject {
 public:
  ryItem() noexcept : owner_(nullptr) {}
  // A member that is destroyed while still in a list leaves it first.
  ~ryItem() override;

  // Takes the item out of its list under the list's lock and drops the list's reference.
  virtual void Detach();
  // Takes the item out of its list without taking the lock (the caller holds it); the list's
  // reference passes to the caller.
  virtual void Unlink();

  ryLinkCore* Owner() const noexcept { return owner_.load(std::memory_order_acquire); }
  ryItem* NextItem() const noexcept { return next_; }
  ryItem* PrevItem() const noexcept { return prev_; }

 private:
  friend class ryLinkCore;
  // Acquire/release: the thread that claims an item sees the links its last list left (null),
  // and a list that releases an item has finished with its links before the item is free.
  std::atomic<ryLinkCore*> owner_;
  ryItem* next_ = nullptr;  // towards the tail; under the owning list's lock
  ryItem* prev_ = nullptr;  // towards the head; under the owning list's lock
};

// The list itself, over members of any ryItem<ryObject>-derived type: every ryLink<T, ryObject>
// has this same layout and code; T only types the accessors.
class ryLinkCore : public ryObject {
 public:
  using Item = ryItem<ryObject>;

  ryLinkCore() noexcept : size_(0) {}
  ~ryLinkCore() override;

  // Adding operations take a reference on the item and add nothing when the item is null or
  // already belongs to a list (the count is then left as it was).
  void Append(Item* item);
  void Prepend(Item* item);
  // Add nothing unless where is a member of this list.
  void InsertAfter(Item* where, Item* item);
  void InsertBefore(Item* where, Item* item);
  // Adds item after where without taking the lock or a reference: the list adopts the
  // reference the caller holds. The caller serialises access to the list. A null where on an
  // empty list makes item the only member.
  void AdoptAfter(Item* where, Item* item);

  // Takes item out of this list under the lock and releases the list's reference. False when
  // item is not a member of this list at the moment the lock is held (an item that another
  // thread moves to a second list meanwhile stays there).
  bool Remove(Item* item);
  // Takes item out without the lock (the caller holds it); the reference passes to the caller.
  bool UnlinkLocked(Item* item);
  // Detaches every member, head to tail.
  void Clear();

  // Readers walk from Head() through NextItem() while holding the lock.
  void Lock() noexcept { lock_.Enter(); }
  void Unlock() noexcept { lock_.Leave(); }
  pal::CRITICAL_SECTION& LockObject() noexcept { return lock_.Native(); }
  Item* HeadItem() const noexcept { return head_; }
  Item* TailItem() const noexcept { return tail_; }
  std::int32_t Size() const noexcept { return size_.load(std::memory_order_relaxed); }

 protected:
  friend class ryItem<ryObject>;

  // Claims item for this list; false when it belongs to a list already.
  bool Claim(Item* item) noexcept;
  // Gives a claimed but unlinked item's owner back.
  static void Unclaim(Item* item) noexcept { item->owner_.store(nullptr, std::memory_order_release); }
  // Link changes; the lock is held (or the caller serialises).
  void LinkAfter(Item* where, Item* item) noexcept;   // where null: at the head
  void LinkBefore(Item* where, Item* item) noexcept;  // where null: at the tail
  void UnlinkLinks(Item* item) noexcept;
  // Joins item with a reference of its own, next to where (after or before).
  void Join(Item* where, Item* item, bool after);

  ryCriticalSection lock_;
  Item* head_ = nullptr;
  Item* tail_ = nullptr;
  std::atomic<std::int32_t> size_;
};

// A typed face over ryLinkCore: T must derive from ryItem<ryObject>.
template <class T, class Base = ryObject>
class ryLink : public ryLinkCore {
 public:
  T* Head() const noexcept { return static_cast<T*>(head_); }
  T* Tail() const noexcept { return static_cast<T*>(tail_); }
  static T* Next(const T* item) noexcept { return static_cast<T*>(item->NextItem()); }
  static T* Prev(const T* item) noexcept { return static_cast<T*>(item->PrevItem()); }
};

// ---- ryItem -------------------------------------------------------------------------------

inline ryItem<ryObject>::~ryItem() {
  // The count is -1 here, so the Release that Detach makes only lowers it further.
  if (owner_.load(std::memory_order_acquire) != nullptr) ryItem::Detach();
}

inline void ryItem<ryObject>::Detach() {
  for (;;) {
    ryLinkCore* list = owner_.load(std::memory_order_acquire);
    if (list == nullptr) return;
    // Taking the list's lock before giving up the owner keeps any other list from claiming the
    // item while its links still thread through this one.
    list->Lock();
    if (owner_.load(std::memory_order_acquire) != list) {
      list->Unlock();  // moved or detached meanwhile: look again
      continue;
    }
    list->UnlinkLinks(this);
    owner_.store(nullptr, std::memory_order_release);
    list->size_.fetch_sub(1, std::memory_order_relaxed);
    list->Unlock();
    Release();  // the list's reference, given up outside the lock
    return;
  }
}

inline void ryItem<ryObject>::Unlink() {
  ryLinkCore* list = owner_.load(std::memory_order_acquire);
  if (list == nullptr) return;
  list->UnlinkLinks(this);
  owner_.store(nullptr, std::memory_order_release);
  list->size_.fetch_sub(1, std::memory_order_relaxed);
}

// ---- ryLinkCore ---------------------------------------------------------------------------

inline ryLinkCore::~ryLinkCore() { Clear(); }

inline bool ryLinkCore::Claim(Item* item) noexcept {
  ryLinkCore* expected = nullptr;
  return item->owner_.compare_exchange_strong(expected, this, std::memory_order_acq_rel,
                                              std::memory_order_acquire);
}

inline void ryLinkCore::LinkAfter(Item* where, Item* item) noexcept {
  Item* after = where != nullptr ? where->next_ : head_;
  item->prev_ = where;
  item->next_ = after;
  if (where != nullptr) where->next_ = item; else head_ = item;
  if (after != nullptr) after->prev_ = item; else tail_ = item;
  size_.fetch_add(1, std::memory_order_relaxed);
}

inline void ryLinkCore::LinkBefore(Item* where, Item* item) noexcept {
  Item* before = where != nullptr ? where->prev_ : tail_;
  item->next_ = where;
  item->prev_ = before;
  if (where != nullptr) where->prev_ = item; else tail_ = item;
  if (before != nullptr) before->next_ = item; else head_ = item;
  size_.fetch_add(1, std::memory_order_relaxed);
}

inline void ryLinkCore::UnlinkLinks(Item* item) noexcept {
  if (item->next_ != nullptr) item->next_->prev_ = item->prev_; else tail_ = item->prev_;
  if (item->prev_ != nullptr) item->prev_->next_ = item->next_; else head_ = item->next_;
  item->next_ = nullptr;
  item->prev_ = nullptr;
}

inline void ryLinkCore::Join(Item* where, Item* item, bool after) {
  if (item == nullptr) return;
  item->AddRef();
  ryLock guard(lock_.Native());
  // A where that is not ours (or none on a non-empty list) adds nothing.
  const bool placeOk = where != nullptr ? where->Owner() == this : head_ == nullptr;
  if (!placeOk || !Claim(item)) {
    item->Release();  // undo the reference just taken
    return;
  }
  if (after) LinkAfter(where, item); else LinkBefore(where, item);
}

inline void ryLinkCore::Append(Item* item) {
  ryLock guard(lock_.Native());
  Join(tail_, item, true);
}

inline void ryLinkCore::Prepend(Item* item) {
  ryLock guard(lock_.Native());
  Join(head_, item, false);
}

inline void ryLinkCore::InsertAfter(Item* where, Item* item) {
  if (where == nullptr) return;
  Join(where, item, true);
}

inline void ryLinkCore::InsertBefore(Item* where, Item* item) {
  if (where == nullptr) return;
  Join(where, item, false);
}

inline void ryLinkCore::AdoptAfter(Item* where, Item* item) {
  if (item == nullptr) return;
  const bool placeOk = where != nullptr ? where->Owner() == this : head_ == nullptr;
  if (!placeOk || !Claim(item)) return;
  LinkAfter(where, item);
}

inline bool ryLinkCore::Remove(Item* item) {
  if (item == nullptr) return false;
  {
    // The owner is checked and the item unlinked under this list's lock, in one piece: an item
    // only leaves a list under that list's lock, so while we hold it an owner that names us
    // stays ours. Checking first and detaching after could find the item moved to another list
    // in between, and take it out of that one.
    ryLock guard(lock_.Native());
    if (item->Owner() != this) return false;
    UnlinkLinks(item);
    item->owner_.store(nullptr, std::memory_order_release);
    size_.fetch_sub(1, std::memory_order_relaxed);
  }
  item->Release();  // the list's reference, given up outside the lock
  return true;
}

inline bool ryLinkCore::UnlinkLocked(Item* item) {
  // The caller holds this list's lock, so an owner that names this list cannot change under us.
  if (item == nullptr || item->Owner() != this) return false;
  item->Unlink();
  return true;
}

inline void ryLinkCore::Clear() {
  ryLock guard(lock_.Native());
  // Always the current head: Detach may destroy the item, and its destructor may take other
  // members out of this list, so no pointer to a neighbour is kept across the call.
  while (head_ != nullptr) head_->Detach();
  size_.store(0, std::memory_order_relaxed);
}
