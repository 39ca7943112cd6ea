// The hand-over race: many threads give jobs to a class just as its idle workers reach the end
// of their 1000 ms wait and decide to end. A job handed to a worker at that moment must still
// run, and run once; and every worker thread is counted down once when it leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "pool_test_support.h"
#include "threadpool/thread_pool.h"

namespace {

using pooltest::Finished;
using pooltest::Gate;
using pooltest::Live;
using pooltest::Pool;
using pooltest::WaitUntil;
using Signal = ryThreadPool::ThreadSignal;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
constexpr int kWorkers = 16;  // made idle together, so they reach their expiry together
constexpr int kCallers = 16;
constexpr int kPerCall = 2;   // jobs each caller hands over, back to back, at its moment
constexpr int kPerRound = kCallers * kPerCall;

struct Slot {
  std::atomic<int> runs{0};
  void Run() { runs.fetch_add(1, std::memory_order_relaxed); }
};

struct GatedSlot {
  Gate* gate = nullptr;
  std::atomic<bool> started{false};
  std::atomic<int> runs{0};
  void Run() {
    started.store(true);
    gate->Pass();
    runs.fetch_add(1, std::memory_order_relaxed);
  }
};

struct ClassResult {
  std::unique_ptr<Slot[]> slots = std::make_unique<Slot[]>(kRounds * kPerRound);
  std::atomic<int> unfinished{0};
  std::atomic<int> gatedRuns{0};
  bool parkedAll = true;
};

// The rounds for one priority class; the three classes run at once, each on its own list.
void Hammer(int priorityClass, ryCounter& jobs, ClassResult& result) {
  for (int round = 0; round < kRounds; ++round) {
    // Park kWorkers workers on a gate and let them all go idle at one moment.
    Gate gate;
    std::vector<std::unique_ptr<GatedSlot>> parked;
    std::vector<Signal*> parkedSignals;
    for (int i = 0; i < kWorkers; ++i) {
      parked.push_back(std::make_unique<GatedSlot>());
      parked.back()->gate = &gate;
      parkedSignals.push_back(Pool().Run(ryDelegate::Member<&GatedSlot::Run>(parked.back().get()),
                                         priorityClass, nullptr, &jobs));
    }
    if (!WaitUntil([&] {
          for (auto& p : parked) if (!p->started.load()) return false;
          return true;
        })) {
      result.parkedAll = false;
    }
    gate.Open();
    const Clock::time_point idleFrom = Clock::now();
    for (Signal* s : parkedSignals) {
      if (!Finished(s)) result.unfinished.fetch_add(1);
      s->Release();
    }

    // The callers' moments are spread over about a millisecond around the workers' expiry, so
    // that some hand-overs land between a worker's timed-out wait and its decision under the
    // lock. The timing only aims the load; what is checked is waited for on the counters.
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        const auto at = idleFrom + std::chrono::milliseconds(1000) -
                        std::chrono::microseconds(200) + std::chrono::microseconds(50 * c);
        std::this_thread::sleep_until(at);
        for (int k = 0; k < kPerCall; ++k) {
          Slot& slot = result.slots[round * kPerRound + c * kPerCall + k];
          Signal* signal =
              Pool().Run(ryDelegate::Member<&Slot::Run>(&slot), priorityClass, nullptr, &jobs);
          if (signal == nullptr) continue;
          if (k == 0 && !Finished(signal)) result.unfinished.fetch_add(1);
          signal->Release();
        }
      });
    }
    for (auto& t : callers) t.join();
    for (auto& p : parked) result.gatedRuns.fetch_add(p->runs.load());
  }
}

TEST(HandOver, NoJobIsLostOrRunTwiceWhileWorkersExpire) {
  ASSERT_TRUE(pooltest::Quiesce());
  ryCounter jobs;
  ClassResult results[3];
  std::vector<std::thread> classes;
  for (int cls = -1; cls <= 1; ++cls) {
    classes.emplace_back(Hammer, cls, std::ref(jobs), std::ref(results[cls + 1]));
  }
  for (auto& t : classes) t.join();

  ASSERT_TRUE(jobs.Wait(0, 20000)) << jobs.Count() << " jobs never finished";
  EXPECT_EQ(jobs.Count(), 0);
  for (int cls = -1; cls <= 1; ++cls) {
    SCOPED_TRACE(cls);
    ClassResult& r = results[cls + 1];
    EXPECT_TRUE(r.parkedAll);
    EXPECT_EQ(r.unfinished.load(), 0);
    EXPECT_EQ(r.gatedRuns.load(), kRounds * kWorkers);
    int lost = 0, twice = 0;
    for (int i = 0; i < kRounds * kPerRound; ++i) {
      const int runs = r.slots[i].runs.load();
      if (runs == 0) ++lost;
      if (runs > 1) ++twice;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(twice, 0);
  }

  ASSERT_TRUE(Live().Wait(0, 15000));
  EXPECT_EQ(Live().Count(), 0);
}

}  // namespace
