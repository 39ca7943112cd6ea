// The shard's timer store: deadlines in order, the wait's time-out, periodic grids, and no timer
// taken before its deadline, at scale, on a test clock.
#include "timer_store.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace pal::detail {
namespace {

TEST(TimerStore, TakesDueTimersInDeadlineOrderAndRemovesAnyOne) {
  TimerStore store;
  std::vector<TimerNode> nodes(9);
  const std::uint64_t due[] = {500, 100, 900, 300, 700, 200, 800, 400, 600};
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(store.Arm(nodes[i], due[i]));
  EXPECT_EQ(store.NearestUs(), 100u);
  EXPECT_TRUE(store.Remove(nodes[3]));   // 300, from the middle
  EXPECT_FALSE(store.Remove(nodes[3]));  // not armed any more
  EXPECT_TRUE(store.Arm(nodes[2], 50));  // 900 moves before everything
  EXPECT_TRUE(store.Arm(nodes[1], 650)); // 100 moves back
  EXPECT_EQ(store.NearestUs(), 50u);

  EXPECT_EQ(store.TakeDue(49).node, nullptr);
  std::vector<std::uint64_t> taken;
  for (DueTimer d = store.TakeDue(700); d.node != nullptr; d = store.TakeDue(700)) {
    EXPECT_EQ(d.firings, 1u);
    EXPECT_FALSE(d.node->Armed());
    taken.push_back(d.dueUs);
  }
  EXPECT_EQ(taken, (std::vector<std::uint64_t>{50, 200, 400, 500, 600, 650, 700}));
  EXPECT_EQ(store.Size(), 1u);
  EXPECT_EQ(store.NearestUs(), 800u);
}

TEST(TimerStore, WaitEndsAtOrAfterTheNearestDeadline) {
  struct Case {
    std::uint64_t nowUs, dueUs;
    int ms;
    std::uint64_t us;
  };
  const Case cases[] = {
      {1000, 1000, 0, 0},       {1000, 400, 0, 0},          // due, or overdue
      {1000, 1001, 1, 1},       {1000, 1999, 1, 999},       {1000, 2000, 1, 1000},
      {1000, 2001, 2, 1001},    {0, 5'000'000, 5000, 5'000'000},
      {0, TimerStore::kNever - 1, INT_MAX, TimerStore::kNever - 1},
  };
  for (const Case& c : cases) {
    TimerStore store;
    TimerNode node;
    ASSERT_TRUE(store.Arm(node, c.dueUs));
    EXPECT_EQ(store.WaitMs(c.nowUs), c.ms) << c.nowUs << " " << c.dueUs;
    EXPECT_EQ(store.WaitUs(c.nowUs), c.us) << c.nowUs << " " << c.dueUs;
  }
  TimerStore empty;
  EXPECT_EQ(empty.WaitMs(0), -1);
  EXPECT_EQ(empty.WaitUs(0), TimerStore::kNever);
  EXPECT_EQ(empty.NearestUs(), TimerStore::kNever);
}

TEST(TimerStore, PeriodicTimerKeepsToItsGridAndCountsMissedFirings) {
  TimerStore store;
  TimerNode node;
  ASSERT_TRUE(store.Arm(node, 1300, 300));  // started at 1000, every 300
  DueTimer d = store.TakeDue(1350);         // 50 late
  EXPECT_EQ(d.node, &node);
  EXPECT_EQ(d.dueUs, 1300u);
  EXPECT_EQ(d.firings, 1u);
  EXPECT_EQ(store.NearestUs(), 1600u);  // not 1650: the lateness is not carried forward
  d = store.TakeDue(2450);              // 1600, 1900, 2200 all passed
  EXPECT_EQ(d.dueUs, 1600u);
  EXPECT_EQ(d.firings, 3u);
  EXPECT_EQ(store.NearestUs(), 2500u);
  EXPECT_EQ(store.TakeDue(2450).node, nullptr);
  d = store.TakeDue(2500);  // exactly on time
  EXPECT_EQ(d.firings, 1u);
  EXPECT_TRUE(node.Armed());
  EXPECT_TRUE(store.Remove(node));
}

TEST(TimerStore, ReserveMakesArmingAllocateNothing) {
  TimerStore store;
  ASSERT_TRUE(store.Reserve(1000));
  const std::size_t bytes = store.CapacityBytes();
  std::vector<TimerNode> nodes(1000);
  for (std::size_t i = 0; i < nodes.size(); ++i) ASSERT_TRUE(store.Arm(nodes[i], 1000 - i));
  EXPECT_EQ(store.CapacityBytes(), bytes);
  EXPECT_EQ(store.Size(), 1000u);
}

// 100 000 timers at random deadlines, a tenth of them periodic and some cancelled, on a test
// clock that moves in random steps: each firing is taken at or after its deadline, never
// before; the deadlines come in order; periodic ones stay on their grid; none is lost.
TEST(TimerStore, NeverEarlyAtScale) {
  constexpr int kTimers = 100'000;
  struct Probe {
    TimerNode node;
    std::uint64_t startUs = 0;
    std::uint64_t periodUs = 0;
    std::uint64_t firings = 0;  // of periodic ones
    bool taken = false;
    bool cancelled = false;
  };
  std::mt19937_64 rng(29);
  std::vector<Probe> probes(kTimers);
  TimerStore store;
  std::uint64_t now = 1'000'000;
  for (Probe& p : probes) {
    p.startUs = now;
    p.periodUs = rng() % 10 == 0 ? 1 + rng() % 50'000 : 0;
    std::uint64_t first = p.periodUs != 0 ? now + p.periodUs : now + rng() % 2'000'000;
    ASSERT_TRUE(store.Arm(p.node, first, p.periodUs));
  }
  for (int i = 0; i < kTimers / 20; ++i) {
    Probe& p = probes[rng() % kTimers];
    if (p.periodUs == 0 && store.Remove(p.node)) p.cancelled = true;
  }

  std::uint64_t lastDue = 0;
  std::uint64_t takes = 0;
  while (now < 3'100'000) {
    now += rng() % 3000;  // often 0: several takes at one moment
    for (DueTimer d = store.TakeDue(now); d.node != nullptr; d = store.TakeDue(now)) {
      Probe& p = *reinterpret_cast<Probe*>(reinterpret_cast<char*>(d.node) - offsetof(Probe, node));
      ASSERT_GE(now, d.dueUs);
      ASSERT_GE(d.dueUs, lastDue);
      lastDue = d.dueUs;
      ++takes;
      if (p.periodUs == 0) {
        ASSERT_FALSE(p.taken);
        ASSERT_FALSE(p.cancelled);
        p.taken = true;
        continue;
      }
      // The n-th firing is due at start + n x period, however late the previous take was.
      ASSERT_EQ(d.dueUs, p.startUs + (p.firings + 1) * p.periodUs);
      p.firings += d.firings;
      ASSERT_LE(p.startUs + p.firings * p.periodUs, now);
      ASSERT_GT(p.startUs + (p.firings + 1) * p.periodUs, now);
      ASSERT_EQ(store.DueUs(p.node), p.startUs + (p.firings + 1) * p.periodUs);
    }
    ASSERT_GT(store.NearestUs(), now);  // nothing due is left behind
  }
  for (Probe& p : probes) {
    if (p.periodUs == 0) {
      EXPECT_NE(p.taken, p.cancelled);
    } else {
      EXPECT_EQ(p.firings, (now - p.startUs) / p.periodUs);
      EXPECT_TRUE(store.Remove(p.node));
    }
  }
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_GT(takes, static_cast<std::uint64_t>(kTimers));
}

}  // namespace
}  // namespace pal::detail
