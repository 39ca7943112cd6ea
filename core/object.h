// Reference-counted objects.
//
// ryObject carries an atomic count of the references held beyond the first: 0 when made (the
// creator holds the one reference), n for n + 1 holders, -1 once destruction has begun. A holder
// that keeps a pointer owns one reference and gives it up with Release(); AddRef() takes
// another. Objects are shared between threads, so the count changes only atomically.
#pragma once

#include <atomic>
#include <cstdint>

class ryObject {
 public:
  ryObject() noexcept : count_(0) {}
  ryObject(const ryObject&) = delete;
  ryObject& operator=(const ryObject&) = delete;

  // Slot order of the virtual table: destructor, OnRelease, Release.
  virtual ~ryObject() = default;

  // Called by Release before the count changes, with the count read at its start, whenever
  // that count is at least 1 (the object has further holders). Does nothing here.
  virtual void OnRelease(int count) { (void)count; }

  // Gives up one reference. Returns the new count, or -1 when this call destroyed the object.
  virtual int Release();

  // Takes one more reference. Relaxed is enough: a new reference is only ever made from one
  // that is already held, so the object cannot go away meanwhile.
  void AddRef() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }

  // The count (references beyond the first); for tests and assertions only.
  int RefCount() const noexcept { return count_.load(std::memory_order_relaxed); }

 protected:
  // The single decrement that decides the object's fate. The last holder's decrement takes the
  // count from 0 to -1; acq_rel makes every earlier holder's writes visible to the thread that
  // then destroys the object. Deciding on the decrement's own result (rather than testing the
  // count first and decrementing after) means two threads releasing the last two references at
  // once can never both miss the destruction.
  int DropReference() noexcept { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

  std::atomic<std::int32_t> count_;
};

inline int ryObject::Release() {
  const int seen = count_.load(std::memory_order_relaxed);
  if (seen >= 1) OnRelease(seen);
  const int now = DropReference();
  if (now == -1) {
    delete this;
    return -1;
  }
  return now;
}

// Releases a held pointer (if any) and clears it.
template <class T>
inline void ryReleaseAndClear(T*& held) noexcept {
  if (T* object = held) {
    held = nullptr;
    object->Release();
  }
}
