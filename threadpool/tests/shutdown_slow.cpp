// The pool's shutdown with jobs that never return: one limit of 8000 ms covers the whole exit,
// however many jobs are stuck and in whichever classes. The limit is spent waiting for the live
// threads; the drains then have nothing left to wait and give every worker up at once. Each case
// takes the full limit, so the cases run side by side, each in a child process of its own. Its
// own binary, labelled "slow", so that it can be told apart; it runs in every suite all the same.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "shutdown_support.h"

namespace {

using shutdowntest::Child;
using shutdowntest::Report;

constexpr long long kLimitMs = 8000;
// What the exit may take beyond the limit: the give-up pass over up to 1000 workers in a
// list, the factories' checks, and a bounded wait that wakes a little late on a busy machine
// (a few milliseconds in all when idle). A drain that waits or sleeps even 10 ms per worker or
// per list once the limit is spent shows far above it with 100 stuck jobs.
constexpr long long kSlackMs = 500;
// What the end of the process may take beyond the limit: the above, and what comes after the
// pool has gone, which is not the pool's and grows with the threads left running. Under the
// sanitizers that is their leak scan and thread teardown: about 200 ms with 1000 threads under
// ThreadSanitizer on an idle machine, but 3 s with the cases side by side on two processors.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr long long kProcessSlackMs = 5000;
#else
constexpr long long kProcessSlackMs = 1000;
#endif

struct Case {
  const char* name;
  std::vector<std::string> args;  // the child's scenario and its parameters
  int stuckJobs;                  // jobs that never return, in all classes
  bool exitFromJob;               // a job calls exit instead of main returning
};

const Case kCases[] = {
    {"one stuck job", {"stuck", "1"}, 1, false},
    {"100 stuck jobs", {"stuck", "100"}, 100, false},
    {"1000 stuck jobs", {"stuck", "1000"}, 1000, false},
    {"100 stuck jobs in each class", {"stuck", "100", "every"}, 300, false},
    {"exit from a job with 100 stuck jobs", {"exit", "100"}, 100, true},
};

void ExpectExitWithinTheLimit(const Case& c, const Report& r) {
  SCOPED_TRACE(c.name);
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.exitStatus, 0);
  ASSERT_EQ(r.At("stuck_started"), c.stuckJobs);
  EXPECT_EQ(r.Text("drain_order"), "012");
  EXPECT_EQ(r.At("job_end"), -1) << "a job that never returns returned";

  const long long exitBegin = c.exitFromJob ? r.At("exit_called") : r.At("main_end");
  ASSERT_GE(exitBegin, 0);
  const long long poolGone = r.At("pool_gone");
  // The limit was waited for, and the whole exit took it once: not once per stage, per list or
  // per stuck worker.
  EXPECT_GE(poolGone - exitBegin, kLimitMs - 100) << "the shutdown did not wait its limit";
  EXPECT_LE(poolGone - exitBegin, kLimitMs + kSlackMs) << "the pool's exit overran its limit";
  EXPECT_LE(r.At("process_end") - exitBegin, kLimitMs + kProcessSlackMs)
      << "the process overran the limit";
  // The live-thread wait spends the limit; the drains, which come after it, then wait no more
  // and only give the workers up.
  EXPECT_GE(r.At("drain-1_begin") - exitBegin, kLimitMs - 100) << "the live-thread wait ended early";
  for (const char* list : {"drain-1", "drain0", "drain1"}) {
    EXPECT_LE(r.At(std::string(list) + "_end") - r.At(std::string(list) + "_begin"), kSlackMs)
        << list << " waited beyond the shutdown's limit";
  }

  // Giving up settles every job: keep released, jobs lowered, every signal set, so that the
  // threads waiting on them are released; none of it before the limit was spent.
  for (const char* moment : {"keep_released", "jobs_done", "signal_set"}) {
    EXPECT_GE(r.At(moment), exitBegin + kLimitMs - 100) << moment;
    EXPECT_LE(r.At(moment), poolGone + 1000) << moment;
  }
  // The waiter released the signals once the pool had gone, as a holder may (under ASan a freed
  // signal is reported and the child fails).
  EXPECT_GE(r.At("signal_released"), r.At("drain1_end"));
  // The given-up workers are not counted as live any more; the timer resolution is restored.
  EXPECT_EQ(r.At("live_after_drains"), 0);
  EXPECT_EQ(r.At("time_period_depth"), 0);
}

TEST(ShutdownSlow, StuckJobsAreGivenUpWithinTheOneLimitHoweverManyThereAre) {
  // ThreadSanitizer sleeps 1 s at a program's exit by default, to let its threads finish; that
  // pause is not the pool's, so the children run without it (any other build ignores this).
  const char* tsan = std::getenv("TSAN_OPTIONS");
  const std::string options = std::string(tsan != nullptr ? tsan : "") + ":atexit_sleep_ms=0";
  setenv("TSAN_OPTIONS", options.c_str(), 1);
  // All children run at once, and each is collected on a thread of its own, so that each one's
  // end is seen as it happens (process_end), not after the slower ones before it.
  std::vector<std::future<Report>> reports;
  for (const Case& c : kCases) {
    reports.push_back(std::async(std::launch::async, [&c] { return Child(c.args).Finish(); }));
  }
  for (std::size_t i = 0; i < reports.size(); ++i) ExpectExitWithinTheLimit(kCases[i], reports[i].get());
}

}  // namespace
