// Events: how many waiters a set releases, kept sets, time-outs, manual reset, named events
// across processes, and lost wake-ups under stress. The same contract runs over unnamed
// (process-private futex) and named (shared file) events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pal/event.h"
#include "pal/handle.h"
#include "pal/time.h"
#include "test_support.h"

namespace {

using pal::HANDLE;
using namespace std::chrono_literals;

constexpr pal::DWORD kLongWait = 20'000;  // ms; far beyond any honest delay, short of a hang

struct EventCloser {
  void operator()(void* h) const { pal::CloseHandle(h); }
};
using Event = std::unique_ptr<void, EventCloser>;

class EventContract : public ::testing::TestWithParam<bool> {
 protected:
  bool Named() const { return GetParam(); }
  Event Make(bool manual, bool initial) {
    const std::string name = pal_test::UniqueName("evt");
    HANDLE h = pal::CreateEventA(nullptr, manual ? pal::TRUE : pal::FALSE, initial ? pal::TRUE : pal::FALSE,
                                 Named() ? name.c_str() : nullptr);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(pal::GetLastError(), pal::ERROR_SUCCESS);
    return Event(h);
  }
};

// Threads that each wait once on an event and count their release.
class Waiters {
 public:
  Waiters(HANDLE event, int count, pal::DWORD timeout = pal::INFINITE) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, event, timeout] {
        if (pal::WaitForSingleObject(event, timeout) == pal::WAIT_OBJECT_0) released_.fetch_add(1);
        done_.fetch_add(1);
      });
    }
  }
  ~Waiters() {
    for (auto& t : threads_) t.join();
  }
  int Released() const { return released_.load(); }
  int Done() const { return done_.load(); }

 private:
  std::atomic<int> released_{0};
  std::atomic<int> done_{0};
  std::vector<std::thread> threads_;
};

bool WaitersReach(HANDLE event, int count) {
  return pal_test::WaitUntil([&] { return pal::testing::EventWaiters(event) == count; });
}

TEST_P(EventContract, AutoResetSetWithNobodyWaitingIsKeptForOneWait) {
  Event e = Make(false, false);
  EXPECT_EQ(pal::WaitForSingleObject(e.get(), 0), pal::WAIT_TIMEOUT);
  EXPECT_TRUE(pal::SetEvent(e.get()));
  EXPECT_TRUE(pal::SetEvent(e.get()));  // a second set of a set event changes nothing
  EXPECT_EQ(pal::WaitForSingleObject(e.get(), 0), pal::WAIT_OBJECT_0);
  EXPECT_EQ(pal::WaitForSingleObject(e.get(), 0), pal::WAIT_TIMEOUT);
}

TEST_P(EventContract, InitialStateIsHonoured) {
  Event autoSet = Make(false, true);
  Event manualSet = Make(true, true);
  EXPECT_EQ(pal::WaitForSingleObject(autoSet.get(), 0), pal::WAIT_OBJECT_0);
  EXPECT_EQ(pal::WaitForSingleObject(autoSet.get(), 0), pal::WAIT_TIMEOUT);
  EXPECT_EQ(pal::WaitForSingleObject(manualSet.get(), 0), pal::WAIT_OBJECT_0);
  EXPECT_EQ(pal::WaitForSingleObject(manualSet.get(), 0), pal::WAIT_OBJECT_0);
}

TEST_P(EventContract, AutoResetSetReleasesExactlyOneOfTwoWaiters) {
  Event e = Make(false, false);
  Waiters waiters(e.get(), 2);
  ASSERT_TRUE(WaitersReach(e.get(), 2));
  pal::SetEvent(e.get());
  ASSERT_TRUE(pal_test::WaitUntil([&] { return waiters.Released() == 1; }));
  // The other one is still registered and asleep; the set was not kept for a later wait.
  EXPECT_EQ(pal::testing::EventWaiters(e.get()), 1);
  EXPECT_EQ(waiters.Released(), 1);
  pal::SetEvent(e.get());
  ASSERT_TRUE(pal_test::WaitUntil([&] { return waiters.Released() == 2; }));
  EXPECT_EQ(pal::WaitForSingleObject(e.get(), 0), pal::WAIT_TIMEOUT);
}

// Two sets that come before either waiter has woken still release both (they must not merge
// into one "already set").
TEST_P(EventContract, AutoResetTwoQuickSetsReleaseTwoWaiters) {
  Event e = Make(false, false);
  Waiters waiters(e.get(), 2);
  ASSERT_TRUE(WaitersReach(e.get(), 2));
  pal::SetEvent(e.get());
  pal::SetEvent(e.get());
  ASSERT_TRUE(pal_test::WaitUntil([&] { return waiters.Released() == 2; }));
  EXPECT_EQ(pal::WaitForSingleObject(e.get(), 0), pal::WAIT_TIMEOUT);
}

TEST_P(EventContract, ManualResetReleasesEveryWaiterAndStaysSet) {
  Event e = Make(true, false);
  Waiters waiters(e.get(), 4);
  ASSERT_TRUE(WaitersReach(e.get(), 4));
  pal::SetEvent(e.get());
  ASSERT_TRUE(pal_test::WaitUntil([&] { return waiters.Released() == 4; }));
  EXPECT_EQ(pal::WaitForSingleObject(e.get(), 0), pal::WAIT_OBJECT_0);
  EXPECT_TRUE(pal::ResetEvent(e.get()));
  EXPECT_EQ(pal::WaitForSingleObject(e.get(), 0), pal::WAIT_TIMEOUT);
}

// Waiters that were asleep when the event was set are released even if it is reset before
// they get to run.
TEST_P(EventContract, ManualResetSetThenResetStillReleasesSleepers) {
  Event e = Make(true, false);
  Waiters waiters(e.get(), 3);
  ASSERT_TRUE(WaitersReach(e.get(), 3));
  pal::SetEvent(e.get());
  pal::ResetEvent(e.get());
  ASSERT_TRUE(pal_test::WaitUntil([&] { return waiters.Released() == 3; }));
  EXPECT_EQ(pal::WaitForSingleObject(e.get(), 0), pal::WAIT_TIMEOUT);
}

TEST_P(EventContract, ResetClearsAKeptAutoResetSet) {
  Event e = Make(false, false);
  pal::SetEvent(e.get());
  pal::ResetEvent(e.get());
  EXPECT_EQ(pal::WaitForSingleObject(e.get(), 0), pal::WAIT_TIMEOUT);
}

TEST_P(EventContract, TimeOutsAreHonoured) {
  for (bool manual : {false, true}) {
    Event e = Make(manual, false);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pal::WaitForSingleObject(e.get(), 0), pal::WAIT_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // a poll does not block
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(pal::WaitForSingleObject(e.get(), 150), pal::WAIT_TIMEOUT);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 149ms);
    EXPECT_LT(waited, 10s);
    // The timed-out waiter left: a later set is kept, not handed to a ghost.
    EXPECT_EQ(pal::testing::EventWaiters(e.get()), 0);
    pal::SetEvent(e.get());
    EXPECT_EQ(pal::WaitForSingleObject(e.get(), 0), pal::WAIT_OBJECT_0);
  }
}

TEST_P(EventContract, FiniteWaitEndsEarlyWhenSet) {
  Event e = Make(false, false);
  Waiters waiters(e.get(), 1, kLongWait);
  ASSERT_TRUE(WaitersReach(e.get(), 1));
  pal::SetEvent(e.get());
  ASSERT_TRUE(pal_test::WaitUntil([&] { return waiters.Done() == 1; }));
  EXPECT_EQ(waiters.Released(), 1);
}

// Handles closed while another thread waits: the waiter keeps the object and goes on waiting.
TEST_P(EventContract, CloseWhileAnotherThreadWaitsIsSafe) {
  Event e = Make(false, false);
  HANDLE raw = e.get();
  Waiters waiters(raw, 1, 200);
  ASSERT_TRUE(WaitersReach(raw, 1));
  pal::CloseHandle(e.release());
  ASSERT_TRUE(pal_test::WaitUntil([&] { return waiters.Done() == 1; }));
  EXPECT_EQ(waiters.Released(), 0);
}

// Many rounds of hand-over between two threads through two auto-reset events: a lost wake-up
// shows as a wait that times out.
TEST_P(EventContract, PingPongLosesNoWakeUp) {
  Event ping = Make(false, false);
  Event pong = Make(false, false);
  constexpr int kRounds = 20'000;
  std::atomic<int> failures{0};
  std::thread partner([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (pal::WaitForSingleObject(ping.get(), kLongWait) != pal::WAIT_OBJECT_0) failures.fetch_add(1);
      pal::SetEvent(pong.get());
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    pal::SetEvent(ping.get());
    if (pal::WaitForSingleObject(pong.get(), kLongWait) != pal::WAIT_OBJECT_0) failures.fetch_add(1);
  }
  partner.join();
  EXPECT_EQ(failures.load(), 0);
}

// Several threads wait on one auto-reset event; each set must release exactly one of them
// (the released thread acknowledges, and only then comes the next set).
TEST_P(EventContract, EachSetReleasesExactlyOneOfManyWaiters) {
  Event work = Make(false, false);
  Event ack = Make(false, false);
  constexpr int kThreads = 4;
  constexpr int kRounds = 3'000;
  std::atomic<int> released{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (;;) {
        if (pal::WaitForSingleObject(work.get(), kLongWait) != pal::WAIT_OBJECT_0) return;
        released.fetch_add(1);
        const bool leave = stop.load();
        pal::SetEvent(ack.get());
        if (leave) return;
      }
    });
  }
  int sets = 0;
  for (int i = 0; i < kRounds; ++i, ++sets) {
    pal::SetEvent(work.get());
    ASSERT_EQ(pal::WaitForSingleObject(ack.get(), kLongWait), pal::WAIT_OBJECT_0);
  }
  stop.store(true);
  for (int i = 0; i < kThreads; ++i, ++sets) {
    pal::SetEvent(work.get());
    ASSERT_EQ(pal::WaitForSingleObject(ack.get(), kLongWait), pal::WAIT_OBJECT_0);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(released.load(), sets);
  EXPECT_EQ(pal::WaitForSingleObject(ack.get(), 0), pal::WAIT_TIMEOUT);
}

// Setters racing with waiters that use short time-outs: whatever the interleaving, every
// release is accounted for by a set, and the word ends with no registered waiter.
TEST_P(EventContract, TimeOutsRacingWithSetsKeepTheCountsRight) {
  Event e = Make(false, false);
  constexpr int kThreads = 4;
  constexpr int kWaits = 1'500;
  std::atomic<int> released{0};
  std::atomic<int> sets{0};
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    while (!stop.load()) {
      pal::SetEvent(e.get());
      sets.fetch_add(1);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> waiters;
  for (int i = 0; i < kThreads; ++i) {
    waiters.emplace_back([&] {
      for (int k = 0; k < kWaits; ++k) {
        if (pal::WaitForSingleObject(e.get(), 1) == pal::WAIT_OBJECT_0) released.fetch_add(1);
      }
    });
  }
  for (auto& t : waiters) t.join();
  stop.store(true);
  setter.join();
  EXPECT_LE(released.load(), sets.load());
  EXPECT_GT(released.load(), 0);
  EXPECT_EQ(pal::testing::EventWaiters(e.get()), 0);
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, EventContract, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Named" : "Unnamed"; });

// ---- named events only --------------------------------------------------------------------

TEST(NamedEvent, OpeningAnExistingNameIgnoresTheFlags) {
  const std::string name = pal_test::UniqueName("open");
  HANDLE first = pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, name.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_SUCCESS);
  HANDLE second = pal::CreateEventA(nullptr, pal::TRUE, pal::TRUE, name.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_ALREADY_EXISTS);
  // Still auto-reset and not set: the open did not set it or make it manual.
  EXPECT_EQ(pal::WaitForSingleObject(second, 0), pal::WAIT_TIMEOUT);
  pal::SetEvent(first);
  EXPECT_EQ(pal::WaitForSingleObject(second, 0), pal::WAIT_OBJECT_0);
  EXPECT_EQ(pal::WaitForSingleObject(first, 0), pal::WAIT_TIMEOUT);
  pal::CloseHandle(first);
  pal::CloseHandle(second);
  EXPECT_FALSE(pal_test::FileExists(pal_test::EventFile(name)));
}

TEST(NamedEvent, ASetInAnotherProcessWakesAWaiterHere) {
  const std::string name = pal_test::UniqueName("xset");
  HANDLE e = pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, name.c_str());
  ASSERT_NE(e, nullptr);
  Waiters waiter(e, 1, kLongWait);
  ASSERT_TRUE(WaitersReach(e, 1));
  pal_test::Helper helper({"set", name});
  ASSERT_TRUE(helper.Started());
  EXPECT_EQ(helper.ExitCode(), 0);
  ASSERT_TRUE(pal_test::WaitUntil([&] { return waiter.Done() == 1; }));
  EXPECT_EQ(waiter.Released(), 1);
  pal::CloseHandle(e);
}

TEST(NamedEvent, ASetHereWakesAWaiterInAnotherProcess) {
  const std::string name = pal_test::UniqueName("xwait");
  HANDLE e = pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, name.c_str());
  ASSERT_NE(e, nullptr);
  pal_test::Helper helper({"wait", name, std::to_string(kLongWait)});
  ASSERT_TRUE(helper.Started());
  // The waiter count lives in the shared word, so we see the other process register.
  ASSERT_TRUE(WaitersReach(e, 1));
  pal::SetEvent(e);
  EXPECT_EQ(helper.ExitCode(), 0);
  pal::CloseHandle(e);
}

}  // namespace
