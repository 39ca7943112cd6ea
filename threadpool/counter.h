// Wait counters: a count of outstanding work that one or more threads can wait on until it has
// fallen to a target.
//
// A ryCounter is a plain value that lives inside its owner (the thread pool, a socket controller,
// or the process-wide count of live workers) from the owner's construction to its destruction.
// It is never copied. The count may go below zero; a wait treats every value at or below its
// target alike.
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
  void Increment() noexcept;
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
  std::int32_t Count() const noexcept { return count_.load(std::memory_order_acquire); }
  std::int32_t Waiters() const noexcept { return waiters_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int32_t> count_;
  std::atomic<std::int32_t> waiters_;
  std::atomic<std::int32_t> decrementing_;  // Decrement calls not yet done with the waiters
  // A Decrement that finds waiters passes through the lock before it wakes them all, so a
  // waiter that saw the old count under the lock is asleep in the condition by then.
  std::mutex lock_;
  std::condition_variable changed_;
};
