// A program whose exit runs the thread pool's shutdown in a chosen situation. The pool is a
// process global, so its shutdown can only be watched from the outside: the tests start this
// program and read what it reports.
//
//   shutdown_child nothing   no job ever runs
//   shutdown_child idle      one finished job per class; the workers wait idle at exit
//   shutdown_child long      a 2 s job is running at exit
//   shutdown_child stuck [N [every]]  N jobs (1 if not given) that never return are running
//                            at exit, in the normal class, or with "every" N in each class
//   shutdown_child late      a job given up with Cancel before exit returns after the pool is
//                            gone; its worker thread must still leave cleanly
//   shutdown_child late-signal  as late, and the returning job then releases the signal of a
//                            high-class job it ran before exit, as every holder must
//   shutdown_child runners   four threads of the program keep calling Run (wait 100 ms on
//                            each signal, release it) and a job keeps running itself again
//   shutdown_child run-late  a job given up before exit calls Run in every class (with keep
//                            and jobs) once the low list's drain has finished
//   shutdown_child exit [N]  a pool job calls exit(0) while main waits for ever, and N jobs
//                            (none if not given) that never return are running in the normal
//                            class
//
// At the very end (after the pool and the live-thread count are gone) it prints "key value"
// lines: times in milliseconds since main began (-1: never happened), the order in which the
// worker lists were drained, counts, and the clock's reading as main began (timeGetTime), so
// that the parent can place the end of the process on the same time line.
//
// The jobs that never return (stuck, and exit with N) share one keep object and one jobs
// counter, and one thread watches all their signals: keep_released, jobs_done and signal_set
// mark the moment the last of them was settled.
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/startup_order.h"
#include "pal/event.h"
#include "pal/handle.h"
#include "pal/thread.h"
#include "pal/time.h"
#include "threadpool/thread_pool.h"

namespace {

std::atomic<pal::DWORD> g_start{0};

long long Now() { return static_cast<long long>(pal::timeGetTime() - g_start.load()); }

struct Moment {
  std::atomic<long long> at{-1};
  void Mark() { at.store(Now()); }
  bool Seen() const { return at.load() >= 0; }
};

Moment g_mainEnd, g_exitCalled, g_jobStart, g_jobEnd, g_keepReleased, g_signalSet, g_jobsDone;
Moment g_signalReleased, g_runLateDone;
Moment g_drainBegin[3], g_drainEnd[3];
std::atomic<int> g_drainOrder[3] = {{9}, {9}, {9}};
std::atomic<int> g_drains{0};
std::atomic<int> g_liveAfterDrains{-100};

// The scenario's jobs that never return: how many started, and whether the report waits for
// all of them to be settled and their signals released.
std::atomic<int> g_stuckStarted{0};
bool g_awaitStuck = false;

// The late scenario's job: held behind a gate that the report opens once the pool is gone.
pal::HANDLE g_lateGate = nullptr;
std::atomic<pal::DWORD> g_lateTid{0};
// late-signal: the signal of a finished high-class job that the late job holds until it returns.
ryThreadPool::ThreadSignal* g_lateHeld = nullptr;

// runners: Runs that came back null (refused), Runs that ran, and the self-running job's links.
std::atomic<int> g_refused{0};
std::atomic<int> g_runs{0};
std::atomic<int> g_chainLinks{0};
std::atomic<int> g_chainRefused{0};

// run-late: what the Runs after the low list's drain gave back.
pal::HANDLE g_lowDrainedGate = nullptr;
std::atomic<int> g_runLateNull{-1};      // how many of the three Runs returned null
std::atomic<int> g_runLateKeepRefs{-1};  // references held on keep beyond the job's own
std::atomic<int> g_runLateJobs{-100};    // the jobs counter after the Runs
std::atomic<int> g_followUps{0};         // follow-up jobs that ran

bool ThreadGone(pal::DWORD tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u", static_cast<unsigned>(tid));
  return access(path, F_OK) != 0;
}

void Print(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) (void)!write(1, line, static_cast<size_t>(n));
}

// Built before every framework global, so destroyed after all of them: it reports what the
// pool's shutdown did. Threads released by the shutdown record their moments a little later
// than the release itself, so it waits (bounded) for the ones the scenario expects.
struct Report {
  const char* scenario = "";
  ~Report() {
    const long long poolGone = Now();
    const bool waits = g_awaitStuck || std::strcmp(scenario, "long") == 0;
    for (int i = 0;
         waits && i < 3000 && !(g_signalSet.Seen() && g_keepReleased.Seen() && g_signalReleased.Seen());
         ++i) {
      pal::Sleep(1);
    }
    for (int i = 0; g_awaitStuck && i < 3000 && !g_jobsDone.Seen(); ++i) pal::Sleep(1);
    for (int i = 0; std::strcmp(scenario, "run-late") == 0 && i < 3000 && !g_runLateDone.Seen();
         ++i) {
      pal::Sleep(1);
    }
    // A runner may be in its 100 ms wait on a signal as the pool goes; its next Run is refused.
    for (int i = 0; std::strcmp(scenario, "runners") == 0 && i < 3000 && g_refused.load() < 4; ++i) {
      pal::Sleep(1);
    }
    int lateThreadGone = -1;
    if (std::strcmp(scenario, "late") == 0 || std::strcmp(scenario, "late-signal") == 0) {
      // The given-up job returns now, with every pool object already destroyed; its worker
      // thread then finishes its loop. Waited for on the thread itself, not on pool state.
      pal::SetEvent(g_lateGate);
      const pal::DWORD tid = g_lateTid.load();
      for (int i = 0; i < 10000 && !ThreadGone(tid); ++i) pal::Sleep(1);
      lateThreadGone = ThreadGone(tid) ? 1 : 0;
    }
    Print("pool_gone %lld\n", poolGone);
    Print("late_thread_gone %d\n", lateThreadGone);
    Print("main_end %lld\n", g_mainEnd.at.load());
    Print("exit_called %lld\n", g_exitCalled.at.load());
    Print("refused %d\n", g_refused.load());
    Print("runs %d\n", g_runs.load());
    Print("chain_links %d\n", g_chainLinks.load());
    Print("chain_refused %d\n", g_chainRefused.load());
    Print("run_late_null %d\n", g_runLateNull.load());
    Print("run_late_keep_refs %d\n", g_runLateKeepRefs.load());
    Print("run_late_jobs %d\n", g_runLateJobs.load());
    Print("run_late_done %lld\n", g_runLateDone.at.load());
    Print("follow_ups %d\n", g_followUps.load());
    Print("job_start %lld\n", g_jobStart.at.load());
    Print("job_end %lld\n", g_jobEnd.at.load());
    Print("keep_released %lld\n", g_keepReleased.at.load());
    Print("signal_set %lld\n", g_signalSet.at.load());
    Print("signal_released %lld\n", g_signalReleased.at.load());
    Print("jobs_done %lld\n", g_jobsDone.at.load());
    for (int c = 0; c < 3; ++c) {
      Print("drain%d_begin %lld\n", c - 1, g_drainBegin[c].at.load());
      Print("drain%d_end %lld\n", c - 1, g_drainEnd[c].at.load());
    }
    Print("drain_order %d%d%d\n", g_drainOrder[0].load(), g_drainOrder[1].load(),
          g_drainOrder[2].load());
    Print("live_after_drains %d\n", g_liveAfterDrains.load());
    Print("time_period_depth %d\n", static_cast<int>(pal::TimePeriodDepth()));
    Print("stuck_started %d\n", g_stuckStarted.load());
    Print("clock_at_start %u\n", static_cast<unsigned>(g_start.load()));
  }
};
Report g_report __attribute__((init_priority(RY_STARTUP_PRIORITY_BASE)));

// The jobs counter of the stuck jobs: like the report, it outlives the pool, whose shutdown
// lowers it when it gives the job up.
ryCounter g_jobs __attribute__((init_priority(RY_STARTUP_PRIORITY_BASE)));
// The jobs counter that run-late hands to its Runs after the pool began to go.
ryCounter g_lateJobs __attribute__((init_priority(RY_STARTUP_PRIORITY_BASE)));

void OnDrain(std::int32_t priorityClass, bool finished) {
  const int index = priorityClass + 1;
  if (!finished) {
    g_drainBegin[index].Mark();
    const int position = g_drains.fetch_add(1);
    // Stored as class + 1 (0 low, 1 normal, 2 high) so that the order prints as digits.
    if (position < 3) g_drainOrder[position].store(index);
    return;
  }
  g_drainEnd[index].Mark();
  if (priorityClass == -1 && g_lowDrainedGate != nullptr) {
    // run-late: the low list is gone, the pool object is still there. Hold the shutdown here
    // (bounded) until the late job has made its Runs, so that they come at this point.
    pal::SetEvent(g_lowDrainedGate);
    for (int i = 0; i < 5000 && !g_runLateDone.Seen(); ++i) pal::Sleep(1);
  }
  if (priorityClass == 1) g_liveAfterDrains.store(ryThreadPool::LiveThreads().Count());
}

class Keep : public ryObject {
 public:
  ~Keep() override { g_keepReleased.Mark(); }
};

void EmptyJob() {}

void LateJob() {
  g_lateTid.store(pal::GetCurrentThreadId());
  g_jobStart.Mark();
  pal::WaitForSingleObject(g_lateGate, pal::INFINITE);
  g_jobEnd.Mark();
  // The pool has gone; a signal held this long is still the holder's to release.
  ryReleaseAndClear(g_lateHeld);
}

// late-signal: runs a high-class job and keeps its signal (a job waiting for a child job).
void LateSignalJob() {
  ryThreadPool::ThreadSignal* child = ryThreadPool::Instance()->Run(ryDelegate::Function(&EmptyJob), 1);
  if (child != nullptr && pal::WaitForSingleObject(child->Event(), 10000) == pal::WAIT_OBJECT_0) {
    g_lateHeld = child;
  } else if (child != nullptr) {
    child->Release();
  }
  LateJob();
}

// runners: a job that runs itself again for as long as the pool takes it. Each link looks the
// pool up again: once the pool has gone there is none.
void ChainJob() {
  g_chainLinks.fetch_add(1);
  pal::Sleep(1);
  ryThreadPool* pool = ryThreadPool::Instance();
  ryThreadPool::ThreadSignal* next = pool != nullptr ? pool->Run(ryDelegate::Function(&ChainJob)) : nullptr;
  if (next == nullptr) {
    g_chainRefused.fetch_add(1);
    return;
  }
  next->Release();
}

// runners: what a thread of the program does that has not stopped calling Run at exit.
void Runner() {
  for (;;) {
    ryThreadPool* pool = ryThreadPool::Instance();
    ryThreadPool::ThreadSignal* s = pool != nullptr ? pool->Run(ryDelegate::Function(&EmptyJob)) : nullptr;
    if (s == nullptr) {
      g_refused.fetch_add(1);
      return;
    }
    g_runs.fetch_add(1);
    pal::WaitForSingleObject(s->Event(), 100);
    s->Release();
  }
}

void FollowUp() { g_followUps.fetch_add(1); }

// run-late: given up before exit, it waits for the low list's drain to finish and then asks the
// (still existing, half torn down) pool for follow-up jobs, as a job finishing at exit might.
ryThreadPool* g_poolForRunLate = nullptr;
ryCounter* g_runLateCounter = nullptr;
void RunLateJob() {
  g_jobStart.Mark();
  pal::WaitForSingleObject(g_lowDrainedGate, pal::INFINITE);
  auto* keep = new ryObject;
  int nulls = 0;
  for (int c = -1; c <= 1; ++c) {
    ryThreadPool::ThreadSignal* s =
        g_poolForRunLate->Run(ryDelegate::Function(&FollowUp), c, keep, g_runLateCounter);
    if (s == nullptr) {
      ++nulls;
    } else {
      s->Release();
    }
  }
  g_runLateNull.store(nulls);
  g_runLateKeepRefs.store(keep->RefCount());
  g_runLateJobs.store(g_runLateCounter->Count());
  keep->Release();
  g_runLateDone.Mark();
}

void ExitJob() {
  g_exitCalled.Mark();
  std::exit(0);
}

void TwoSecondJob() {
  g_jobStart.Mark();
  pal::Sleep(2000);  // the job's length is what the scenario is about
  g_jobEnd.Mark();
}

pal::HANDLE g_never = nullptr;  // an event nobody sets
void StuckJob() {
  g_jobStart.Mark();
  g_stuckStarted.fetch_add(1);
  pal::WaitForSingleObject(g_never, pal::INFINITE);
  g_jobEnd.Mark();
}

bool WaitFor(const Moment& moment) {
  for (int i = 0; i < 10000 && !moment.Seen(); ++i) pal::Sleep(1);
  return moment.Seen();
}

// Watches jobs' signals from a thread of its own, as a caller waiting for the jobs would: it
// waits on each without a limit and then, as every holder must, releases its references. It
// does so only once the pool has gone (a holder with more to do after the wake-up), which is the
// latest a release can come.
void WatchSignals(std::vector<ryThreadPool::ThreadSignal*> signals) {
  std::thread([signals = std::move(signals)] {
    bool allSet = true;
    for (ryThreadPool::ThreadSignal* signal : signals) {
      allSet = pal::WaitForSingleObject(signal->Event(), pal::INFINITE) == pal::WAIT_OBJECT_0 && allSet;
    }
    if (allSet) g_signalSet.Mark();
    for (int i = 0; i < 30000 && ryThreadPool::Instance() != nullptr; ++i) pal::Sleep(1);
    for (ryThreadPool::ThreadSignal* signal : signals) signal->Release();
    g_signalReleased.Mark();
  }).detach();
}

// stuck and exit: starts `count` jobs that never return in each of `classes`, all with one keep
// object and the jobs counter g_jobs, and waits until every one has begun. False when one could
// not be run or did not begin.
bool StartStuckJobs(ryThreadPool& pool, int count, const std::vector<std::int32_t>& classes) {
  g_awaitStuck = true;
  auto* keep = new Keep;
  std::vector<ryThreadPool::ThreadSignal*> signals;
  for (std::int32_t c : classes) {
    for (int i = 0; i < count; ++i) {
      ryThreadPool::ThreadSignal* s = pool.Run(ryDelegate::Function(&StuckJob), c, keep, &g_jobs);
      if (s == nullptr) return false;
      signals.push_back(s);
    }
  }
  keep->Release();  // the workers hold their own references until their jobs are given up
  WatchSignals(std::move(signals));
  std::thread([] {
    if (g_jobs.Wait(0, pal::INFINITE)) g_jobsDone.Mark();
  }).detach();
  const int all = count * static_cast<int>(classes.size());
  for (int i = 0; i < 30000 && g_stuckStarted.load() < all; ++i) pal::Sleep(1);
  return g_stuckStarted.load() == all;
}

}  // namespace

int main(int argc, char** argv) {
  g_start.store(pal::timeGetTime());
  const char* scenario = argc > 1 ? argv[1] : "nothing";
  g_report.scenario = scenario;
  ryThreadPool& pool = *ryThreadPool::Instance();

  if (std::strcmp(scenario, "idle") == 0) {
    for (int c = -1; c <= 1; ++c) {
      ryThreadPool::ThreadSignal* s = pool.Run(ryDelegate::Function(&EmptyJob), c);
      pal::WaitForSingleObject(s->Event(), 10000);
      s->Release();
    }
    for (int c = -1; c <= 1; ++c) {
      for (int i = 0; i < 10000 && pool.IdleWorkers(c) < 1; ++i) pal::Sleep(1);
    }
  } else if (std::strcmp(scenario, "long") == 0) {
    auto* keep = new Keep;
    ryThreadPool::ThreadSignal* s = pool.Run(ryDelegate::Function(&TwoSecondJob), 0, keep, &g_jobs);
    keep->Release();  // the worker holds its own reference until the job is done
    WatchSignals({s});
    if (!WaitFor(g_jobStart)) return 2;
  } else if (std::strcmp(scenario, "stuck") == 0) {
    g_never = pal::CreateEventA(nullptr, pal::TRUE, pal::FALSE, nullptr);
    const int count = argc > 2 ? std::atoi(argv[2]) : 1;
    const bool every = argc > 3 && std::strcmp(argv[3], "every") == 0;
    if (!StartStuckJobs(pool, count, every ? std::vector<std::int32_t>{-1, 0, 1}
                                           : std::vector<std::int32_t>{0})) {
      return 2;
    }
  } else if (std::strcmp(scenario, "late") == 0 || std::strcmp(scenario, "late-signal") == 0) {
    g_lateGate = pal::CreateEventA(nullptr, pal::TRUE, pal::FALSE, nullptr);
    // late-signal's job is a low-class one waiting on a high-class child, as in a job tree.
    const bool holds = scenario[4] == '-';
    ryThreadPool::ThreadSignal* s =
        pool.Run(ryDelegate::Function(holds ? &LateSignalJob : &LateJob), holds ? -1 : 0);
    if (!WaitFor(g_jobStart)) return 2;
    s->Cancel();  // the worker is given up; its OS thread goes on running the job
    s->Release();
  } else if (std::strcmp(scenario, "runners") == 0) {
    for (int i = 0; i < 4; ++i) std::thread(&Runner).detach();
    ryThreadPool::ThreadSignal* s = pool.Run(ryDelegate::Function(&ChainJob));
    if (s != nullptr) s->Release();
    for (int i = 0; i < 10000 && (g_runs.load() < 8 || g_chainLinks.load() < 8); ++i) pal::Sleep(1);
    if (g_runs.load() < 8 || g_chainLinks.load() < 8) return 2;
  } else if (std::strcmp(scenario, "run-late") == 0) {
    g_lowDrainedGate = pal::CreateEventA(nullptr, pal::TRUE, pal::FALSE, nullptr);
    g_poolForRunLate = &pool;
    g_runLateCounter = &g_lateJobs;
    ryThreadPool::ThreadSignal* s = pool.Run(ryDelegate::Function(&RunLateJob), 0);
    if (!WaitFor(g_jobStart)) return 2;
    s->Cancel();  // given up: the shutdown does not wait for it
    s->Release();
  } else if (std::strcmp(scenario, "exit") == 0) {
    g_never = pal::CreateEventA(nullptr, pal::TRUE, pal::FALSE, nullptr);
    const int stuck = argc > 2 ? std::atoi(argv[2]) : 0;
    if (stuck > 0 && !StartStuckJobs(pool, stuck, {0})) return 2;
    ryThreadPool::SetDrainObserver(&OnDrain);
    ryThreadPool::ThreadSignal* s = pool.Run(ryDelegate::Function(&ExitJob), 0);
    if (s != nullptr) s->Release();
    pal::WaitForSingleObject(g_never, pal::INFINITE);  // the job's exit ends the process
    return 4;
  } else if (std::strcmp(scenario, "nothing") != 0) {
    return 3;
  }

  ryThreadPool::SetDrainObserver(&OnDrain);
  g_mainEnd.Mark();
  return 0;
}
