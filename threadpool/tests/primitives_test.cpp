// Wait counters and delegates.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pal/event.h"
#include "pal/handle.h"
#include "pal/time.h"
#include "pool_test_support.h"
#include "threadpool/counter.h"
#include "threadpool/delegate.h"

namespace {

using pooltest::WaitUntil;

void SetCount(ryCounter& counter, int value) {
  for (; value > 0; --value) counter.Increment();
  for (; value < 0; ++value) counter.Decrement();
}

struct WaitCase {
  const char* name;
  int count;
  int target;
  pal::DWORD timeoutMs;
  bool reached;
};

TEST(CounterWait, ReturnsAtOnceWhenReachedAndFailsAfterItsTimeOutOtherwise) {
  const WaitCase cases[] = {
      {"at the target", 0, 0, pal::INFINITE, true},
      {"below the target", -2, 0, pal::INFINITE, true},
      {"below a higher target", 3, 5, pal::INFINITE, true},
      {"time-out 0 polls", 1, 0, 0, false},
      {"finite time-out", 2, 1, 50, false},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    ryCounter counter;
    SetCount(counter, c.count);

    const pal::DWORD start = pal::timeGetTime();
    EXPECT_EQ(counter.Wait(c.target, c.timeoutMs), c.reached);
    const pal::DWORD elapsed = pal::timeGetTime() - start;

    EXPECT_EQ(counter.Count(), c.count) << "Wait never changes the count";
    EXPECT_EQ(counter.Waiters(), 0);
    if (!c.reached && c.timeoutMs != 0) {
      EXPECT_GE(elapsed + 5, c.timeoutMs) << "gave up before its time-out";
    }
  }
}

TEST(CounterWait, ReleasesOnlyWhenTheLastUnitIsDone) {
  ryCounter counter;
  counter.Increment();
  counter.Increment();
  std::atomic<bool> returned{false};
  std::atomic<bool> result{false};
  std::thread waiter([&] {
    result.store(counter.Wait(0, pal::INFINITE));
    returned.store(true);
  });
  ASSERT_TRUE(WaitUntil([&] { return counter.Waiters() == 1; }));

  counter.Decrement();  // wakes the waiter, which must find 1 > 0 and wait again
  EXPECT_FALSE(WaitUntil([&] { return returned.load(); }, std::chrono::milliseconds(150)))
      << "released after the first of two decrements";
  EXPECT_EQ(counter.Waiters(), 1);

  counter.Decrement();
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
  waiter.join();
  EXPECT_TRUE(result.load());
  EXPECT_EQ(counter.Waiters(), 0);
  EXPECT_EQ(counter.Count(), 0);
}

TEST(CounterWait, NoWakeUpIsLostUnderConcurrentDecrements) {
  // Many threads count down while one waits for zero: the store-then-load handshake between
  // Decrement and Wait must never leave the waiter asleep at zero.
  constexpr int kRounds = 200;
  constexpr int kWorkers = 4;
  for (int round = 0; round < kRounds; ++round) {
    ryCounter counter;
    SetCount(counter, kWorkers);
    std::atomic<bool> go{false};
    std::thread workers[kWorkers];
    for (auto& w : workers) {
      w = std::thread([&] {
        while (!go.load()) std::this_thread::yield();
        counter.Decrement();
      });
    }
    go.store(true);
    ASSERT_TRUE(counter.Wait(0, 10000)) << "round " << round;
    for (auto& w : workers) w.join();
    EXPECT_EQ(counter.Count(), 0);
  }
}

TEST(CounterWait, CounterMayGoAsSoonAsTheWaitForItReturns) {
  // The owner's usual pattern: wait for the count, then destroy the counter at once, while the
  // thread whose Decrement released the wait may still be setting the event.
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    auto* counter = new ryCounter;
    counter->Increment();
    std::thread decrementer([counter] {
      while (counter->Waiters() == 0) std::this_thread::yield();
      counter->Decrement();
    });
    ASSERT_TRUE(counter->Wait(0, 10000));
    delete counter;
    decrementer.join();
  }
}

// Several threads waiting on one counter, each for its own target: a Decrement that reaches
// some targets releases every waiter whose target it reached, and only those.
TEST(CounterWait, EveryWaiterWhoseTargetIsReachedIsReleased) {
  struct Case {
    const char* name;
    int count;
    std::vector<int> targets;
    std::vector<bool> releasedByOneDecrement;
  };
  const Case cases[] = {
      {"two for zero", 1, {0, 0}, {true, true}},
      {"three for zero", 1, {0, 0, 0}, {true, true, true}},
      {"one reached, one not", 2, {0, 1}, {false, true}},
      {"one reached, two not", 2, {0, 0, 1}, {false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ryCounter counter;
    SetCount(counter, c.count);
    const std::size_t n = c.targets.size();
    std::vector<std::atomic<int>> result(n);  // -1 while waiting, then 0 or 1
    for (auto& r : result) r.store(-1);
    std::vector<std::thread> waiters;
    for (std::size_t i = 0; i < n; ++i) {
      waiters.emplace_back([&, i] { result[i].store(counter.Wait(c.targets[i], 10000) ? 1 : 0); });
    }
    ASSERT_TRUE(WaitUntil([&] { return counter.Waiters() == static_cast<int>(n); }));
    counter.Decrement();
    for (std::size_t i = 0; i < n; ++i) {
      if (c.releasedByOneDecrement[i]) {
        EXPECT_TRUE(WaitUntil([&] { return result[i].load() == 1; }, std::chrono::seconds(5)))
            << "waiter " << i << " (target " << c.targets[i] << ") was left asleep";
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!c.releasedByOneDecrement[i]) {
        EXPECT_EQ(result[i].load(), -1) << "waiter " << i;
      }
    }
    // The rest reach their targets with the next decrements.
    while (counter.Count() > 0) counter.Decrement();
    for (auto& w : waiters) w.join();
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(result[i].load(), 1) << "waiter " << i;
  }
}

TEST(CounterWait, TimeOutBoundsTheWholeWaitHoweverOftenItIsWoken) {
  // Work keeps coming and going (every Decrement wakes the waiter) but the count never reaches
  // the target: the wait must give up after its time-out in all, not start it afresh on every
  // wake-up. The churn stops by itself after 5 s, so a wait that restarted would last that long.
  ryCounter counter;
  counter.Increment();
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
      counter.Increment();
      counter.Decrement();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const pal::DWORD start = pal::timeGetTime();
  EXPECT_FALSE(counter.Wait(0, 300));
  const pal::DWORD elapsed = pal::timeGetTime() - start;
  stop.store(true);
  churn.join();
  EXPECT_GE(elapsed + 5, 300u) << "gave up before its time-out";
  EXPECT_LT(elapsed, 2000u) << "each wake-up restarted the time-out";
  EXPECT_EQ(counter.Waiters(), 0);
}

struct Target {
  int calls = 0;
  void Hit() { ++calls; }
  int HitWithResult() { return ++calls; }
};

int g_functionCalls = 0;
void PlainFunction() { ++g_functionCalls; }
int PlainFunctionWithResult() { return ++g_functionCalls; }

TEST(Delegate, BothFormsCallTheirTargetAndEmptyOnesDoNothing) {
  Target target;
  const ryDelegate member = ryDelegate::Member<&Target::Hit>(&target);
  EXPECT_FALSE(member.Empty());
  EXPECT_EQ(member.context, &target);
  member();
  ryDelegate::Member<&Target::HitWithResult>(&target)();
  EXPECT_EQ(target.calls, 2);

  g_functionCalls = 0;
  const ryDelegate function = ryDelegate::Function(&PlainFunction);
  EXPECT_FALSE(function.Empty());
  function();
  ryDelegate::Function(&PlainFunctionWithResult)();
  EXPECT_EQ(g_functionCalls, 2);

  void (*none)() = nullptr;
  const ryDelegate fromNull = ryDelegate::Function(none);
  EXPECT_TRUE(fromNull.Empty());
  EXPECT_TRUE(ryDelegate{}.Empty());
  fromNull();  // nothing to call
  EXPECT_EQ(g_functionCalls, 2);
}

}  // namespace
