// The pool's shutdown with a job that never returns: one limit of 8000 ms covers the whole exit.
// It is spent waiting for the live threads; the normal list's drain then has nothing left to
// wait and gives the worker up at once. Its own binary, labelled "slow", so that it can be told
// apart; it runs in every suite all the same.
#include <gtest/gtest.h>

#include "shutdown_support.h"

namespace {

using shutdowntest::Report;
using shutdowntest::RunChild;

TEST(ShutdownSlow, JobThatNeverReturnsIsGivenUpAndItsWaitersReleased) {
  const Report r = RunChild("stuck");
  ASSERT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.Text("drain_order"), "012");
  EXPECT_EQ(r.At("job_end"), -1);

  // The live-thread wait spends the shutdown's 8000 ms; the normal list's drain then gives the
  // worker up at once, so the whole exit takes the one limit, not one limit per stage.
  const long long exitBegin = r.At("main_end");
  const long long drainBegin = r.At("drain0_begin");
  const long long drainEnd = r.At("drain0_end");
  EXPECT_GE(drainBegin - exitBegin, 7900) << "the live-thread wait did not last its bound";
  EXPECT_LT(drainEnd - drainBegin, 1000) << "the drain waited beyond the shutdown's limit";
  EXPECT_LT(r.At("drain1_end") - exitBegin, 9500) << "the exit took more than its one limit";

  // Giving up settles the job: keep released, jobs lowered, the signal set, so that the threads
  // waiting on them are released, all within the normal list's drain.
  for (const char* moment : {"keep_released", "jobs_done", "signal_set"}) {
    EXPECT_GE(r.At(moment), exitBegin + 7900) << moment;
    EXPECT_LE(r.At(moment), drainEnd + 1000) << moment;
  }
  // The waiter released the signal once the pool had gone, as a holder may (under ASan a freed
  // signal is reported and the child fails).
  EXPECT_GE(r.At("signal_released"), r.At("drain1_end"));
  // The given-up worker is not counted as live any more; the timer resolution is restored.
  EXPECT_EQ(r.At("live_after_drains"), 0);
  EXPECT_EQ(r.At("time_period_depth"), 0);
  // The other two lists had nothing to wait for.
  EXPECT_LT(r.At("drain-1_end") - r.At("drain-1_begin"), 100);
  EXPECT_LT(r.At("drain1_end") - r.At("drain1_begin"), 100);
}

}  // namespace
