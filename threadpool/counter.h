// Wait counters: a count of outstanding work that one or more threads can wait on until it has
// fallen to a target.
//
// A ryCounter is a plain value that lives inside its owner (the thread pool, a socket controller,
// or the process-wide count of live workers) from the owner's construction to its destruction.
// It is never copied. The count may go below zero; a wait treats every value at or below its
// target alike.
#pragma once

#include <atomic>
#include <cstdint>

#include "pal/event.h"
#include "pal/types.h"

class ryCounter {
 public:
  // Count 0, no waiters, and an unnamed auto-reset event that starts clear. If the event cannot
  // be made the handle stays null: Decrement then sets nothing, and a Wait whose target is not
  // yet reached fails at once.
  ryCounter() noexcept;
  // Closes the event once no Decrement is still setting it. The usual owner waits for the count
  // and then destroys the counter at once, while the thread whose Decrement released it may not
  // yet have left SetEvent.
  ~ryCounter();
  ryCounter(const ryCounter&) = delete;
  ryCounter& operator=(const ryCounter&) = delete;

  // One more outstanding unit.
  void Increment() noexcept;
  // One unit done; wakes one thread in Wait if any is there.
  void Decrement() noexcept;

  // Blocks until the count is at or below target. True once it is; false when `timeoutMs` has
  // passed first (or a wait failed), leaving the count as it is. The time-out bounds the whole
  // call: a wake-up that finds the count still too high waits only for what is left of it, so
  // work that keeps coming and going cannot hold a bounded Wait for longer. 0 polls;
  // pal::INFINITE waits without end.
  bool Wait(std::int32_t target, pal::DWORD timeoutMs) noexcept;

  // Snapshots. A thread that polls Count() until it falls sees the work done before each
  // Decrement it saw (acquire pairs with Decrement's lowering), so a poll can stand in for Wait.
  std::int32_t Count() const noexcept { return count_.load(std::memory_order_acquire); }
  std::int32_t Waiters() const noexcept { return waiters_.load(std::memory_order_relaxed); }
  pal::HANDLE Event() const noexcept { return event_; }

 private:
  std::atomic<std::int32_t> count_;
  pal::HANDLE event_;
  std::atomic<std::int32_t> waiters_;
  std::atomic<std::int32_t> decrementing_;  // Decrement calls not yet done with the event
};
