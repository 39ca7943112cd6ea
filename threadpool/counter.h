// Wait counters: a count of outstanding work that one or more threads can wait on until it has
// fallen to a target.
//
// A ryCounter is a plain value that lives inside its owner (the thread pool, a socket controller,
// or the process-wide count of live workers) from the owner's construction to its destruction.
// It is never copied. The count may go below zero; a wait treats every value at or below its
// target alike.
//
// Concurrency: the count, the number of waiters and the number of Decrements still waking them
// share one atomic word, so a Decrement and a Wait meet on a single location: whichever
// read-modify-write comes second in that word's order sees the other's (the Decrement sees the
// waiter and wakes it, or the waiter sees the lowered count), and neither side needs sequential
// consistency. A Decrement is one read-modify-write (release: the work done before it is seen by
// the thread whose Wait or acquiring Count() sees the count lowered); only one that finds waiters
// goes on to the lock and the condition. An Increment is relaxed: it publishes nothing, and the
// callers that order it with a close or a wait do so through their own locks. At most 65535
// threads wait at once, and at most 65535 Decrements are waking waiters at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "pal/types.h"

class ryCounter {
 public:
  // Count 0, no waiters.
  ryCounter() noexcept;
  // Returns once no Decrement is still waking waiters. The usual owner waits for the count and
  // then destroys the counter at once, while the thread whose Decrement released it may not
  // yet have finished waking.
  ~ryCounter();
  ryCounter(const ryCounter&) = delete;
  ryCounter& operator=(const ryCounter&) = delete;

  // One more outstanding unit.
  void Increment() noexcept { word_.fetch_add(kOne, std::memory_order_relaxed); }
  // One unit done; wakes the threads in Wait, if any are there, to look at the count.
  void Decrement() noexcept;

  // Blocks until the count is at or below target. True once it is; false when `timeoutMs` has
  // passed first, leaving the count as it is. The time-out bounds the whole call: a wake-up
  // that finds the count still too high waits only for what is left of it, so work that keeps
  // coming and going cannot hold a bounded Wait for longer. 0 polls; pal::INFINITE waits
  // without end. Any number of threads may wait at once, each for a target of its own: every
  // one whose target a Decrement reaches is released.
  bool Wait(std::int32_t target, pal::DWORD timeoutMs) noexcept;

  // Snapshots. A thread that polls Count() until it falls sees the work done before each
  // Decrement it saw (acquire pairs with Decrement's lowering), so a poll can stand in for Wait.
  std::int32_t Count() const noexcept { return CountOf(word_.load(std::memory_order_acquire)); }
  std::int32_t Waiters() const noexcept {
    return static_cast<std::int32_t>(word_.load(std::memory_order_relaxed) & kFieldMask);
  }

 private:
  // The word: the count in the upper 32 bits (so its carries and borrows leave the word and it
  // wraps as an int32 does), the waiters in bits 0-15, the Decrements waking them in bits 16-31.
  static constexpr std::uint64_t kOne = std::uint64_t{1} << 32;
  static constexpr std::uint64_t kWaiter = 1;
  static constexpr std::uint64_t kWaking = std::uint64_t{1} << 16;
  static constexpr std::uint64_t kFieldMask = 0xffff;
  static std::int32_t CountOf(std::uint64_t word) noexcept { return static_cast<std::int32_t>(word >> 32); }
  static bool HasWaiters(std::uint64_t word) noexcept { return (word & kFieldMask) != 0; }
  static bool Waking(std::uint64_t word) noexcept { return ((word >> 16) & kFieldMask) != 0; }

  std::atomic<std::uint64_t> word_{0};
  // A Decrement that finds waiters passes through the lock before it wakes them all, so a
  // waiter that saw the old count under the lock is asleep in the condition by then.
  std::mutex lock_;
  std::condition_variable changed_;
};
