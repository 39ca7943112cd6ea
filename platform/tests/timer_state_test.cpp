// The cancel-exactly-once rule of the port's timers: every firing is run once or cancelled,
// never both, never neither, in every order of the steps (driven one by one), and when they
// race on threads (a stress test, for ThreadSanitizer).
#include "timer_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "timer_store.h"

namespace pal::detail {
namespace {

// A shard as the port will hold one: its lock, its store and a one-entry queue (a test timer is
// queued at most once at a time, which is what the state machine promises).
struct Timer : TimerNode {
  TimerState state;
};
static_assert(sizeof(Timer) == 16, "the state sits in the node's padding");

struct Shard {
  std::mutex mu;
  TimerStore store;
  std::atomic<Timer*> queued{nullptr};
  std::atomic<int> runs{0};
  std::atomic<int> frees{0};

  void Queue(Timer& t) {
    Timer* was = queued.exchange(&t, std::memory_order_acq_rel);
    ASSERT_EQ(was, nullptr) << "the entry was queued twice";
  }
  void Arm(Timer& t, std::uint64_t due, std::uint64_t period = 0) {
    std::lock_guard<std::mutex> lock(mu);
    t.state.Arm();
    ASSERT_TRUE(store.Arm(t, due, period));
  }
  bool Cancel(Timer& t) {
    std::lock_guard<std::mutex> lock(mu);
    if (t.state.Armed()) store.Remove(t);
    return t.state.Cancel();
  }
  // The shard's waiter at `now`: every due timer's firing.
  void FireDue(std::uint64_t now) {
    std::lock_guard<std::mutex> lock(mu);
    for (DueTimer d = store.TakeDue(now); d.node != nullptr; d = store.TakeDue(now)) {
      Timer& t = *static_cast<Timer*>(d.node);
      if (t.state.Fire(t.periodUs != 0)) Queue(t);
    }
  }
  void ReleaseLast(Timer& t) {
    std::lock_guard<std::mutex> lock(mu);
    if (t.state.Armed()) store.Remove(t);
    if (t.state.ReleaseLast()) frees.fetch_add(1);
  }
  // A worker: takes the queued entry, if any, and runs its notification. `running` is called
  // between Claim and Finish (the notification). True when there was an entry.
  template <class Running>
  bool Work(Running running) {
    Timer* t = queued.exchange(nullptr, std::memory_order_acq_rel);
    if (t == nullptr) return false;
    switch (t->state.Claim()) {
      case TimerState::Claimed::Skip:
        return true;
      case TimerState::Claimed::SkipAndFree:
        frees.fetch_add(1);
        return true;
      case TimerState::Claimed::Run:
        break;
    }
    runs.fetch_add(1);
    running();
    switch (t->state.Finish()) {
      case TimerState::Finished::Done:
        break;
      case TimerState::Finished::Requeue:
        Queue(*t);
        break;
      case TimerState::Finished::Free:
        frees.fetch_add(1);
        break;
    }
    return true;
  }
  bool Work() {
    return Work([] {});
  }
};

// The steps of one timer's life, in a chosen order: each case lists them with what each one
// returns, so every interleaving of cancel, firing and notification is pinned down.
TEST(TimerState, EveryOrderOfTheStepsRunsOrCancelsEachFiringOnce) {
  struct Case {
    const char* name;
    std::uint64_t period;
    const char* steps;  // A arm, F fire at 100.., C cancel, W work (claim, run, finish), R release last,
                        // S start work (claim and run, no finish), E end work (finish)
    const char* results;  // per C: 1/0 (prevented); per W/S: q (queue empty), r (ran), s (skipped)
    int runs;
    int frees;
  };
  const Case cases[] = {
      {"cancel before the deadline", 0, "ACFW", "1q", 0, 0},
      {"cancel after the firing is queued", 0, "AFCW", "1s", 0, 0},
      {"cancel while it runs", 0, "AFSCE", "r0", 1, 0},
      {"cancel after it ran", 0, "AFWC", "r0", 1, 0},
      {"cancel a timer never armed", 0, "C", "0", 0, 0},
      {"cancel twice", 0, "ACC", "10", 0, 0},
      {"re-armed while its stale entry is queued", 0, "AFCAFW", "1r", 1, 0},
      {"re-armed before the firing runs", 0, "AFAWFW", "sr", 1, 0},
      {"re-armed from its own notification", 0, "AFSAEFW", "rr", 2, 0},
      {"last release while armed", 0, "AR", "", 0, 1},
      {"last release while queued", 0, "AFRW", "s", 0, 1},
      {"last release while running", 0, "AFSRE", "r", 1, 1},
      {"periodic: each firing runs", 100, "AFWFWFWC", "rrr1", 3, 0},
      {"periodic: a firing during the notification waits for it", 100, "AFSFEWC", "rr1", 2, 0},
      {"periodic: firings while queued are one notification", 100, "AFFFWC", "r1", 1, 0},
      {"periodic: cancel while it runs stops the next", 100, "AFSFCEW", "r1q", 1, 0},
      {"periodic: last release while running", 100, "AFSFRE", "r", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shard shard;
    Timer t;
    std::uint64_t now = 0;
    std::string results;
    for (const char* s = c.steps; *s != 0; ++s) {
      switch (*s) {
        case 'A':
          shard.Arm(t, now + 100, c.period);
          break;
        case 'F':
          now += 100;
          shard.FireDue(now);
          break;
        case 'C':
          results += shard.Cancel(t) ? '1' : '0';
          break;
        case 'W': {
          bool ran = false;
          int before = shard.runs.load();
          if (!shard.Work()) {
            results += 'q';
            break;
          }
          ran = shard.runs.load() != before;
          results += ran ? 'r' : 's';
          break;
        }
        case 'S': {
          // Claim and run, then leave the notification "running" until E.
          Timer* q = shard.queued.exchange(nullptr);
          ASSERT_EQ(q, &t);
          ASSERT_EQ(t.state.Claim(), TimerState::Claimed::Run);
          shard.runs.fetch_add(1);
          results += 'r';
          break;
        }
        case 'E':
          switch (t.state.Finish()) {
            case TimerState::Finished::Done:
              break;
            case TimerState::Finished::Requeue:
              shard.Queue(t);
              break;
            case TimerState::Finished::Free:
              shard.frees.fetch_add(1);
              break;
          }
          break;
        case 'R':
          shard.ReleaseLast(t);
          break;
      }
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(shard.runs.load(), c.runs);
    EXPECT_EQ(shard.frees.load(), c.frees);
    EXPECT_EQ(shard.queued.load(), nullptr);
    if (c.frees == 0) {
      EXPECT_EQ(t.state.Word() & TimerState::kFlags, 0u);
    }
  }
}

TEST(TimerState, OnlyTheLastReferenceCancels) {
  Shard shard;
  Timer t;
  shard.Arm(t, 100);
  t.state.AddRef();
  EXPECT_TRUE(t.state.ReleaseShared());   // 2 -> 1: still armed
  EXPECT_TRUE(t.state.Armed());
  EXPECT_FALSE(t.state.ReleaseShared());  // the last: the caller must take the lock
  EXPECT_EQ(t.state.References(), 1u);
  shard.ReleaseLast(t);
  EXPECT_EQ(shard.frees.load(), 1);
  EXPECT_EQ(shard.store.Size(), 0u);
}

// Spins a random short while (up to `most` turns), so that the threads meet at varying points
// of each other's steps.
void Jitter(std::mt19937& rng, unsigned most = 64) {
  for (unsigned i = rng() % most; i != 0; --i) std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Holds each of `count` threads until all have come, so that a round's race starts when all its
// threads run, not when the last one has been made.
class Gate {
 public:
  explicit Gate(int count) : left_(count) {}
  void Pass() {
    left_.fetch_sub(1, std::memory_order_acq_rel);
    while (left_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> left_;
};

// A race's worker: works the shard's queue until `stop` was set before a look found it empty.
// `notification(rng, cancelledBefore)` runs as each notification; `cancelledBefore`: `cancelled`
// was already set when the worker began the claim.
template <class Notification>
void WorkUntil(Shard& shard, const std::atomic<bool>& stop, Gate& gate, unsigned seed, Notification notification,
               const std::atomic<bool>* cancelled = nullptr) {
  std::mt19937 rng(seed * 7 + 1);
  gate.Pass();
  for (;;) {
    bool last = stop.load(std::memory_order_acquire);
    Jitter(rng, 8);
    bool before = cancelled != nullptr && cancelled->load(std::memory_order_acquire);
    if (shard.Work([&] { notification(rng, before); })) continue;
    if (last) break;
  }
}

// Runs rounds until `rounds` or 2 seconds, whichever ends first, of: one thread fires the
// shard's due timers, one works the queue, one cancels (or releases the last reference).
template <class Round>
void Race(int rounds, Round round) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int done = 0;
  for (; done < rounds && std::chrono::steady_clock::now() < end; ++done) round(static_cast<unsigned>(done));
  ::testing::Test::RecordProperty("rounds", done);
  EXPECT_GT(done, 100);
}

TEST(TimerState, CancelRacingTheFiringPreventsItOrSeesItRunExactlyOnce) {
  int prevented = 0;
  int ran = 0;
  Race(20'000, [&](unsigned seed) {
    Shard shard;
    Timer t;
    shard.Arm(t, 100);
    std::atomic<bool> fired{false};
    std::atomic<bool> cancelReturned{false};
    std::atomic<bool> ranAfterCancel{false};
    bool cancelled = false;
    Gate gate(3);
    std::thread waiter([&] {
      std::mt19937 rng(seed);
      gate.Pass();
      Jitter(rng);
      shard.FireDue(100);
      fired.store(true, std::memory_order_release);
    });
    std::thread worker([&] {
      WorkUntil(shard, fired, gate, seed, [&](std::mt19937&, bool cancelledBefore) {
        if (cancelledBefore) ranAfterCancel.store(true);
      }, &cancelReturned);
    });
    std::mt19937 rng(seed * 13 + 5);
    gate.Pass();
    Jitter(rng, 1024);  // before the firing, beside it, beside the worker's claim, or after
    cancelled = shard.Cancel(t);
    cancelReturned.store(true, std::memory_order_release);
    waiter.join();
    worker.join();
    ASSERT_NE(cancelled, shard.runs.load() == 1) << "round " << seed;
    ASSERT_LE(shard.runs.load(), 1);
    ASSERT_FALSE(ranAfterCancel.load());
    (cancelled ? prevented : ran)++;
  });
  // How often each side won, for whoever reads the test's output.
  RecordProperty("prevented", prevented);
  RecordProperty("ran", ran);
}

TEST(TimerState, ReleasingTheLastReferenceRacingTheFiringFreesOnce) {
  Race(20'000, [&](unsigned seed) {
    Shard shard;
    Timer t;
    shard.Arm(t, 100, seed % 2 == 0 ? 0 : 50);  // one-shot and periodic rounds
    std::atomic<bool> stop{false};
    Gate gate(3);
    std::thread waiter([&] {
      std::mt19937 rng(seed);
      gate.Pass();
      for (std::uint64_t now = 100; now < 400; now += 50) {
        Jitter(rng);
        shard.FireDue(now);
      }
      stop.store(true, std::memory_order_release);
    });
    std::thread worker([&] {
      WorkUntil(shard, stop, gate, seed, [](std::mt19937& rng, bool) { Jitter(rng); });
    });
    std::mt19937 rng(seed * 13 + 5);
    gate.Pass();
    Jitter(rng, 4096);
    shard.ReleaseLast(t);
    waiter.join();
    worker.join();
    ASSERT_EQ(shard.frees.load(), 1) << "round " << seed;
    ASSERT_EQ(shard.queued.load(), nullptr);
    ASSERT_EQ(shard.store.Size(), 0u);
  });
}

}  // namespace
}  // namespace pal::detail
