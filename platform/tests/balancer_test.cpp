// The port's balancer on its own, with a fake clock and fake threads driven step by step
// through the interleavings that once left a shard unwatched or its work stuck: a sleeper
// counting itself around a thread leaving, a shard left and re-entered over and over at one
// instant, a shard whose queue never empties, a leader woken but not run. After every step that
// leaves each thread running or asleep, the rule of balancer.h must hold: a shard with work that
// nobody waits on has a watcher, a recruit on its way, or no thread asleep at all.
#include "balancer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using pal::detail::Balancer;
using pal::detail::Presence;
using Help = Balancer::Help;

std::uint64_t g_now = 1'000'000;
std::uint64_t FakeNow() { return g_now; }

// Three shards, each with a socket tied (so each has work a thread must watch when nobody
// waits on it), and fake threads that drive the balancer as the port does.
struct Model {
  static constexpr unsigned kShards = 3;
  Model() {
    for (unsigned i = 0; i < kShards; ++i) {
      pointers[i] = &presences[i];
      presences[i].registered = 1;
    }
  }
  Presence presences[kShards];
  Presence* pointers[kShards];
  Balancer balancer{pointers, kShards, FakeNow};
  std::vector<struct Thread*> threads;
};

struct Thread {
  Model& m;
  unsigned home;
  bool asleep = false;
  bool watching = false;
  Thread(Model& model, unsigned h) : m(model), home(h) { m.threads.push_back(this); }
  void Enter() { m.balancer.Enter(home, m.balancer.Now()); }
  void CountAsSleeper() { m.balancer.Sleeping(); }
  void LookAndSleep() {
    watching = m.balancer.Watching(home);
    asleep = true;
  }
  void Sleep() {
    CountAsSleeper();
    LookAndSleep();
  }
  void Wake() {
    m.balancer.Awake(watching);
    asleep = watching = false;
  }
  // Leaves the port; when its shard is then unattended and a recruit is called for, wakes a
  // sleeper of another shard, which goes back to sleep (and watches) at once.
  void Leave() {
    if (!m.balancer.Leave(home, m.balancer.Now()) || !m.balancer.Recruit()) return;
    for (Thread* t : m.threads) {
      if (t->home != home && t->asleep) {
        t->Wake();
        t->Sleep();
        return;
      }
    }
  }
};

// A thread of shard 0 goes to sleep (counts itself, then looks) while the only thread of shard
// 1 leaves, before, between or after those two steps: shard 1 ends watched in every order.
// Shard 2's thread stays.
TEST(Balancer, ASleeperAndALeaverInEveryOrderLeaveTheShardWatched) {
  for (int at = 0; at <= 2; ++at) {
    Model m;
    Thread sleeper(m, 0), leaver(m, 1), other(m, 2);
    sleeper.Enter();
    leaver.Enter();
    other.Enter();
    if (at == 0) leaver.Leave();
    EXPECT_TRUE(m.balancer.Attended()) << at;
    // Between its count and its look the sleeper is still running: the rule is checked once
    // it sleeps.
    sleeper.CountAsSleeper();
    if (at == 1) leaver.Leave();
    sleeper.LookAndSleep();
    if (at == 2) leaver.Leave();
    EXPECT_TRUE(m.balancer.Attended()) << at;
    EXPECT_TRUE(sleeper.watching) << "shard 1 unwatched when its thread left at step " << at;
  }
}

// The rule can fail, and the check sees it: a sleeper that looks before counting itself misses
// a thread that leaves in between, which finds nobody asleep to recruit.
TEST(Balancer, ASleeperThatLooksBeforeCountingItselfIsCaught) {
  Model m;
  Thread sleeper(m, 0), leaver(m, 1), other(m, 2);
  sleeper.Enter();
  leaver.Enter();
  other.Enter();
  sleeper.LookAndSleep();    // the wrong order: looks first (shard 1 still attended) ...
  leaver.Leave();            // ... the leaver finds no sleeper and recruits nobody ...
  sleeper.CountAsSleeper();  // ... and the count comes too late
  EXPECT_FALSE(m.balancer.Attended());
}

// A shard left and entered again many times at one instant (a loop leaves the port for every
// notification): every time it is left it is watched, with no limit on how often a recruit
// comes; a watch that ends while it is still unattended is taken up again; once it is
// attended again, the next sleep does not watch.
TEST(Balancer, EveryLeaveAtOneInstantIsWatched) {
  Model m;
  Thread sleeper(m, 0), loop(m, 1), third(m, 2);
  sleeper.Enter();
  loop.Enter();
  third.Enter();
  sleeper.Sleep();
  EXPECT_FALSE(sleeper.watching) << "every shard was attended";
  for (int round = 0; round < 5; ++round) {
    loop.Leave();
    EXPECT_TRUE(m.balancer.Attended()) << round;
    EXPECT_TRUE(sleeper.watching) << round;
    sleeper.Wake();  // the watch's time-out, while the loop is still away
    sleeper.Sleep();
    EXPECT_TRUE(sleeper.watching) << round;
    EXPECT_TRUE(m.balancer.Attended()) << round;
    loop.Enter();
    sleeper.Wake();
    sleeper.Sleep();
    EXPECT_FALSE(sleeper.watching) << round;
  }
}

// An attended shard whose queue never empties, while its threads neither come nor go: its work
// is left to them for kStallUs, then taken by others; a thread of it coming back counts anew.
// An unattended one: left to its threads' return for kStallUs, unless the look does not wait.
TEST(Balancer, StalledShardsAreHelpedOnlyOnceStalled) {
  Model m;
  Balancer& balancer_ = m.balancer;
  Presence* presences_ = m.presences;
  const std::uint64_t start = g_now;
  Thread stuck(m, 1);
  stuck.Enter();
  presences_[1].backlog = 5;
  EXPECT_EQ(balancer_.HelpFor(1, g_now + Balancer::kStallUs - 1, false), Help::None);
  EXPECT_EQ(balancer_.HelpFor(1, g_now + Balancer::kStallUs, false), Help::Inside);
  g_now += Balancer::kStallUs;
  stuck.Enter();  // a second thread of it comes: not stalled any more
  EXPECT_EQ(balancer_.HelpFor(1, g_now, false), Help::None);
  stuck.Leave();
  stuck.Leave();
  // Nobody attends it now.
  EXPECT_EQ(balancer_.HelpFor(1, g_now + 1, false), Help::None);
  EXPECT_EQ(balancer_.HelpFor(1, g_now + 1, true), Help::Away) << "a look that does not wait takes it at once";
  EXPECT_EQ(balancer_.HelpFor(1, g_now + Balancer::kStallUs, false), Help::Away);
  presences_[1].backlog = 0;
  presences_[1].registered = 0;
  EXPECT_EQ(balancer_.HelpFor(1, start + 10 * Balancer::kStallUs, true), Help::None) << "nothing to take";
}

// A leader that the kernel has woken from epoll_wait but not run: once it has slept kStallUs,
// another thread looks at its epoll set beside it, one such look in the port per kStallUs.
TEST(Balancer, ALeaderWokenButNotRunIsLookedBesideOncePerStall) {
  Model m;
  Balancer& balancer_ = m.balancer;
  Thread leader(m, 1);
  leader.Enter();
  balancer_.LeaderSleeps(1);
  const std::uint64_t slept = g_now;
  EXPECT_EQ(balancer_.HelpFor(1, slept + Balancer::kStallUs - 1, false), Help::None);
  const std::uint64_t later = slept + Balancer::kStallUs;
  EXPECT_TRUE(balancer_.SleptLong(1, later));
  EXPECT_EQ(balancer_.HelpFor(1, later, false), Help::Inside);
  EXPECT_TRUE(balancer_.ClaimLook(later));
  EXPECT_FALSE(balancer_.ClaimLook(later)) << "one look per kStallUs in the port";
  EXPECT_EQ(balancer_.HelpFor(1, later, false), Help::None);
  EXPECT_EQ(balancer_.HelpFor(1, later + Balancer::kStallUs, false), Help::Inside);
  balancer_.LeaderRuns(1);
  EXPECT_EQ(balancer_.HelpFor(1, later + 2 * Balancer::kStallUs, false), Help::None);
  leader.Leave();
}

}  // namespace
