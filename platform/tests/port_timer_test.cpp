// Timers of a completion port on the real port: never early (at scale, each firing checked
// against the monotonic clock), cancel exactly once while the cancel races the deadline,
// release cancels, periodic timers on their grid, callbacks on the waiting threads and never
// two at once, a closed port, a leader asleep in epoll_wait woken for a sooner deadline, and
// shards that nobody waits on. (Idle waiters that do not wake for timers not armed: iocp_test.)
#include "pal/port_timer.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "socket_test_support.h"
#include "thread_probe.h"

namespace {

using namespace std::chrono_literals;
using pal_test::Completion;
using pal_test::kLongWait;
using pal_test::Take;

// CLOCK_MONOTONIC in nanoseconds: the clock the timers keep to.
std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Owns a timer for a test.
struct Timer {
  pal::PPORT_TIMER timer;
  explicit Timer(pal::PPORT_TIMER t) : timer(t) { EXPECT_NE(t, nullptr); }
  ~Timer() { pal::ClosePortTimer(timer); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  operator pal::PPORT_TIMER() const { return timer; }
};

class PortTimerTest : public pal_test::PortTest {
 protected:
  // Replaces the fixture's port by one of `shards` shards.
  void Remake(pal::DWORD shards) {
    pal::CloseHandle(port_);
    port_ = pal::CreateIoCompletionPort(pal::INVALID_HANDLE_VALUE, nullptr, 0, shards);
    ASSERT_NE(port_, nullptr);
  }
};

TEST_F(PortTimerTest, APacketTimerFiresOnceWithItsKeyAndOverlapped) {
  pal::OVERLAPPED block{};
  Timer timer(pal::CreatePortTimer(port_, 77, &block));
  for (int round = 0; round < 2; ++round) {  // and again once re-armed
    const std::int64_t deadline = NowNs() + 3'000'000;
    ASSERT_TRUE(pal::SetPortTimer(timer, 3000, 0));
    const Completion fired = Next();
    EXPECT_GE(NowNs(), deadline);
    EXPECT_TRUE(fired.ok);
    EXPECT_EQ(fired.key, 77u);
    EXPECT_EQ(fired.overlapped, &block);
    EXPECT_EQ(fired.bytes, 1u) << "one firing";
    EXPECT_FALSE(pal::CancelPortTimer(timer)) << "nothing left to cancel";
    EXPECT_EQ(Next(50).error, pal::WAIT_TIMEOUT) << "a one-shot timer fired twice";
  }
}

#if defined(__SANITIZE_ADDRESS__)
// The timers are blocks of their port's own chunks, not of malloc: a use of a closed timer is
// still reported, also while its chunk is kept for the port's other timers.
TEST_F(PortTimerTest, AUseOfAClosedTimerIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Timer kept(pal::CreatePortTimer(port_, 1, nullptr));
  pal::PPORT_TIMER closed = pal::CreatePortTimer(port_, 2, nullptr);
  ASSERT_NE(closed, nullptr);
  pal::ClosePortTimer(closed);
  EXPECT_DEATH(pal::SetPortTimer(closed, 1000, 0), "use-after-poison");
  EXPECT_DEATH(pal::CancelPortTimer(closed), "use-after-poison");
}
#endif

TEST_F(PortTimerTest, BadArgumentsAndTimersNotArmed) {
  EXPECT_EQ(pal::CreatePortTimer(nullptr, 1, nullptr), nullptr);
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_HANDLE);
  EXPECT_EQ(pal::CreatePortTimerCallback(port_, nullptr, nullptr), nullptr);
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(pal::SetPortTimer(nullptr, 1, 0));
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(pal::CancelPortTimer(nullptr));
  pal::ClosePortTimer(nullptr);
  Timer timer(pal::CreatePortTimer(port_, 1, nullptr));
  EXPECT_FALSE(pal::CancelPortTimer(timer)) << "never armed";
  ASSERT_TRUE(pal::SetPortTimer(timer, 10'000'000, 0));
  EXPECT_TRUE(pal::CancelPortTimer(timer));
  EXPECT_FALSE(pal::CancelPortTimer(timer)) << "cancelled twice";
}

// Re-arming a timer whose firing is queued and not yet taken drops that firing: the next one
// is the new deadline's.
TEST_F(PortTimerTest, ReArmingReplacesAFiringNotYetTaken) {
  Timer a(pal::CreatePortTimer(port_, 1, nullptr));
  Timer b(pal::CreatePortTimer(port_, 2, nullptr));
  ASSERT_TRUE(pal::SetPortTimer(a, 0, 0));
  ASSERT_TRUE(pal::SetPortTimer(b, 0, 0));
  const Completion first = Next();  // both are queued when the first is taken
  ASSERT_TRUE(first.ok);
  pal::PPORT_TIMER queued = first.key == 1 ? b.timer : a.timer;
  const std::int64_t deadline = NowNs() + 20'000'000;
  ASSERT_TRUE(pal::SetPortTimer(queued, 20'000, 0));
  const Completion second = Next();
  EXPECT_GE(NowNs(), deadline) << "the firing queued before the re-arm was delivered";
  EXPECT_EQ(second.key, first.key == 1 ? 2u : 1u);
  EXPECT_EQ(second.bytes, 1u);
  EXPECT_EQ(Next(50).error, pal::WAIT_TIMEOUT);
}

// 100 000 timers with random deadlines within a second, on a port of four shards with a waiter
// each: every one fires exactly once, none before its deadline.
TEST_F(PortTimerTest, NeverEarlyAtScale) {
  constexpr int kTimers = 100'000;
  constexpr pal::DWORD kShards = 4;
  constexpr pal::ULONG_PTR kStop = 2;
  Remake(kShards);
  std::vector<pal::OVERLAPPED> blocks(kTimers);
  std::vector<std::int64_t> deadlines(kTimers);
  auto seen = std::make_unique<std::atomic<int>[]>(kTimers);
  std::atomic<int> fired{0};
  std::atomic<int> early{0};
  std::vector<std::int64_t> lateness[kShards];
  std::vector<std::thread> waiters;
  for (pal::DWORD w = 0; w < kShards; ++w) {
    waiters.emplace_back([&, w] {
      for (;;) {
        const Completion got = Take(port_, kLongWait);
        if (!got.ok || got.key == kStop) return;
        const std::int64_t now = NowNs();
        const auto i = static_cast<std::size_t>(got.overlapped - blocks.data());
        if (now < deadlines[i]) early.fetch_add(1);
        lateness[w].push_back(now - deadlines[i]);
        seen[i].fetch_add(1);
        fired.fetch_add(1);
      }
    });
  }
  std::vector<pal::PPORT_TIMER> timers(kTimers);
  std::minstd_rand random(29);
  for (int i = 0; i < kTimers; ++i) {
    timers[i] = pal::CreatePortTimer(port_, 1, &blocks[i]);
    ASSERT_NE(timers[i], nullptr);
  }
  for (int i = 0; i < kTimers; ++i) {
    const std::uint64_t delayUs = random() % 1'000'000;
    deadlines[i] = NowNs() + static_cast<std::int64_t>(delayUs) * 1000;  // published by the shard's lock
    ASSERT_TRUE(pal::SetPortTimer(timers[i], delayUs, 0));
  }
  EXPECT_TRUE(pal_test::WaitUntil([&] { return fired.load() == kTimers; }, 60s)) << fired.load() << " fired";
  for (pal::DWORD w = 0; w < kShards; ++w) pal::PostQueuedCompletionStatus(port_, 0, kStop, nullptr);
  for (auto& t : waiters) t.join();
  for (pal::PPORT_TIMER t : timers) pal::ClosePortTimer(t);
  EXPECT_EQ(early.load(), 0) << "timers fired before their deadline";
  int twice = 0;
  for (int i = 0; i < kTimers; ++i) twice += seen[i].load() > 1;
  EXPECT_EQ(twice, 0);
  std::vector<std::int64_t> all;
  for (auto& l : lateness) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    std::printf("lateness over %zu timers: p50 %lld us, p99 %lld us, max %lld us\n", all.size(),
                static_cast<long long>(all[all.size() / 2] / 1000), static_cast<long long>(all[all.size() * 99 / 100] / 1000),
                static_cast<long long>(all.back() / 1000));
  }
}

// A cancel racing the deadline, round after round on one shard with one waiter: a cancel that
// returned true was never followed by a delivery, one that returned false by exactly one. A
// packet posted after the cancel comes behind any delivery of the timer, so when it arrives the
// outcome is known. A packet posted before it keeps the waiter busy for a while, so that the
// firing may also wait in the queue behind it when the cancel comes. The last mode releases the
// timer instead, racing the deadline the same way.
enum class Race { PacketCancel, CallbackCancel, Release };

class CancelRaceTest : public PortTimerTest, public ::testing::WithParamInterface<Race> {};

TEST_P(CancelRaceTest, EachFiringIsDeliveredOrCancelledNeverBothNeverNeither) {
  constexpr pal::ULONG_PTR kFiring = 1, kMarker = 2, kStop = 3, kBusy = 4;
  const Race race = GetParam();
  std::atomic<int> delivered{0};
  std::atomic<pal::DWORD> markerSeen{0};
  std::thread waiter([&] {
    for (;;) {
      const Completion got = Take(port_, kLongWait);
      if (!got.ok || got.key == kStop) return;
      if (got.key == kFiring) delivered.fetch_add(1);
      if (got.key == kBusy) {
        const std::int64_t busyUntil = NowNs() + got.bytes;
        while (NowNs() < busyUntil) {
        }
      }
      if (got.key == kMarker) markerSeen.store(got.bytes, std::memory_order_release);
    }
  });
  auto onFiring = [](void* context, pal::DWORD) { static_cast<std::atomic<int>*>(context)->fetch_add(1); };
  auto make = [&] {
    return race == Race::CallbackCancel ? pal::CreatePortTimerCallback(port_, onFiring, &delivered)
                                        : pal::CreatePortTimer(port_, kFiring, nullptr);
  };
  pal::PPORT_TIMER timer = make();
  ASSERT_NE(timer, nullptr);
  std::minstd_rand random(7);
  int cancelled = 0, ran = 0;
  const auto end = std::chrono::steady_clock::now() + 2s;
  for (pal::DWORD round = 1; round <= 3000 && std::chrono::steady_clock::now() < end; ++round) {
    const int before = delivered.load();
    ASSERT_TRUE(pal::SetPortTimer(timer, random() % 40, 0));
    ASSERT_TRUE(pal::PostQueuedCompletionStatus(port_, static_cast<pal::DWORD>(random() % 60'000), kBusy, nullptr));
    const std::int64_t spinUntil = NowNs() + static_cast<std::int64_t>(random() % 80'000);
    while (NowNs() < spinUntil) {
    }
    bool prevented = false;
    if (race == Race::Release) {
      pal::ClosePortTimer(timer);
      timer = make();
      ASSERT_NE(timer, nullptr);
    } else {
      prevented = pal::CancelPortTimer(timer) != pal::FALSE;
    }
    ASSERT_TRUE(pal::PostQueuedCompletionStatus(port_, round, kMarker, nullptr));
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (markerSeen.load(std::memory_order_acquire) != round) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "round " << round << ": the marker never came";
      std::this_thread::yield();
    }
    const int deliveries = delivered.load() - before;
    if (race == Race::Release) {
      ASSERT_LE(deliveries, 1) << "round " << round;
      (deliveries == 0 ? cancelled : ran)++;
    } else {
      ASSERT_EQ(deliveries, prevented ? 0 : 1) << "round " << round << ": the cancel returned " << prevented;
      (prevented ? cancelled : ran)++;
    }
  }
  pal::ClosePortTimer(timer);
  ASSERT_TRUE(pal::PostQueuedCompletionStatus(port_, 0, kStop, nullptr));
  waiter.join();
  std::printf("%d rounds cancelled, %d delivered\n", cancelled, ran);
  EXPECT_GT(cancelled, 0) << "the race never went the cancel's way";
  EXPECT_GT(ran, 0) << "the race never went the deadline's way";
}

INSTANTIATE_TEST_SUITE_P(Modes, CancelRaceTest,
                         ::testing::Values(Race::PacketCancel, Race::CallbackCancel, Race::Release));

// A periodic timer keeps to its grid however late its firings are taken: with a handler that
// takes longer than the period, the firings delivered so far always number the grid's points
// passed (at most, never early; at least, less the lateness of one delivery), where a timer
// re-armed from each delivery would fall behind by the handler's time at every firing.
TEST_F(PortTimerTest, PeriodicFiringsKeepToTheGrid) {
  constexpr std::int64_t kPeriodNs = 2'000'000;
  constexpr std::int64_t kHandlerNs = 5'000'000;
  constexpr std::int64_t kSlackNs = 60'000'000;  // a busy machine's worst delivery
  Timer timer(pal::CreatePortTimer(port_, 5, nullptr));
  const std::int64_t before = NowNs();
  ASSERT_TRUE(pal::SetPortTimer(timer, kPeriodNs / 1000, kPeriodNs / 1000));
  const std::int64_t after = NowNs();
  std::int64_t firings = 0;
  int deliveries = 0;
  std::int64_t now = after;
  while (now - after < 300'000'000) {
    const Completion got = Next();
    ASSERT_TRUE(got.ok);
    now = NowNs();
    firings += got.bytes;
    ++deliveries;
    EXPECT_LE(firings, (now - before) / kPeriodNs) << "early, at delivery " << deliveries;
    EXPECT_GE(firings, (now - after - kSlackNs) / kPeriodNs) << "behind the grid, at delivery " << deliveries;
    const std::int64_t busyUntil = now + kHandlerNs;
    while (NowNs() < busyUntil) {
    }
  }
  EXPECT_TRUE(pal::CancelPortTimer(timer));
  EXPECT_GT(firings, deliveries) << "late firings were delivered together";
}

// A packet taken is the port's no more: while one thread still handles a periodic packet
// timer's packet, the next is delivered to another (one at a time is a callback timer's promise).
TEST_F(PortTimerTest, APeriodicPacketTimerIsNotHeldWhileItsPacketIsHandled) {
  pal::OVERLAPPED block{};
  Timer timer(pal::CreatePortTimer(port_, 8, &block));
  ASSERT_TRUE(pal::SetPortTimer(timer, 1000, 1000));
  const Completion first = Next();  // and held, unhandled, until the next one has come
  ASSERT_TRUE(first.ok);
  Completion second;
  std::thread other([&] { second = Take(port_, kLongWait); });
  other.join();
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(second.overlapped, &block);
  EXPECT_GE(second.bytes, 1u);
  EXPECT_TRUE(pal::CancelPortTimer(timer));
}

// A callback runs on a thread that waits on the port, inside its wait (which goes on and returns
// only a packet), and never on two threads at once, also when it takes longer than the period;
// after a cancel and WaitPortTimerCallbacks none runs any more.
TEST_F(PortTimerTest, CallbacksRunInsideTheWaitsOneAtATime) {
  constexpr pal::DWORD kWaiters = 3;
  constexpr pal::ULONG_PTR kStop = 9;
  Remake(2);
  struct State {
    std::atomic<bool> inside{false};
    std::atomic<int> runs{0};
    std::atomic<int> overlaps{0};
    std::atomic<pid_t> starter{0};
    std::atomic<int> onStarter{0};
    pal::PPORT_TIMER self = nullptr;
  } state;
  state.starter = pal_test::Tid();
  auto callback = [](void* context, pal::DWORD) {
    auto& s = *static_cast<State*>(context);
    if (s.inside.exchange(true)) s.overlaps.fetch_add(1);
    if (pal_test::Tid() == s.starter.load()) s.onStarter.fetch_add(1);
    pal::WaitPortTimerCallbacks(s.self);  // inside its own callback: returns at once
    std::this_thread::sleep_for(1ms);
    s.inside.store(false);
    s.runs.fetch_add(1);
  };
  std::atomic<int> returnsWithoutPacket{0};
  std::vector<std::thread> waiters;
  for (pal::DWORD w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&] {
      for (;;) {
        const Completion got = Take(port_, kLongWait);
        if (got.ok && got.key == kStop) return;
        returnsWithoutPacket.fetch_add(1);
        if (!got.ok) return;
      }
    });
  }
  Timer timer(pal::CreatePortTimerCallback(port_, callback, &state));
  state.self = timer;
  ASSERT_TRUE(pal::SetPortTimer(timer, 100, 200));
  EXPECT_TRUE(pal_test::WaitUntil([&] { return state.runs.load() >= 30; }));
  EXPECT_TRUE(pal::CancelPortTimer(timer));
  // From here on no callback runs: the one running (if any) has returned, none starts.
  pal::WaitPortTimerCallbacks(timer);
  EXPECT_FALSE(state.inside.load()) << "a callback still ran after the wait";
  const int runsAfterWait = state.runs.load();
  for (pal::DWORD w = 0; w < kWaiters; ++w) pal::PostQueuedCompletionStatus(port_, 0, kStop, nullptr);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(state.runs.load(), runsAfterWait) << "a callback ran after the cancel and the wait";
  EXPECT_EQ(state.overlaps.load(), 0) << "a callback ran on two threads at once";
  EXPECT_EQ(state.onStarter.load(), 0) << "a callback ran inside the call that started it";
  EXPECT_EQ(returnsWithoutPacket.load(), 0) << "a wait returned for a callback";
}

// After the port's handle is closed: queued firings are dropped (a callback never runs), arming
// fails, cancelling an armed timer still says it prevented the firing, and
// closing the timers frees them (the sanitizers see a leak otherwise).
TEST_F(PortTimerTest, AClosedPortDropsItsFiringsAndRefusesToArm) {
  std::atomic<int> calls{0};
  auto callback = [](void* context, pal::DWORD) { static_cast<std::atomic<int>*>(context)->fetch_add(1); };
  pal::PPORT_TIMER first = pal::CreatePortTimer(port_, 1, nullptr);
  pal::PPORT_TIMER queued = pal::CreatePortTimer(port_, 1, nullptr);
  pal::PPORT_TIMER queuedCall = pal::CreatePortTimerCallback(port_, callback, &calls);
  pal::PPORT_TIMER armed = pal::CreatePortTimer(port_, 1, nullptr);
  ASSERT_TRUE(pal::SetPortTimer(first, 0, 0));
  ASSERT_TRUE(pal::SetPortTimer(queued, 10, 0));
  ASSERT_TRUE(pal::SetPortTimer(queuedCall, 10, 0));
  ASSERT_TRUE(pal::SetPortTimer(armed, 60'000'000, 0));
  std::this_thread::sleep_for(1ms);  // all but `armed` due: the wait below queues them together
  ASSERT_TRUE(Next().ok);            // the first by deadline; the others stay queued
  ASSERT_TRUE(pal::CloseHandle(port_));
  port_ = nullptr;
  EXPECT_FALSE(pal::SetPortTimer(first, 10, 0));
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_HANDLE);
  EXPECT_TRUE(pal::CancelPortTimer(armed));
  pal::ClosePortTimer(first);
  pal::ClosePortTimer(queued);
  pal::ClosePortTimer(queuedCall);
  pal::ClosePortTimer(armed);
  EXPECT_EQ(calls.load(), 0) << "a firing queued when the port closed was delivered";
}

// A leader asleep in epoll_wait until a far deadline is woken for a sooner one armed meanwhile.
TEST_F(PortTimerTest, ASoonerDeadlineWakesTheLeader) {
  Timer far(pal::CreatePortTimer(port_, 1, nullptr));
  Timer soon(pal::CreatePortTimer(port_, 2, nullptr));
  std::atomic<pid_t> tid{0};
  std::atomic<std::int64_t> tookAt{0};
  Completion got;
  std::thread waiter([&] {
    tid = pal_test::Tid();
    got = Take(port_, kLongWait);
    tookAt = NowNs();
  });
  ASSERT_TRUE(pal_test::WaitUntil([&] { return tid != 0 && pal_test::InEpollWait(tid); }));
  ASSERT_TRUE(pal::SetPortTimer(far, 10'000'000, 0));
  ASSERT_TRUE(pal_test::WaitUntil([&] { return pal_test::SyscallOf(tid) == SYS_epoll_pwait2; }))
      << "the leader did not go back to sleep until the timer's deadline";
  const std::int64_t deadline = NowNs() + 2'000'000;
  ASSERT_TRUE(pal::SetPortTimer(soon, 2000, 0));
  waiter.join();
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.key, 2u);
  EXPECT_GE(tookAt.load(), deadline);
  EXPECT_LT(tookAt.load() - deadline, 5'000'000'000) << "the leader slept on until its old deadline";
}

// Timers made while nobody waits are dealt out over the shards; one thread that waits on the
// port takes them all, those of the shards nobody waits on included, and these no later than
// those of its own shard: its wait ends at their deadlines too, rather than only at its next
// look at those shards (every millisecond), which would make three firings in four up to a
// millisecond late (the upper quartile of their lateness some 600 us).
TEST_F(PortTimerTest, TimersFireOnShardsThatNobodyWaitsOn) {
  constexpr pal::DWORD kShards = 4;
  constexpr int kTimers = 2 * kShards;
  Remake(kShards);
  std::vector<std::unique_ptr<Timer>> timers;
  std::vector<pal::OVERLAPPED> blocks(kTimers);
  const std::int64_t deadline = NowNs() + 20'000'000;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(std::make_unique<Timer>(pal::CreatePortTimer(port_, 1, &blocks[i])));
    ASSERT_TRUE(pal::SetPortTimer(*timers.back(), 20'000, 0));
  }
  std::vector<int> seen(kTimers);
  for (int i = 0; i < kTimers; ++i) {
    const Completion got = Next();
    ASSERT_TRUE(got.ok) << "only " << i << " of " << kTimers << " fired";
    EXPECT_GE(NowNs(), deadline);
    ++seen[got.overlapped - blocks.data()];
  }
  for (int i = 0; i < kTimers; ++i) EXPECT_EQ(seen[i], 1) << "timer " << i;

  // One at a time, each at a deadline a fraction of a millisecond apart from the waiter's
  // rhythm, so that a look every millisecond would find them late by anything up to that.
  constexpr int kRounds = 5;
  std::minstd_rand random(29);
  std::vector<std::int64_t> lateNs;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kTimers; ++i) {
      const std::uint64_t delayUs = 2000 + random() % 1000;
      const std::int64_t due = NowNs() + static_cast<std::int64_t>(delayUs) * 1000;
      ASSERT_TRUE(pal::SetPortTimer(*timers[i], delayUs, 0));
      const Completion got = Next();
      const std::int64_t now = NowNs();
      ASSERT_TRUE(got.ok);
      ASSERT_EQ(got.overlapped, &blocks[i]);
      EXPECT_GE(now, due);
      lateNs.push_back(now - due);
    }
  }
  std::sort(lateNs.begin(), lateNs.end());
  EXPECT_LT(lateNs[lateNs.size() * 3 / 4], 400'000) << "the upper quartile of " << lateNs.size() << " firings, in ns";
}

}  // namespace

namespace {
// Armed while the waiters come, one per shard, a millisecond apart: each timer is armed as the
// waiter after the one of its shard comes in, and that one, before it sleeps, may look at the
// shards of the others beside their leaders. A look that takes the wake-up meant for a leader
// must leave it awake for the sooner deadline.
TEST_F(PortTimerTest, TimersArmedWhileTheWaitersCome) {
  constexpr pal::DWORD kShards = 15;
  constexpr pal::ULONG_PTR kStop = 2;
  Remake(kShards);
  std::vector<std::unique_ptr<Timer>> timers;
  for (pal::DWORD i = 0; i < kShards; ++i) {  // nobody waits yet: dealt out over the shards
    timers.push_back(std::make_unique<Timer>(pal::CreatePortTimer(port_, 1, nullptr)));
  }
  std::atomic<int> fired{0};
  std::vector<std::thread> waiters;
  for (pal::DWORD w = 0; w < kShards; ++w) {
    waiters.emplace_back([&] {
      for (;;) {
        const Completion got = Take(port_, kLongWait);
        if (!got.ok || got.key == kStop) return;
        fired.fetch_add(1);
      }
    });
    if (w > 0) {
      ASSERT_TRUE(pal::SetPortTimer(*timers[w - 1], 1000, 0));
    }
    std::this_thread::sleep_for(1ms);  // the pace of threads that start one after another
  }
  ASSERT_TRUE(pal::SetPortTimer(*timers.back(), 1000, 0));
  EXPECT_TRUE(pal_test::WaitUntil([&] { return fired.load() == static_cast<int>(kShards); }, 5s))
      << fired.load() << " of " << kShards;
  for (pal::DWORD w = 0; w < kShards; ++w) pal::PostQueuedCompletionStatus(port_, 0, kStop, nullptr);
  for (auto& t : waiters) t.join();
}
}  // namespace
