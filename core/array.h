// Pointer arrays that can be changed while they are walked.
//
// Ownership: a ryArray<T*> holds one reference on its block (ryArray<T*>::Data); arrays share
// a block after Assign and each takes a private copy before its first change (copy-on-write).
// A plain ryArray<T*> holds bare pointers and owns no element. A ryObjects<T> holds one
// reference on each non-null element: Append and Insert adopt the reference that the caller
// hands in, Remove hands it back to the caller, RemoveAll and the destructor release it. A
// walk holds a reference on the block it walks, so the block outlives the walk even when the
// walked array lets go of it meanwhile.
//
// Changes made to an array while a walk of it is in progress (by the walking thread itself, from
// code called inside the walk: every other thread waits for the walk's array lock) are
// recorded, not applied, and the end of the array's outermost walk applies them: removals
// first, lowest first, then inserts in the order made, then appends. The walk itself sees the
// elements as they were when it began. None of this depends on whether the walked block is
// shared: an array that must copy its block inside its own walk makes the copy carry the walk's
// view and its recorded changes, and its walks go on recording into the copy. A block that a
// walk still reads is never changed in place by another array: that array copies it first.
//
// Lock order: an array's lock before its block's lock; no block lock is held while another
// array's lock is taken. A walk holds its array's lock from its start to its end, but its
// block's lock only while it starts and while it ends. Assign never holds two arrays' locks at
// once: it takes the other array's lock (and, when it must copy, that array's block lock), then
// its own. Critical sections are re-entrant, so the walking thread may call any operation of
// the array it walks, and code inside a walk may change any other array, one that shares the
// walked block included, while other threads use that array. What can still deadlock is two
// threads whose walks each reach into the other's array: each holds one array lock and waits
// for the other, as with any two locks taken in opposite orders.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/link.h"
#include "core/lock.h"
#include "core/object.h"
#include "core/range_set.h"

// An insert recorded while a walk was in progress: position and length in bytes, and a heap
// copy of the inserted slots, which the record owns.
class ryArrayInsert : public ryItem<ryObject> {
 public:
  ryArrayInsert(std::uint32_t position, std::uint32_t length, unsigned char* bytes) noexcept
      : position(position), length(length), bytes(bytes) {}
  ~ryArrayInsert() override { std::free(bytes); }

  std::uint32_t position;
  std::uint32_t length;
  unsigned char* bytes;
};

// A heap byte buffer (malloc/realloc) that grows by the arrays' rule.
struct ryArrayBuffer {
  // One slot: a pointer's size (8 bytes on x86-64). Positions and lengths are byte counts.
  static constexpr std::uint32_t kSlot = sizeof(void*);
  // Positions are 32-bit: the largest whole number of slots they can address.
  static constexpr std::uint32_t kMaxBytes = 0xFFFFFFFFu / kSlot * kSlot;

  ryArrayBuffer() noexcept = default;
  ~ryArrayBuffer() { std::free(data); }
  ryArrayBuffer(const ryArrayBuffer&) = delete;
  ryArrayBuffer& operator=(const ryArrayBuffer&) = delete;

  // Makes room for needed bytes in all. A buffer that must grow takes needed * 50 / 100 +
  // needed + 64 bytes, at least 256. False, with the buffer unchanged, when that fails.
  bool Reserve(std::uint64_t needed) noexcept {
    if (data != nullptr && needed <= capacity) return true;
    if (needed > kMaxBytes) return false;
    std::uint64_t grown = needed * 50 / 100 + needed + 64;
    if (grown < 256) grown = 256;
    if (grown > kMaxBytes) grown = kMaxBytes;
    void* fresh = data != nullptr ? std::realloc(data, grown) : std::malloc(grown);
    if (fresh == nullptr) return false;
    data = static_cast<unsigned char*>(fresh);
    capacity = static_cast<std::uint32_t>(grown);
    return true;
  }

  // used, rounded down to whole slots.
  std::uint32_t Whole() const noexcept { return used / kSlot * kSlot; }

  unsigned char* data = nullptr;
  std::uint32_t used = 0;
  std::uint32_t capacity = 0;
};

// The shared block of an array: its elements and the changes recorded during walks. Every
// field below the lock is guarded by it.
class ryArrayData : public ryObject {
 public:
  static constexpr std::uint32_t kSlot = ryArrayBuffer::kSlot;

  // How a block treats what its slots point to: null for bare pointers; for held references,
  // retain and release take one slot's address and act on its element when it is not null.
  struct Ownership {
    void (*retain)(const unsigned char* slot);
    void (*release)(const unsigned char* slot);
  };

  explicit ryArrayData(const Ownership* ownership) noexcept : ownership_(ownership) {}
  ~ryArrayData() override;

  pal::CRITICAL_SECTION& LockObject() noexcept { return lock_.Native(); }
  const Ownership* GetOwnership() const noexcept { return ownership_; }

  // Number of walks in progress.
  std::int32_t Walks() const noexcept { return walks_.load(std::memory_order_acquire); }
  // The byte ranges removed during the walks in progress.
  const ryRangeSet& Removed() const noexcept { return removed_; }
  // The inserts recorded during the walks in progress, in the order made.
  ryLink<ryArrayInsert, ryObject>& Inserts() noexcept { return inserts_; }
  // The elements appended during the walks in progress.
  const ryArrayBuffer& Pending() const noexcept { return pending_; }
  // The elements.
  const ryArrayBuffer& Items() const noexcept { return items_; }

 private:
  friend class ryArrayCore;
  friend class ryArrayWalkCore;

  // Held by another array (lock held). A walk holds a reference of its own, so references
  // beyond the first that are not walks' belong to other arrays. Acquire: a holder that has
  // just let go has finished reading the block before this array changes it in place.
  bool Shared() const noexcept {
    return count_.load(std::memory_order_acquire) - walks_.load(std::memory_order_relaxed) > 0;
  }

  // The changes, all under the lock. While a walk that defers into this block is in progress
  // they are recorded.
  void AppendSlot(const unsigned char* slot) noexcept;
  void RemoveAt(std::uint32_t position) noexcept;
  bool RemoveFirst(const unsigned char* slot) noexcept;
  void InsertAt(std::uint32_t position, const unsigned char* bytes, std::uint32_t length) noexcept;
  // Applies what the walks recorded; called when the outermost walk ends.
  void ApplyRecorded() noexcept;
  // Lowers the recorded inserts at or after position for a cut of length bytes there.
  void LowerInserts(std::uint32_t position, std::uint32_t length) noexcept;
  // Fills this new block with what from holds, taking a reference on each held element; from
  // itself is left as it is, and its lock is held. With applied, the copy shows from's recorded
  // changes applied (what from's array will hold once its walks end); without, it carries them
  // still recorded beside the elements as they were (the view of the walks in progress), for
  // walks that go on deferring into the copy.
  void CopyFrom(ryArrayData& from, bool applied) noexcept;
  // Calls act on every slot whose element the block holds: those in items, except slots whose
  // removal is recorded (that reference went back to the caller that removed it), and those in
  // the recorded inserts and appends.
  void ForEachSlot(void (*act)(const unsigned char* slot)) noexcept;

  ryCriticalSection lock_;
  ryRangePoolUser user_;  // built before removed_ and gone after it: the set's nodes are safe
  // The walks in progress whose array's changes are recorded here: raised when a walk starts on
  // this block or its deferral moves here with a copy, lowered when it ends or its array lets
  // go of the block. Changed under the lock (acq_rel); read without it only by Assign, which
  // asks whether any walk is in progress (acquire). Reads under the lock are relaxed: the lock
  // already orders them after every change. A walk whose deferral has moved elsewhere still
  // holds a reference here while it reads the items, so it counts as a sharer.
  std::atomic<std::int32_t> walks_{0};
  ryRangeSet removed_;
  ryLink<ryArrayInsert, ryObject> inserts_;
  ryArrayBuffer pending_;
  ryArrayBuffer items_;
  const Ownership* ownership_;
};

class ryArrayWalkCore;

// The untyped body of ryArray<T*>: a lock and a held reference on a block.
class ryArrayCore {
 public:
  using Data = ryArrayData;

  ryArrayCore(const ryArrayCore&) = delete;
  ryArrayCore& operator=(const ryArrayCore&) = delete;

  // Returns holding the array's lock, with a block present.
  Data* LockForRead();
  // Returns holding the array's lock, with a block that no other array holds.
  Data* LockForWrite();
  // Leaves the lock that LockForRead or LockForWrite took.
  void Unlock() noexcept { lock_.Leave(); }

  // Elements in use, not counting those appended or inserted during a walk in progress.
  std::size_t Size();
  // The block, or null for an array that has none; for tests and diagnostics (the pointer is
  // only safe to follow while the array is not changed).
  Data* Block();

 protected:
  friend class ryArrayWalkCore;

  explicit ryArrayCore(const Data::Ownership* ownership) noexcept : ownership_(ownership) {}
  ~ryArrayCore() { ryReleaseAndClear(data_); }

  // Returns holding the array's lock and its block's lock, the block private (copied first if
  // another array holds it).
  Data* EnterForWrite();
  void AppendSlot(const void* slot);
  bool RemoveSlot(const void* slot);
  void InsertSlots(std::size_t index, const void* slots, std::size_t count);
  void AssignFrom(ryArrayCore& other);
  // The element destruction of ryObjects: called with no walk in progress.
  void ReleaseHeld(void (*release)(unsigned char* slot));

  // The walks of this array whose deferral counts in block: true when there is one.
  bool WalksDeferInto(const Data* block) const noexcept;
  // A copy of block replaces it: the walks deferring into block now defer into fresh. Both
  // blocks' locks are held (or fresh is not yet visible to any other thread).
  void MoveWalks(Data* block, Data* fresh) noexcept;
  // This array lets go of block while walks of it defer into it: they stop deferring, so that
  // no change recorded by another array can wait for them. Returns how many references on
  // block those walks held for deferral alone (their caller releases them, outside the locks).
  int DetachWalks(Data* block) noexcept;

  ryCriticalSection lock_;  // guards data_ and walking_
  Data* data_ = nullptr;    // held reference, or null
  // The walks of this array in progress, newest first. Only the thread that holds the lock (the
  // walking thread) starts or ends one, so the list needs no lock of its own.
  ryArrayWalkCore* walking_ = nullptr;
  const Data::Ownership* ownership_;
};

// The untyped body of both walks: the locks, the walk count and the held block.
class ryArrayWalkCore {
 public:
  ryArrayWalkCore(const ryArrayWalkCore&) = delete;
  ryArrayWalkCore& operator=(const ryArrayWalkCore&) = delete;

  // The block walked (held by the walk until its end).
  ryArrayData* Block() const noexcept { return block_; }
  std::size_t size() const noexcept {
    return static_cast<std::size_t>(end_ - begin_) / ryArrayData::kSlot;
  }

 protected:
  friend class ryArrayCore;

  ryArrayWalkCore(ryArrayCore& array, bool owning);
  ~ryArrayWalkCore();

  // Removes the walked slot i: recorded, since this walk is in progress.
  void RemoveIndex(std::size_t i) noexcept {
    if (i < size()) block_->RemoveAt(static_cast<std::uint32_t>(i * ryArrayData::kSlot));
  }

  ryArrayCore* array_;
  ryArrayData* block_;   // the block whose items the walk reads; a held reference
  // The block whose walk count this walk raised, where the array's changes made during the walk
  // are recorded: block_ at first, the copy once the array copied block_ during the walk (a
  // reference of its own then), null once the array let go of it.
  ryArrayData* defer_;
  ryArrayWalkCore* newer_ = nullptr;  // the array's walks in progress, a list under its lock
  ryArrayWalkCore* older_ = nullptr;
  unsigned char* begin_;
  unsigned char* end_;
};

// ---- the typed faces -----------------------------------------------------------------------

template <class T>
class ryArray;  // only arrays of pointers exist

// A growable array of pointers that may be walked while it is being changed.
template <class T>
class ryArray<T*> : public ryArrayCore {
 public:
  using Data = ryArrayData;

  ryArray() noexcept : ryArrayCore(nullptr) {}
  // Slot order of the virtual table: destructor, Assign.
  virtual ~ryArray() = default;

  // Shares other's block (which each array copies before its first change); an other without
  // elements leaves this array without a block. Assigning an array to itself keeps it as it is.
  virtual void Assign(ryArray& other) { AssignFrom(other); }

  // Adds element behind the last one; during a walk it joins the pending appends, which land
  // behind every element when the outermost walk ends. Dropped when memory runs out.
  void Append(T* element) { AppendSlot(&element); }

  // Removes the first slot that holds element (plain pointer comparison). During a walk the
  // slot stays visible to the walk and goes when the outermost walk ends; a slot already
  // recorded for removal is passed over, and an element appended or inserted during the walk
  // is taken out of what was recorded. False when element is not found.
  bool Remove(T* element) { return RemoveSlot(&element); }

  // Puts count elements before the element at index (behind the last one when index is past
  // the end). During a walk, index counts the elements as the walk sees them, and the insert
  // is made when the outermost walk ends, after the removals (an index whose element was
  // removed lands where that element was).
  void Insert(std::size_t index, T* const* elements, std::size_t count) {
    InsertSlots(index, elements, count);
  }
  void Insert(std::size_t index, T* element) { InsertSlots(index, &element, 1); }

  // A walk over a block that may be shared with other arrays: read-only. It holds the array's
  // lock from its start to its end (the block's only while it starts and ends).
  class SharedWalk : public ryArrayWalkCore {
   public:
    explicit SharedWalk(ryArray& array) : ryArrayWalkCore(array, false) {}
    T* const* begin() const noexcept { return reinterpret_cast<T* const*>(begin_); }
    T* const* end() const noexcept { return reinterpret_cast<T* const*>(end_); }
    T* operator[](std::size_t i) const noexcept { return begin()[i]; }
  };

  // A walk over a private block (copied first when shared): its slots may be written, and a
  // slot may be removed by its index (recorded, applied when the outermost walk ends).
  class OwningWalk : public ryArrayWalkCore {
   public:
    explicit OwningWalk(ryArray& array) : ryArrayWalkCore(array, true) {}
    T** begin() const noexcept { return reinterpret_cast<T**>(begin_); }
    T** end() const noexcept { return reinterpret_cast<T**>(end_); }
    T*& operator[](std::size_t i) const noexcept { return begin()[i]; }
    void RemoveAt(std::size_t i);
  };

 protected:
  explicit ryArray(const Data::Ownership* ownership) noexcept : ryArrayCore(ownership) {}
};

// A ryArray<T*> whose non-null elements are references it holds (T derives from ryObject).
template <class T>
class ryObjects : public ryArray<T*> {
  using Base = ryArray<T*>;

 public:
  ryObjects() noexcept : Base(&kOwnership) {}
  // Releases every element, then lets go of the block.
  ~ryObjects() override;

  // Releases every element once and leaves the array empty (within a walk of this array, at
  // the end of the outermost walk).
  void RemoveAll();

 private:
  static void RetainSlot(const unsigned char* slot) {
    T* element;
    std::memcpy(&element, slot, sizeof element);
    if (element != nullptr) element->AddRef();
  }
  static void ReleaseSlot(const unsigned char* slot) {
    T* element;
    std::memcpy(&element, slot, sizeof element);
    if (element != nullptr) element->Release();
  }
  // Nulls one slot and releases what it held.
  static void TakeAndRelease(unsigned char* slot) {
    T* element;
    std::memcpy(&element, slot, sizeof element);
    if (element == nullptr) return;
    std::memset(slot, 0, sizeof element);
    element->Release();
  }
  static constexpr ryArrayData::Ownership kOwnership{&RetainSlot, &ReleaseSlot};
};

// ---- ryArrayData ---------------------------------------------------------------------------

inline ryArrayData::~ryArrayData() {
  // A block of held references that dies with elements in it (the last array let go of it
  // without emptying it) gives them up. The buffers, the inserts list, the removed set (whose
  // nodes go back to the pool), the pool user and the lock then go in that order.
  if (ownership_ != nullptr) ForEachSlot(ownership_->release);
}

inline void ryArrayData::ForEachSlot(void (*act)(const unsigned char* slot)) noexcept {
  const bool removals = !removed_.Empty();
  for (std::uint32_t p = 0; p < items_.Whole(); p += kSlot) {
    if (!removals || !removed_.Contains(p)) act(items_.data + p);
  }
  for (std::uint32_t p = 0; p < pending_.Whole(); p += kSlot) act(pending_.data + p);
  ryLock guard(inserts_.LockObject());
  for (ryArrayInsert* r = inserts_.Head(); r != nullptr; r = inserts_.Next(r)) {
    for (std::uint32_t p = 0; p + kSlot <= r->length; p += kSlot) act(r->bytes + p);
  }
}

inline void ryArrayData::AppendSlot(const unsigned char* slot) noexcept {
  ryArrayBuffer& into = walks_.load(std::memory_order_relaxed) < 1 ? items_ : pending_;
  const std::uint32_t end = into.Whole();
  if (!into.Reserve(std::uint64_t{end} + kSlot)) return;
  std::memcpy(into.data + end, slot, kSlot);
  into.used = end + kSlot;
}

inline void ryArrayData::LowerInserts(std::uint32_t position, std::uint32_t length) noexcept {
  ryLock guard(inserts_.LockObject());
  for (ryArrayInsert* r = inserts_.Head(); r != nullptr; r = inserts_.Next(r)) {
    if (r->position < position) continue;
    // An insert aimed inside the cut lands where the cut begins; lowering it by the whole
    // length would put it before the cut (or, near 0, wrap it round to the end).
    r->position = r->position - position >= length ? r->position - length : position;
  }
}

inline void ryArrayData::RemoveAt(std::uint32_t p) noexcept {
  if (std::uint64_t{p} + kSlot > items_.Whole()) return;
  if (walks_.load(std::memory_order_relaxed) < 1) {
    removed_.Shift(p, kSlot);
    LowerInserts(p, kSlot);
    std::memmove(items_.data + p, items_.data + p + kSlot, items_.Whole() - p - kSlot);
    items_.used = items_.Whole() - kSlot;
  } else {
    // The slot stays, so the walk in progress still sees it.
    removed_.Add(p, p + kSlot);
  }
}

inline bool ryArrayData::RemoveFirst(const unsigned char* slot) noexcept {
  const bool walking = walks_.load(std::memory_order_relaxed) > 0;
  // Slots are compared as whole words (a pointer's bytes): one load each, no call.
  std::uintptr_t wanted;
  std::memcpy(&wanted, slot, kSlot);
  static_assert(sizeof wanted == kSlot);
  for (std::uint32_t p = 0; p < items_.Whole(); p += kSlot) {
    std::uintptr_t held;
    std::memcpy(&held, items_.data + p, kSlot);
    if (held != wanted) continue;
    if (walking && removed_.Contains(p)) continue;  // its removal is already recorded
    RemoveAt(p);
    return true;
  }
  if (!walking) return false;
  // Not among the walked elements: it may have been inserted or appended during the walk, in
  // which case it is taken out of the record before it lands.
  {
    ryLock guard(inserts_.LockObject());
    for (ryArrayInsert* r = inserts_.Head(); r != nullptr; r = inserts_.Next(r)) {
      for (std::uint32_t p = 0; p + kSlot <= r->length; p += kSlot) {
        if (std::memcmp(r->bytes + p, slot, kSlot) != 0) continue;
        std::memmove(r->bytes + p, r->bytes + p + kSlot, r->length - p - kSlot);
        r->length -= kSlot;
        return true;
      }
    }
  }
  for (std::uint32_t p = 0; p < pending_.Whole(); p += kSlot) {
    if (std::memcmp(pending_.data + p, slot, kSlot) != 0) continue;
    std::memmove(pending_.data + p, pending_.data + p + kSlot, pending_.Whole() - p - kSlot);
    pending_.used = pending_.Whole() - kSlot;
    return true;
  }
  return false;
}

inline void ryArrayData::InsertAt(std::uint32_t position, const unsigned char* bytes,
                                  std::uint32_t length) noexcept {
  if (length < kSlot) return;
  length = length / kSlot * kSlot;
  if (walks_.load(std::memory_order_relaxed) > 0) {
    // Aimed past the end: recorded at the end, so that all such inserts land there in the
    // order made (each later one is raised past the earlier ones).
    if (position > items_.Whole()) position = items_.Whole();
    auto* copy = static_cast<unsigned char*>(std::malloc(length));
    if (copy == nullptr) return;
    std::memcpy(copy, bytes, length);
    auto* record = new ryArrayInsert(position, length, copy);
    // The list adopts the reference that the record was made with (its count stays 0).
    ryLock guard(inserts_.LockObject());
    inserts_.AdoptAfter(inserts_.Tail(), record);
    return;
  }
  const std::uint32_t used = items_.Whole();
  if (!items_.Reserve(std::uint64_t{used} + length)) return;
  const std::uint32_t q = position < used ? position : used;
  std::memmove(items_.data + q + length, items_.data + q, used - q);
  std::memcpy(items_.data + q, bytes, length);
  items_.used = used + length;
}

inline void ryArrayData::ApplyRecorded() noexcept {
  // Nothing here calls out of the block and the lock is held, so no walk can begin while the
  // changes are applied: each step applies at once.
  //
  // 1. Removals, lowest first. Each range [a, b) cuts (b - a) rounded down to whole slots at a,
  //    unless that reaches past the elements in use. Cutting them one after the other, each
  //    followed by lowering the later ranges and insert positions by its length, comes to the
  //    same as this single pass: the kept stretches between the cuts move down by what was cut
  //    before them, and each cut lowers the inserts at the position it has after the earlier
  //    cuts. (A range that reaches past the end is dropped, and so is every one after it.)
  if (!removed_.Empty()) {
    const std::uint32_t used = items_.Whole();
    std::uint32_t kept = 0;   // bytes [0, kept) of the result are in place
    std::uint32_t next = 0;   // the first byte of the source not yet moved
    const bool inserts = inserts_.Size() > 0;
    removed_.ForEachRange([&](std::uint32_t a, std::uint32_t b) {
      if (b - a < kSlot) return;
      const std::uint32_t h = (b - a) / kSlot * kSlot;
      if (std::uint64_t{a} + h > used) return;
      if (kept != next) std::memmove(items_.data + kept, items_.data + next, a - next);
      kept += a - next;
      next = a + h;
      if (inserts) LowerInserts(kept, h);
    });
    if (kept != next) std::memmove(items_.data + kept, items_.data + next, used - next);
    items_.used = kept + (used - next);
    removed_.Clear();
  }
  {
    ryLock guard(inserts_.LockObject());
    while (ryArrayInsert* r = inserts_.Head()) {
      if (r->length >= kSlot) {
        const std::uint32_t position = items_.data != nullptr ? r->position : 0;
        const std::uint32_t n = r->length / kSlot * kSlot;
        const std::uint32_t used = items_.Whole();
        if (items_.Reserve(std::uint64_t{used} + n)) {
          const std::uint32_t q = position < used ? position : used;
          std::memmove(items_.data + q + n, items_.data + q, used - q);
          std::memcpy(items_.data + q, r->bytes, n);
          items_.used = used + n;
        }
      }
      // Later inserts aimed at or after this one move up by its length, so that of two
      // inserts at one position the earlier lands first.
      for (ryArrayInsert* later = inserts_.Next(r); later != nullptr;
           later = inserts_.Next(later)) {
        if (later->position < r->position) continue;
        const std::uint64_t raised = std::uint64_t{later->position} + r->length;
        later->position = raised > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(raised);
      }
      r->Detach();  // the list's reference was the last: the record goes
    }
  }
  if (pending_.used >= kSlot) {
    const std::uint32_t n = pending_.Whole();
    const std::uint32_t used = items_.Whole();
    if (items_.Reserve(std::uint64_t{used} + n)) {
      std::memcpy(items_.data + used, pending_.data, n);
      items_.used = used + n;
    }
    pending_.used = 0;
  }
}

inline void ryArrayData::CopyFrom(ryArrayData& from, bool applied) noexcept {
  const std::uint32_t n = from.items_.Whole();
  if (n >= kSlot && items_.Reserve(n)) {
    std::memcpy(items_.data, from.items_.data, n);
    items_.used = n;
  }
  // Changes recorded on from (only while a walk of it is in progress) are carried over; applied
  // here at once, the copy shows what from's array will hold once the walk ends.
  from.removed_.ForEachRange([this](std::uint32_t a, std::uint32_t b) { removed_.Add(a, b); });
  {
    ryLock guard(from.inserts_.LockObject());
    for (ryArrayInsert* r = from.inserts_.Head(); r != nullptr; r = from.inserts_.Next(r)) {
      auto* bytes = static_cast<unsigned char*>(std::malloc(r->length != 0 ? r->length : 1));
      if (bytes == nullptr) continue;
      std::memcpy(bytes, r->bytes, r->length);
      inserts_.AdoptAfter(inserts_.Tail(), new ryArrayInsert(r->position, r->length, bytes));
    }
  }
  const std::uint32_t waiting = from.pending_.Whole();
  if (waiting >= kSlot && pending_.Reserve(waiting)) {
    std::memcpy(pending_.data, from.pending_.data, waiting);
    pending_.used = waiting;
  }
  if (applied) ApplyRecorded();
  // References are taken for what is held: a slot whose removal was recorded has already been
  // handed back to the caller that removed it.
  if (ownership_ != nullptr) ForEachSlot(ownership_->retain);
}

// ---- ryArrayCore ---------------------------------------------------------------------------

inline ryArrayData* ryArrayCore::LockForRead() {
  lock_.Enter();
  if (data_ == nullptr) data_ = new Data(ownership_);
  return data_;
}

inline ryArrayData* ryArrayCore::EnterForWrite() {
  lock_.Enter();
  if (data_ == nullptr) {
    data_ = new Data(ownership_);
    data_->lock_.Enter();
    return data_;
  }
  Data* old = data_;
  old->lock_.Enter();  // lock order: the array's lock, then its block's
  if (!old->Shared()) return old;
  // Private copy. The new block is not visible to any other thread until it is published
  // below, under the array's lock, so it needs no lock while it is filled. The old block's
  // walk count is raised while it is copied, as by any reader of its items. Inside a walk of
  // this array the copy carries the walk's view and what it recorded, and the walk goes on
  // deferring into the copy: the changes then come to what they would on a private block.
  Data* fresh = new Data(ownership_);
  const bool walking = WalksDeferInto(old);
  old->walks_.fetch_add(1, std::memory_order_acq_rel);
  fresh->CopyFrom(*old, !walking);
  old->walks_.fetch_sub(1, std::memory_order_acq_rel);
  if (walking) MoveWalks(old, fresh);
  old->lock_.Leave();
  data_ = fresh;
  old->Release();  // another array still holds it (or a walk of it)
  fresh->lock_.Enter();
  return fresh;
}

inline bool ryArrayCore::WalksDeferInto(const Data* block) const noexcept {
  for (const ryArrayWalkCore* w = walking_; w != nullptr; w = w->older_) {
    if (w->defer_ == block) return true;
  }
  return false;
}

inline void ryArrayCore::MoveWalks(Data* block, Data* fresh) noexcept {
  for (ryArrayWalkCore* w = walking_; w != nullptr; w = w->older_) {
    if (w->defer_ != block) continue;
    // The walk keeps its reference on block, which it reads, and takes one on the copy. block
    // keeps no reference of the walk's beyond that one: the reference makes it shared for
    // everybody else, so nobody changes the items the walk reads.
    fresh->AddRef();
    fresh->walks_.fetch_add(1, std::memory_order_acq_rel);
    block->walks_.fetch_sub(1, std::memory_order_acq_rel);
    if (w->defer_ != w->block_) block->Release();  // cannot be the last: the array holds it
    w->defer_ = fresh;
  }
}

inline int ryArrayCore::DetachWalks(Data* block) noexcept {
  int extra = 0;
  for (ryArrayWalkCore* w = walking_; w != nullptr; w = w->older_) {
    if (w->defer_ != block) continue;
    block->walks_.fetch_sub(1, std::memory_order_acq_rel);
    if (w->defer_ != w->block_) ++extra;
    w->defer_ = nullptr;
  }
  return extra;
}

inline ryArrayData* ryArrayCore::LockForWrite() {
  Data* block = EnterForWrite();
  block->lock_.Leave();
  return block;
}

inline std::size_t ryArrayCore::Size() {
  ryLock guard(lock_.Native());
  return data_ != nullptr ? data_->items_.Whole() / Data::kSlot : 0;
}

inline ryArrayData* ryArrayCore::Block() {
  ryLock guard(lock_.Native());
  return data_;
}

inline void ryArrayCore::AppendSlot(const void* slot) {
  Data* block = EnterForWrite();
  block->AppendSlot(static_cast<const unsigned char*>(slot));
  block->lock_.Leave();
  lock_.Leave();
}

inline bool ryArrayCore::RemoveSlot(const void* slot) {
  Data* block = EnterForWrite();
  const bool found = block->RemoveFirst(static_cast<const unsigned char*>(slot));
  block->lock_.Leave();
  lock_.Leave();
  return found;
}

inline void ryArrayCore::InsertSlots(std::size_t index, const void* slots, std::size_t count) {
  if (count == 0 || slots == nullptr) return;
  // Both are capped at what 32-bit byte positions can address; an index past the end lands
  // at the end anyway.
  constexpr std::size_t kMaxSlots = ryArrayBuffer::kMaxBytes / Data::kSlot;
  if (count > kMaxSlots) return;  // could never fit
  if (index > kMaxSlots) index = kMaxSlots;
  Data* block = EnterForWrite();
  block->InsertAt(static_cast<std::uint32_t>(index * Data::kSlot),
                  static_cast<const unsigned char*>(slots),
                  static_cast<std::uint32_t>(count * Data::kSlot));
  block->lock_.Leave();
  lock_.Leave();
}

inline void ryArrayCore::AssignFrom(ryArrayCore& other) {
  // Sharing with itself would first drop the very block it means to keep.
  if (&other == this) return;
  // The two arrays' locks are never held together: the other's block is taken (shared or
  // copied) under the other's lock alone, then put in place under this array's lock alone. So
  // a.Assign(b) and b.Assign(a) on two threads at once cannot deadlock, and no lock order
  // between arrays arises.
  Data* taken = nullptr;
  {
    ryLock theirs(other.lock_.Native());
    Data* block = other.data_;
    if (block != nullptr && block->items_.Whole() > 0) {
      // A block under a walk is not shared: its walked array may still record changes on it
      // and then copy it, which would hand those changes to this array and lose them for the
      // walked one. An array that holds its elements another way (bare pointers against held
      // references) needs a block of its own as well. Both get a copy, made under the block's
      // lock, that shows the recorded changes applied.
      if (block->ownership_ == ownership_ && block->Walks() == 0) {
        block->AddRef();
        taken = block;
      } else {
        Data* fresh = new Data(ownership_);
        ryLock copying(block->LockObject());
        block->walks_.fetch_add(1, std::memory_order_acq_rel);
        fresh->CopyFrom(*block, true);
        block->walks_.fetch_sub(1, std::memory_order_acq_rel);
        taken = fresh;
      }
    }
  }
  Data* old = nullptr;
  int deferralsHeld = 0;
  {
    ryLock own(lock_.Native());
    old = std::exchange(data_, taken);
    if (old != nullptr && walking_ != nullptr) {
      // Inside a walk of this array: its walks stop deferring into the block let go of. Another
      // array that still holds it then sees the walks' references as sharers and copies before
      // it changes anything, instead of recording changes that a walk of this array would apply.
      ryLock theirs(old->LockObject());
      deferralsHeld = DetachWalks(old);
    }
  }
  // Outside the locks: a block that dies here may release the elements it held, and their
  // destructors must not run under the arrays' locks.
  if (old != nullptr) {
    for (int i = 0; i < deferralsHeld; ++i) old->Release();
    old->Release();
  }
}

inline void ryArrayCore::ReleaseHeld(void (*release)(unsigned char* slot)) {
  if (Block() == nullptr) return;  // never had elements: nothing to release
  Data* dropped = nullptr;
  {
    ryArrayWalkCore walk(*this, true);
    Data* block = walk.Block();
    for (std::uint32_t p = 0; p < block->items_.Whole(); p += Data::kSlot) {
      release(block->items_.data + p);
    }
  }
  {
    ryLock guard(lock_.Native());
    if (Data* block = data_) {
      ryLock blockGuard(block->LockObject());  // lock order: array, then block
      if (block->Shared()) {
        dropped = std::exchange(data_, nullptr);
      } else if (block->Walks() < 1) {
        block->items_.used = 0;
      }
    }
  }
  if (dropped != nullptr) dropped->Release();
}

// ---- ryArrayWalkCore -----------------------------------------------------------------------

inline ryArrayWalkCore::ryArrayWalkCore(ryArrayCore& array, bool owning) : array_(&array) {
  if (owning) {
    block_ = array.EnterForWrite();  // array lock, then block lock
  } else {
    block_ = array.LockForRead();
    block_->lock_.Enter();  // lock order: the array's lock, then its block's
  }
  // The walk's own reference, counted out of "shared" by the walk count raised with it.
  block_->AddRef();
  block_->walks_.fetch_add(1, std::memory_order_acq_rel);
  defer_ = block_;
  begin_ = block_->items_.data;
  end_ = begin_ != nullptr ? begin_ + block_->items_.Whole() : nullptr;
  older_ = array.walking_;
  if (older_ != nullptr) older_->newer_ = this;
  array.walking_ = this;
  // The array's lock is kept to the end of the walk, the block's is not: every thread that
  // would change this block in place holds the array's lock, or copies the block because the
  // walk's reference makes it shared. Holding the block's lock through the walk would make code
  // inside the walk take another array's lock after a block's, against the lock order.
  block_->lock_.Leave();
}

inline ryArrayWalkCore::~ryArrayWalkCore() {
  if (ryArrayData* defer = defer_) {
    ryLock guard(defer->LockObject());  // lock order: the array's lock (held), then its block's
    // acq_rel: the outermost walk's end sees every change recorded under this lock, and a later
    // check for walks sees this one gone.
    if (defer->walks_.fetch_sub(1, std::memory_order_acq_rel) - 1 == 0) defer->ApplyRecorded();
  }
  if (newer_ != nullptr) newer_->older_ = older_; else array_->walking_ = older_;
  if (older_ != nullptr) older_->newer_ = newer_;
  array_->Unlock();
  // Last: a block may die here when the array let go of it during the walk.
  if (defer_ != nullptr && defer_ != block_) defer_->Release();
  block_->Release();
}

// ---- typed parts ---------------------------------------------------------------------------

template <class T>
void ryArray<T*>::OwningWalk::RemoveAt(std::size_t i) {
  this->RemoveIndex(i);
}

template <class T>
void ryObjects<T>::RemoveAll() {
  typename Base::OwningWalk walk(*this);
  for (std::size_t i = 0; i < walk.size(); ++i) {
    if (T* element = walk[i]) {
      walk[i] = nullptr;
      element->Release();
    }
    walk.RemoveAt(i);  // recorded: applied when the outermost walk ends
  }
}

template <class T>
ryObjects<T>::~ryObjects() {
  this->ReleaseHeld(&TakeAndRelease);
}
