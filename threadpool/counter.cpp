#include "threadpool/counter.h"

#include <thread>

#include "pal/handle.h"
#include "pal/time.h"

ryCounter::ryCounter() noexcept
    : count_(0),
      event_(pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, nullptr)),
      waiters_(0),
      decrementing_(0) {}

ryCounter::~ryCounter() {
  // A Decrement counts itself in before it lowers the count, so one whose lowering anybody can
  // have seen is still counted here until it has left SetEvent. The wait is as long as one
  // SetEvent at most. Acquire pairs with the release at the end of Decrement.
  while (decrementing_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  if (event_ != nullptr) {
    pal::CloseHandle(event_);
    event_ = nullptr;
  }
}

// Decrement and Wait meet in a store-then-load handshake on two different words: Decrement
// stores the count and then reads the waiters, Wait stores the waiters and then reads the
// count. Only sequential consistency on all four accesses rules out both sides reading the old
// value of the other's word (Decrement seeing no waiter while Wait still sees the old count),
// which would leave the waiter asleep after the count reached its target. seq_cst also makes
// the work done before a Decrement visible to the thread whose Wait returns.

void ryCounter::Increment() noexcept { count_.fetch_add(1, std::memory_order_seq_cst); }

void ryCounter::Decrement() noexcept {
  // seq_cst orders this before the count's lowering (see the destructor).
  decrementing_.fetch_add(1, std::memory_order_seq_cst);
  count_.fetch_sub(1, std::memory_order_seq_cst);
  // A waiter that is just leaving may cause one spare set; the next Wait then wakes once early,
  // finds the count still too high and waits again.
  if (waiters_.load(std::memory_order_seq_cst) > 0 && event_ != nullptr) pal::SetEvent(event_);
  // Release: our use of the event comes before the destructor's close. Nothing of the counter
  // is touched after this.
  decrementing_.fetch_sub(1, std::memory_order_release);
}

bool ryCounter::Wait(std::int32_t target, pal::DWORD timeoutMs) noexcept {
  // Counting ourselves in before the first test means a Decrement that reaches the target
  // between the test and the wait still sets the event, so the wait returns.
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  const pal::DWORD start = pal::timeGetTime();
  while (count_.load(std::memory_order_seq_cst) > target) {
    // What is left of the time-out (unsigned 32-bit differences survive the clock's wrap). Once
    // it is used up, the last wait is a poll, which fails unless a Decrement set the event.
    pal::DWORD left = timeoutMs;
    if (timeoutMs != pal::INFINITE) {
      const pal::DWORD elapsed = pal::timeGetTime() - start;
      left = elapsed >= timeoutMs ? 0 : timeoutMs - elapsed;
    }
    if (pal::WaitForSingleObject(event_, left) != pal::WAIT_OBJECT_0) {
      waiters_.fetch_sub(1, std::memory_order_seq_cst);
      return false;
    }
  }
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
  return true;
}
