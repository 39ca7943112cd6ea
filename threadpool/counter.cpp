#include "threadpool/counter.h"

#include <chrono>
#include <thread>

ryCounter::ryCounter() noexcept = default;

ryCounter::~ryCounter() {
  // A Decrement that finds waiters counts itself as waking in the same step as it lowers the
  // count, so one whose lowering anybody can have seen is still counted here until it has
  // finished waking. The wait is as long as one wake-up at most. Acquire pairs with the release
  // at the end of Decrement.
  while (Waking(word_.load(std::memory_order_acquire))) std::this_thread::yield();
}

void ryCounter::Decrement() noexcept {
  // One step: the count lowered, and, when there are waiters, this call counted as waking them.
  // One that finds no waiter touches nothing of the counter afterwards, so the owner may destroy
  // it as soon as it sees the count.
  std::uint64_t word = word_.load(std::memory_order_relaxed);
  std::uint64_t lowered;
  do {
    lowered = word - kOne + (HasWaiters(word) ? kWaking : 0);
  } while (!word_.compare_exchange_weak(word, lowered, std::memory_order_release, std::memory_order_relaxed));
  if (!HasWaiters(word)) return;
  // Every waiter looks: each may wait for a target of its own. A waiter that is just leaving
  // may cause one spare wake-up of the others, who find their counts still too high and sleep.
  { std::lock_guard<std::mutex> pass(lock_); }
  changed_.notify_all();
  // Release: our use of the lock and condition comes before the destructor. Nothing of the
  // counter is touched after this.
  word_.fetch_sub(kWaking, std::memory_order_release);
}

bool ryCounter::Wait(std::int32_t target, pal::DWORD timeoutMs) noexcept {
  if (Count() <= target) return true;
  if (timeoutMs == 0) return false;
  // Counting ourselves in before the test under the lock means a Decrement that reaches the
  // target after that test sees us (it comes later in the word's order) and wakes us; one that
  // came before has its lowered count seen by the test. Relaxed: the order of the one word is
  // all this needs, and the test's acquire load takes the work done before the Decrement.
  word_.fetch_add(kWaiter, std::memory_order_relaxed);
  const auto reached = [&] { return Count() <= target; };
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
  word_.fetch_sub(kWaiter, std::memory_order_relaxed);
  return result;
}
