// The pool's shutdown at process exit, watched from outside (shutdown_child.cpp): how long it
// takes in each situation, that running jobs are waited for, and the order the lists drain in.
// The case of a job that never returns takes about 8 s (the shutdown's one limit) and lives in
// shutdown_slow.cpp.
#include <gtest/gtest.h>

#include <algorithm>

#include "shutdown_support.h"

namespace {

using shutdowntest::Report;
using shutdowntest::RunChild;

// Drained low, normal, high, each one after the one before has finished.
void ExpectDrainedInOrder(const Report& r) {
  EXPECT_EQ(r.Text("drain_order"), "012");
  EXPECT_LE(r.At("drain-1_end"), r.At("drain0_begin"));
  EXPECT_LE(r.At("drain0_end"), r.At("drain1_begin"));
  // After main returned, or after a job called exit.
  EXPECT_GE(r.At("drain-1_begin"), std::max(r.At("main_end"), r.At("exit_called")));
}

// Every raise of the timer resolution was undone, and no worker was left counted.
void ExpectBalanced(const Report& r) {
  EXPECT_EQ(r.At("time_period_depth"), 0);
  EXPECT_EQ(r.At("live_after_drains"), 0);
}

// Runs the child and checks what every clean exit shows: it ended within its limit with
// status 0, the lists drained low, normal, high, and nothing was left unbalanced.
Report RunCleanExit(const char* scenario, int limitMs = 60000) {
  Report r = RunChild(scenario, limitMs);
  EXPECT_FALSE(r.timedOut) << scenario << ": the exit did not end";
  EXPECT_EQ(r.exitStatus, 0) << scenario;
  ExpectDrainedInOrder(r);
  ExpectBalanced(r);
  return r;
}

TEST(Shutdown, PoolThatRanNothingMakesNoPause) {
  const Report r = RunCleanExit("nothing");
  // No wait blocks and no list sleeps: a single 10 ms drain poll, an idle wait or a bounded
  // 8000 ms wait would all show far above this.
  EXPECT_LT(r.Shutdown(), 200) << "the shutdown of an unused pool paused";
}

TEST(Shutdown, IdleWorkersEndAndAreRemovedWithoutBeingGivenUp) {
  const Report r = RunCleanExit("idle");
  // The workers are woken as the shutdown begins and end; the drains then find them ended.
  EXPECT_LT(r.Shutdown(), 4000);
  for (const char* list : {"drain-1", "drain0", "drain1"}) {
    EXPECT_LT(r.At(std::string(list) + "_end") - r.At(std::string(list) + "_begin"), 1000) << list;
  }
}

TEST(Shutdown, RunningJobIsWaitedForNotGivenUp) {
  const Report r = RunCleanExit("long");
  ASSERT_GE(r.At("job_end"), 0) << "the 2 s job did not finish";
  EXPECT_GE(r.At("job_end") - r.At("job_start"), 1900);
  // The worker settled the job after it returned: keep released and signal set afterwards.
  EXPECT_GE(r.At("keep_released"), r.At("job_end"));
  EXPECT_GE(r.At("signal_set"), r.At("job_end"));
  // Its waiter released the signal after the pool had gone.
  EXPECT_GE(r.At("signal_released"), r.At("drain1_end"));
  EXPECT_GE(r.At("drain-1_begin"), r.At("job_end")) << "the drains began while the job ran";
  // Waited for, well short of the 8000 ms after which a job is given up.
  EXPECT_LT(r.Shutdown(), 6500);
}

TEST(Shutdown, GivenUpWorkerWhoseJobReturnsAfterThePoolIsGoneLeavesCleanly) {
  // A worker given up while its job ran keeps its OS thread; the job may return at any time,
  // also after the pool has been torn down. The thread then finishes its loop on its worker
  // object, which must still be there (under ASan a freed one is reported and the child fails).
  const Report r = RunCleanExit("late");
  EXPECT_EQ(r.At("late_thread_gone"), 1);
  EXPECT_GE(r.At("job_end"), r.At("pool_gone"));
  EXPECT_LT(r.Shutdown(), 1000) << "a given-up worker held the shutdown";
}

TEST(Shutdown, IdleWorkersAreWokenAsTheShutdownBeginsSoExitIsPrompt) {
  // Nothing runs at exit: the idle workers must not hold the exit for their 1000 ms idle wait.
  const Report r = RunCleanExit("idle");
  EXPECT_LT(r.Shutdown(), 400) << "the shutdown waited for idle workers to time out";
}

TEST(Shutdown, SignalReleasedByAGivenUpJobAfterThePoolIsGoneIsSafe) {
  // A low-class job holds the signal of a high-class job it ran; it is given up, and releases
  // that signal only once the pool has been torn down (under ASan a freed signal is reported and
  // the child fails).
  const Report r = RunCleanExit("late-signal");
  EXPECT_EQ(r.At("late_thread_gone"), 1);
  EXPECT_GE(r.At("job_end"), r.At("pool_gone"));
}

TEST(Shutdown, ExitEndsPromptlyWhileOtherThreadsKeepCallingRun) {
  // Four threads of the program loop Run / wait 100 ms / release, and a job keeps running itself
  // again. From the moment the exit reaches the pool, Run hands out nothing, so both stop and
  // the shutdown has only the jobs already running to wait for.
  const Report r = RunCleanExit("runners", 40000);
  EXPECT_EQ(r.At("refused"), 4) << "each runner gets a null signal at exit";
  EXPECT_EQ(r.At("chain_refused"), 1) << "the self-running job ends with a refused Run";
  EXPECT_LT(r.Shutdown(), 2000);
}

TEST(Shutdown, RunAfterTheShutdownBeganRunsNothingAndHoldsNothing) {
  // A job the shutdown does not wait for calls Run in every class once the low list's drain is
  // over: each call returns null without holding keep or raising the jobs counter, and no
  // follow-up runs (before, the low-class one ran on a worker added to the destroyed list).
  const Report r = RunCleanExit("run-late");
  ASSERT_GE(r.At("run_late_done"), 0) << "the late job did not finish its Runs";
  EXPECT_EQ(r.At("run_late_null"), 3);
  EXPECT_EQ(r.At("run_late_keep_refs"), 0);
  EXPECT_EQ(r.At("run_late_jobs"), 0);
  EXPECT_EQ(r.At("follow_ups"), 0);
}

TEST(Shutdown, ExitCalledFromAJobDoesNotWaitForItsOwnThread) {
  // The exiting thread is a pool worker running the job that called exit: that job never
  // returns, and the shutdown on that thread must not wait for it (it took 16 s: 8 s on a live
  // count that included the thread itself, then 8 s in the drain for its own job).
  const Report r = RunCleanExit("exit", 40000);
  ASSERT_GE(r.At("exit_called"), 0);
  EXPECT_LT(r.At("pool_gone") - r.At("exit_called"), 1000);
}

}  // namespace
