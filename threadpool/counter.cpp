#include "threadpool/counter.h"

#include <chrono>
#include <thread>

ryCounter::ryCounter() noexcept : count_(0), waiters_(0), decrementing_(0) {}

ryCounter::~ryCounter() {
  // A Decrement counts itself in before it lowers the count, so one whose lowering anybody can
  // have seen is still counted here until it has finished waking. The wait is as long as one
  // wake-up at most. Acquire pairs with the release at the end of Decrement.
  while (decrementing_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

// Decrement and Wait meet in a store-then-load handshake on two different words: Decrement
// stores the count and then reads the waiters, Wait stores the waiters and then reads the
// count. Only sequential consistency on all four accesses rules out both sides reading the old
// value of the other's word (Decrement seeing no waiter while Wait still sees the old count),
// which would leave the waiter asleep after the count reached its target. A waiter reads the
// count under the lock and sleeps in the same step as it lets the lock go, and a Decrement that
// sees it passes through the lock before it wakes, so the wake-up finds it asleep. seq_cst also
// makes the work done before a Decrement visible to the thread whose Wait returns.

void ryCounter::Increment() noexcept { count_.fetch_add(1, std::memory_order_seq_cst); }

void ryCounter::Decrement() noexcept {
  // seq_cst orders this before the count's lowering (see the destructor).
  decrementing_.fetch_add(1, std::memory_order_seq_cst);
  count_.fetch_sub(1, std::memory_order_seq_cst);
  // Every waiter looks: each may wait for a target of its own. A waiter that is just leaving
  // may cause one spare wake-up of the others, who find their counts still too high and sleep.
  if (waiters_.load(std::memory_order_seq_cst) > 0) {
    { std::lock_guard<std::mutex> pass(lock_); }
    changed_.notify_all();
  }
  // Release: our use of the lock and condition comes before the destructor. Nothing of the
  // counter is touched after this.
  decrementing_.fetch_sub(1, std::memory_order_release);
}

bool ryCounter::Wait(std::int32_t target, pal::DWORD timeoutMs) noexcept {
  if (count_.load(std::memory_order_seq_cst) <= target) return true;
  if (timeoutMs == 0) return false;
  // Counting ourselves in before the test under the lock means a Decrement that reaches the
  // target after that test wakes us.
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  const auto reached = [&] { return count_.load(std::memory_order_seq_cst) <= target; };
  bool result;
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (timeoutMs == pal::INFINITE) {
      changed_.wait(guard, reached);
      result = true;
    } else {
      // One deadline for the whole call, however often a Decrement wakes us.
      result = changed_.wait_until(
          guard, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs), reached);
    }
  }
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
  return result;
}
