// The run operation and the workers: reuse and expiry, priority classes, what a job holds while
// it runs, signals, giving a worker up, and thread-creation failure.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pal/event.h"
#include "pal/handle.h"
#include "pal/thread.h"
#include "pal/time.h"
#include "pool_test_support.h"
#include "threadpool/thread_pool.h"

namespace {

using pooltest::Finished;
using pooltest::Gate;
using pooltest::Job;
using pooltest::Keep;
using pooltest::Live;
using pooltest::Pool;
using pooltest::ThreadGone;
using pooltest::WaitUntil;
using Signal = ryThreadPool::ThreadSignal;

class RunTest : public ::testing::Test {
 protected:
  // Every test starts with no worker alive, whatever ran before it in this process.
  void SetUp() override { ASSERT_TRUE(pooltest::Quiesce()); }
};

TEST_F(RunTest, IdleWorkerIsReusedWithinItsIdleTimeAndEndsAfterIt) {
  Job first;
  Signal* signal = Pool().Run(first.Delegate(), 0);
  ASSERT_NE(signal, nullptr);
  ASSERT_TRUE(Finished(signal));
  signal->Release();
  EXPECT_EQ(Live().Count(), 1);

  // The signal is set before the worker turns idle; wait for the latter.
  ASSERT_TRUE(WaitUntil([] { return Pool().IdleWorkers(0) == 1; }));
  Job second;
  signal = Pool().Run(second.Delegate(), 0);
  ASSERT_TRUE(Finished(signal));
  signal->Release();
  EXPECT_EQ(second.tid.load(), first.tid.load()) << "a new thread ran the job";
  EXPECT_EQ(Live().Count(), 1) << "an OS thread was created for an idle worker's job";

  // With no further job the worker ends after its idle wait.
  const pal::DWORD idleFrom = pal::timeGetTime();
  ASSERT_TRUE(Live().Wait(0, 10000));
  EXPECT_GE(pal::timeGetTime() - idleFrom, 900u) << "the worker ended before its idle time";
  EXPECT_TRUE(WaitUntil([&] { return ThreadGone(first.tid.load()); }));
  EXPECT_EQ(Pool().Workers(0), 1) << "the ended worker stays listed until the next Run";

  Job third;
  signal = Pool().Run(third.Delegate(), 0);
  EXPECT_EQ(Live().Count(), 1) << "the count is raised before Run returns";
  EXPECT_EQ(Pool().Workers(0), 1) << "the ended worker was not removed";
  ASSERT_TRUE(Finished(signal));
  signal->Release();
  EXPECT_NE(third.tid.load(), first.tid.load());
  EXPECT_EQ(third.runs.load(), 1);
}

TEST_F(RunTest, TwoJobsWithOneIdleWorkerStartASecondOne) {
  Job warmup;
  Signal* signal = Pool().Run(warmup.Delegate(), 0);
  ASSERT_TRUE(Finished(signal));
  signal->Release();
  ASSERT_TRUE(WaitUntil([] { return Pool().IdleWorkers(0) == 1; }));

  Gate gate;
  Job a, b;
  a.gate = &gate;
  b.gate = &gate;
  Signal* sa = Pool().Run(a.Delegate(), 0);
  Signal* sb = Pool().Run(b.Delegate(), 0);
  ASSERT_TRUE(WaitUntil([&] { return a.started.load() && b.started.load(); }));
  EXPECT_EQ(a.tid.load(), warmup.tid.load()) << "the first job goes to the idle worker";
  EXPECT_NE(b.tid.load(), warmup.tid.load());
  EXPECT_EQ(Live().Count(), 2);
  gate.Open();
  EXPECT_TRUE(Finished(sa));
  EXPECT_TRUE(Finished(sb));
  sa->Release();
  sb->Release();
}

// Whether this process may raise a thread above normal; without the right the high class runs
// at normal priority (its raise is ignored, as all priority failures are).
bool CanRaisePriority() {
  bool raised = false;
  std::thread probe([&] {
    raised = pal::SetThreadPriority(pal::GetCurrentThread(), pal::THREAD_PRIORITY_ABOVE_NORMAL) != 0;
  });
  probe.join();
  return raised;
}

TEST_F(RunTest, JobsGoOnlyToWorkersOfTheirClassAndRunAtItsPriority) {
  const int high = CanRaisePriority() ? pal::THREAD_PRIORITY_ABOVE_NORMAL : pal::THREAD_PRIORITY_NORMAL;
  struct Case {
    int priority;
    int expectedClass;
    int expectedOsPriority;
  };
  const Case cases[] = {
      {-1, -1, pal::THREAD_PRIORITY_BELOW_NORMAL},
      {0, 0, pal::THREAD_PRIORITY_NORMAL},
      {1, 1, high},
      {5, 0, pal::THREAD_PRIORITY_NORMAL},  // any other value acts as normal
      {-2, 0, pal::THREAD_PRIORITY_NORMAL},
      {2, 0, pal::THREAD_PRIORITY_NORMAL},
  };
  std::map<pal::DWORD, int> classOf;  // worker thread id -> class it was started for
  for (const Case& c : cases) {
    SCOPED_TRACE(c.priority);
    // An idle worker waits in every class, so a job that went to the wrong class would find one.
    for (int cls : {-1, 0, 1}) {
      Job probe;
      Signal* s = Pool().Run(probe.Delegate(), cls);
      ASSERT_TRUE(Finished(s));
      s->Release();
      classOf[probe.tid.load()] = cls;
    }
    for (int cls : {-1, 0, 1}) {
      ASSERT_TRUE(WaitUntil([cls] { return Pool().IdleWorkers(cls) >= 1; }));
    }

    Job job;
    Signal* s = Pool().Run(job.Delegate(), c.priority);
    ASSERT_TRUE(Finished(s));
    s->Release();
    ASSERT_EQ(classOf.count(job.tid.load()), 1u) << "ran on a new thread despite idle workers";
    EXPECT_EQ(classOf[job.tid.load()], c.expectedClass);
    EXPECT_EQ(job.osPriority.load(), c.expectedOsPriority);
  }
}

// Records the jobs count seen by every release of a keep object made off the test's thread.
struct ReleaseProbe {
  ryCounter* jobs = nullptr;
  std::thread::id testThread = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<int> seenByWorker;

  static void Hook(void* self) {
    auto* probe = static_cast<ReleaseProbe*>(self);
    if (std::this_thread::get_id() == probe->testThread) return;
    std::lock_guard<std::mutex> guard(probe->mutex);
    probe->seenByWorker.push_back(probe->jobs->Count());
  }
};

TEST_F(RunTest, KeepAndJobsAreHeldFromRunUntilTheJobHasReturned) {
  // Each job's keep and jobs are raised before Run returns and settled before its signal is
  // set; an empty delegate runs nothing but moves both all the same.
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty delegate" : "gated job");
    std::atomic<int> destroyed{0};
    auto* keep = new Keep(&destroyed);
    ryCounter jobs;
    ReleaseProbe probe;
    probe.jobs = &jobs;
    keep->OnEachRelease(&ReleaseProbe::Hook, &probe);

    Gate gate;
    Job job;
    job.gate = &gate;
    Signal* signal = Pool().Run(empty ? ryDelegate{} : job.Delegate(), 0, keep, &jobs);
    ASSERT_NE(signal, nullptr);
    if (!empty) {
      ASSERT_TRUE(WaitUntil([&] { return job.started.load(); }));
      EXPECT_EQ(keep->RefCount(), 1) << "the worker holds a reference while the job runs";
      EXPECT_EQ(jobs.Count(), 1);
      gate.Open();
    }
    ASSERT_TRUE(Finished(signal));
    // Settled before the signal was set.
    EXPECT_EQ(keep->RefCount(), 0);
    EXPECT_EQ(jobs.Count(), 0);
    EXPECT_EQ(job.runs.load(), empty ? 0 : 1);
    {
      std::lock_guard<std::mutex> guard(probe.mutex);
      ASSERT_EQ(probe.seenByWorker.size(), 1u) << "the worker released keep once";
      EXPECT_EQ(probe.seenByWorker[0], 1) << "jobs must still be raised when keep goes";
    }
    signal->Release();
    keep->OnEachRelease(nullptr, nullptr);
    keep->Release();
    EXPECT_EQ(destroyed.load(), 1);
  }
}

TEST_F(RunTest, ReleasingTheSignalAtOnceDoesNotDisturbTheJob) {
  Gate gate;
  Job job;
  job.gate = &gate;
  ryCounter jobs;
  Signal* signal = Pool().Run(job.Delegate(), 0, nullptr, &jobs);
  signal->Release();  // the worker keeps its own reference
  ASSERT_TRUE(WaitUntil([&] { return job.started.load(); }));
  gate.Open();
  ASSERT_TRUE(jobs.Wait(0, 10000));
  EXPECT_EQ(job.runs.load(), 1);
}

TEST_F(RunTest, RecycledSignalIsHandedOutClear) {
  // A finished job's signal whose set nobody consumed goes back to the factory set; the next Run
  // gets that same object and must not see the old completion.
  Signal* first = Pool().Run(ryDelegate{}, 0);
  ASSERT_NE(first, nullptr);
  // Wait for the worker's reference to go (ours is then the only one) without waiting on the
  // event, so that its set state stays.
  ASSERT_TRUE(WaitUntil([&] { return first->RefCount() == 1; }));
  first->Release();

  Gate gate;
  Job job;
  job.gate = &gate;
  Signal* second = Pool().Run(job.Delegate(), 0);
  ASSERT_EQ(second, first) << "the factory should hand the returned signal out first";
  EXPECT_EQ(pal::WaitForSingleObject(second->Event(), 0), pal::WAIT_TIMEOUT)
      << "a recycled signal still carried its last job's completion";
  gate.Open();
  EXPECT_TRUE(Finished(second));
  second->Release();
}

TEST_F(RunTest, FailedThreadCreationSettlesTheJobAndLeavesNoWorker) {
  for (int cls : {-1, 0, 1}) {
    SCOPED_TRACE(cls);
    std::atomic<int> destroyed{0};
    auto* keep = new Keep(&destroyed);
    ryCounter jobs;
    Job job;
    const int liveBefore = Live().Count();  // idle workers of the classes tried before
    pal::testing::FailNextCreateThreads(1);
    Signal* signal = Pool().Run(job.Delegate(), cls, keep, &jobs);
    ASSERT_NE(signal, nullptr);
    EXPECT_EQ(pal::WaitForSingleObject(signal->Event(), 0), pal::WAIT_OBJECT_0)
        << "the signal of a job that cannot run must be set";
    EXPECT_EQ(signal->Holder(), nullptr);
    EXPECT_EQ(jobs.Count(), 0);
    EXPECT_EQ(keep->RefCount(), 0) << "keep was not released";
    EXPECT_EQ(Live().Count(), liveBefore);
    EXPECT_EQ(Pool().Workers(cls), 0) << "a worker with no thread stayed listed";
    EXPECT_EQ(job.runs.load(), 0);
    signal->Release();

    // The pool goes on working.
    signal = Pool().Run(job.Delegate(), cls, keep, &jobs);
    ASSERT_TRUE(Finished(signal));
    signal->Release();
    EXPECT_EQ(job.runs.load(), 1);
    keep->Release();
    EXPECT_EQ(destroyed.load(), 1);
  }
}

TEST_F(RunTest, CancelGivesUpARunningJobAndCountsItsThreadOnce) {
  Gate gate;
  Job job;
  job.gate = &gate;
  std::atomic<int> destroyed{0};
  auto* keep = new Keep(&destroyed);
  ryCounter jobs;
  Signal* signal = Pool().Run(job.Delegate(), 0, keep, &jobs);
  ASSERT_TRUE(WaitUntil([&] { return job.started.load(); }));
  EXPECT_EQ(Live().Count(), 1);

  signal->Cancel();
  // The waiter is released and the job's counters settled while the job still runs.
  EXPECT_EQ(pal::WaitForSingleObject(signal->Event(), 0), pal::WAIT_OBJECT_0);
  EXPECT_EQ(jobs.Count(), 0);
  EXPECT_EQ(keep->RefCount(), 0);
  EXPECT_EQ(Live().Count(), 0) << "a given-up worker still counts as live";
  EXPECT_EQ(job.runs.load(), 0);

  // When the job returns the worker finds nothing left to settle and ends, without turning idle
  // again: it has lost its thread handle, so a job handed to it would get a second OS thread
  // while this one still runs, and run twice.
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return job.runs.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return ThreadGone(job.tid.load()) || Pool().IdleWorkers(0) > 0; }));
  EXPECT_EQ(Pool().IdleWorkers(0), 0) << "the given-up worker turned idle";
  Job next;
  Signal* nextSignal = Pool().Run(next.Delegate(), 0);
  ASSERT_TRUE(Finished(nextSignal));
  nextSignal->Release();
  EXPECT_NE(next.tid.load(), job.tid.load());

  // It also does not count itself down a second time.
  ASSERT_TRUE(WaitUntil([&] { return ThreadGone(job.tid.load()); }));
  EXPECT_EQ(next.runs.load(), 1);
  EXPECT_EQ(job.runs.load(), 1);
  EXPECT_EQ(Live().Count(), 1) << "only the next job's worker is live";
  EXPECT_EQ(jobs.Count(), 0);
  EXPECT_EQ(pal::WaitForSingleObject(signal->Event(), 0), pal::WAIT_TIMEOUT)
      << "the finished job set its signal again after it was given up";
  signal->Release();
  keep->Release();
  EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(RunTest, CancelAfterTheJobWasSignalledChangesNothing) {
  ryCounter jobs;
  Job job;
  Signal* signal = Pool().Run(job.Delegate(), 0, nullptr, &jobs);
  ASSERT_TRUE(Finished(signal));
  ASSERT_TRUE(WaitUntil([] { return Pool().IdleWorkers(0) == 1; }));
  signal->Cancel();
  EXPECT_EQ(pal::WaitForSingleObject(signal->Event(), 0), pal::WAIT_TIMEOUT);
  EXPECT_EQ(jobs.Count(), 0);
  EXPECT_EQ(Live().Count(), 1);
  EXPECT_EQ(Pool().IdleWorkers(0), 1) << "the idle worker was given up";
  signal->Release();
}

TEST_F(RunTest, CancelRacingAFinishingJobSettlesItExactlyOnce) {
  // The job returns at the moment Cancel gives its worker up. Whichever wins, the waiter is
  // released, keep and jobs are settled once, and every worker thread is counted down once.
  constexpr int kRounds = 150;
  std::atomic<int> destroyed{0};
  auto* keep = new Keep(&destroyed);
  ryCounter jobs;
  std::vector<pal::DWORD> tids;
  for (int round = 0; round < kRounds; ++round) {
    struct SpinJob {
      std::atomic<bool> go{false};
      std::atomic<pal::DWORD> tid{0};
      std::atomic<int> runs{0};
      void Run() {
        tid.store(pal::GetCurrentThreadId());
        while (!go.load()) std::this_thread::yield();
        runs.fetch_add(1);
      }
    } job;
    Signal* signal = Pool().Run(ryDelegate::Member<&SpinJob::Run>(&job), 0, keep, &jobs);
    ASSERT_TRUE(WaitUntil([&] { return job.tid.load() != 0; }));
    std::atomic<bool> start{false};
    std::thread finisher([&] {
      while (!start.load()) {
      }
      job.go.store(true);
    });
    start.store(true);
    signal->Cancel();
    finisher.join();
    ASSERT_TRUE(Finished(signal)) << "round " << round;
    ASSERT_TRUE(WaitUntil([&] { return job.runs.load() == 1; }));
    tids.push_back(job.tid.load());
    signal->Release();
  }
  ASSERT_TRUE(jobs.Wait(0, 10000));
  for (pal::DWORD tid : tids) ASSERT_TRUE(WaitUntil([tid] { return ThreadGone(tid); }));
  EXPECT_EQ(Live().Count(), 0);
  EXPECT_EQ(jobs.Count(), 0);
  EXPECT_TRUE(WaitUntil([&] { return keep->RefCount() == 0; }));
  keep->Release();
  EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
