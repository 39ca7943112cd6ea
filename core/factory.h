// Pooled objects and the factories that build them in batches.
//
// Ownership: a ryFManager owns its batches (its batch list adopts each batch's creation
// reference) and every object in them. An object handed out by Get() carries one reference for
// its taker; when the last user's reference goes, the object is Reset() and goes back to the
// head of the factory's free list instead of being destroyed. Objects are destroyed only with
// their batch, when the factory is destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

#include "core/link.h"

// A list member that belongs to a factory.
//
//   state                          count     owner       factory
//   in the free list               1         free list   null
//   handed out to n users          n         null        free list
//
// The batch that built the object holds the reference that count 0 stands for.
class ryFObject : public ryItem<ryObject> {
 public:
  using FreeList = ryLink<ryFObject, ryObject>;

  ryFObject() noexcept : factory_(nullptr) {}
  // Takes the batch's reference off the count before the member part goes.
  ~ryFObject() override { count_.fetch_sub(1, std::memory_order_relaxed); }

  // Gives up one reference. When the last user lets go (the count falls to 0 while the object
  // belongs to a factory), the object is Reset() and goes back to the head of its free list,
  // and 1 is returned (the free list's reference). The decision rests on the decrement's own
  // result, so of two threads that release the last two references at once exactly one gives
  // the object back. Without a factory the object behaves as a plain ryObject.
  int Release() override;

  // Called when the factory hands the object out and again when it comes back. Derived classes
  // put their per-use clean-up here.
  virtual void Reset() {}

  FreeList* Factory() const noexcept { return factory_.load(std::memory_order_acquire); }
  void* Batch() const noexcept { return batch_; }

 private:
  template <class T, int N>
  friend class ryFManager;

  // Set (to the free list) while a user holds the object; taken atomically by the give-back and
  // by the batch's destruction.
  std::atomic<FreeList*> factory_;
  void* batch_ = nullptr;  // the batch that built the object; written by the batch
};

inline int ryFObject::Release() {
  const int seen = count_.load(std::memory_order_relaxed);
  if (seen >= 1) OnRelease(seen);
  const int now = DropReference();
  if (now == 0 && factory_.load(std::memory_order_acquire) != nullptr) {
    // This was the last user: only the batch's reference is left, so no other thread can touch
    // the object until the free list hands it out again.
    Reset();
    if (FreeList* free = factory_.exchange(nullptr, std::memory_order_acq_rel)) {
      free->Prepend(this);  // the free list takes its reference: count 1
      return 1;
    }
    return 0;
  }
  if (now == -1) {
    delete this;
    return -1;
  }
  return now;
}

// Hands out objects of a ryFObject-derived T, built N at a time in one allocation.
//
// Get() is one lock, one unlink and two interlocked operations once a batch exists; objects
// that come back are handed out first (the free list is a stack at its front), and a fresh
// batch's objects are handed out in index order.
template <class T, int N>
class ryFManager {
  static_assert(N > 0);

 public:
  // One allocation: the batch's fields followed by its N objects.
  class Batch : public ryItem<ryObject> {
   public:
    explicit Batch(ryFManager* factory);
    ~Batch() override;

    ryFManager* Factory() const noexcept { return factory_; }
    T* Item(int index) noexcept { return std::launder(reinterpret_cast<T*>(storage_) + index); }

   private:
    ryFManager* factory_;
    alignas(T) unsigned char storage_[sizeof(T) * N];
  };

  ryFManager() = default;
  ~ryFManager();
  ryFManager(const ryFManager&) = delete;
  ryFManager& operator=(const ryFManager&) = delete;

  // An object with one reference for the caller. Null only if the free list's head is already
  // handed out, which correct use never causes.
  T* Get();

  // For tests and diagnostics.
  std::int32_t FreeCount() const noexcept { return free_.Size(); }
  std::int32_t BatchCount() const noexcept { return batches_.Size(); }
  ryFObject::FreeList& FreeList() noexcept { return free_; }

 private:
  ryFObject::FreeList free_;  // its lock also serialises Get and batch creation
  ryLink<Batch, ryObject> batches_;
};

template <class T, int N>
ryFManager<T, N>::Batch::Batch(ryFManager* factory) : factory_(factory) {
  int built = 0;
  try {
    for (; built < N; ++built) new (Item(built)) T();
  } catch (...) {
    while (built > 0) Item(--built)->~T();
    throw;
  }
  ryLock guard(factory->free_.LockObject());
  for (int i = 0; i < N; ++i) {
    T* item = Item(i);
    item->AddRef();  // the free list's reference: count 1
    item->batch_ = this;
    factory->free_.AdoptAfter(factory->free_.Tail(), item);
  }
}

template <class T, int N>
ryFManager<T, N>::Batch::~Batch() {
  // The factory is being destroyed and no other thread uses it.
  for (int i = 0; i < N; ++i) {
    T* item = Item(i);
    item->factory_.exchange(nullptr, std::memory_order_acq_rel);
    item->Unlink();
  }
  for (int i = N; i > 0; --i) Item(i - 1)->~T();
}

template <class T, int N>
ryFManager<T, N>::~ryFManager() {
  batches_.Clear();  // each batch is released, destroying its objects
  {
    ryLock guard(free_.LockObject());
    for (ryFObject* item = free_.Head(); item != nullptr;) {
      ryFObject* next = ryFObject::FreeList::Next(item);
      item->Detach();
      item = next;
    }
  }
}

template <class T, int N>
T* ryFManager<T, N>::Get() {
  ryLock guard(free_.LockObject());
  while (free_.Head() == nullptr) {
    // The batch list adopts the creation reference; it takes no lock of its own because the
    // free list's lock serialises every batch creation.
    auto* batch = new Batch(this);
    batches_.AdoptAfter(batches_.Tail(), batch);
  }
  ryFObject* item = free_.Head();
  item->Unlink();  // the free list's reference passes to the caller
  ryFObject::FreeList* expected = nullptr;
  if (!item->factory_.compare_exchange_strong(expected, &free_, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
    item->Release();
    return nullptr;
  }
  item->Reset();
  return static_cast<T*>(item);
}
