// Threads: the handle is signalled when the thread function returns, exit codes, handles closed
// early, injected creation failures, ids and priorities, affinity, Sleep.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <vector>

#include "pal/event.h"
#include "pal/thread.h"
#include "test_support.h"

namespace {

using pal::DWORD;
using pal::HANDLE;
using namespace std::chrono_literals;

// State shared between a test and the thread it starts on WaitAtGate. The event is manual-reset
// and begins unset, so once a test sets it, it stays set even if the thread has not reached its
// wait yet. A tid of 0 means the thread has not run so far. The thread touches the gate for the
// last time when it raises ran, so a gate may only go out of scope after that.
struct Gate {
  HANDLE release = pal::CreateEventA(nullptr, pal::TRUE, pal::FALSE, nullptr);
  std::atomic<int> ran{0};
  std::atomic<DWORD> tid{0};
  ~Gate() { pal::CloseHandle(release); }
};

// The id is published before the wait, so a test that sees a nonzero tid knows the thread exists
// and cannot end until release is set. The count rises only after the wait, which makes ran proof
// that the gate was passed. The return value is nonzero so that a default exit code cannot be
// mistaken for it.
DWORD WaitAtGate(void* p) {
  auto* gate = static_cast<Gate*>(p);
  gate->tid.store(static_cast<DWORD>(syscall(SYS_gettid)));
  pal::WaitForSingleObject(gate->release, pal::INFINITE);
  gate->ran.fetch_add(1);
  return 1234;
}

TEST(Thread, HandleIsSignalledWhenTheFunctionHasReturned) {
  Gate gate;
  DWORD id = 0;
  HANDLE t = pal::CreateThread(nullptr, 0, WaitAtGate, &gate, 0, &id);
  ASSERT_NE(t, nullptr);
  DWORD code = 0;
  // A zero timeout only polls. The gate is still shut, so the thread cannot have ended and the
  // timeout is certain however the threads are scheduled.
  EXPECT_EQ(pal::WaitForSingleObject(t, 0), pal::WAIT_TIMEOUT);
  EXPECT_FALSE(pal::GetExitCodeThread(t, &code));  // still running
  pal::SetEvent(gate.release);
  ASSERT_EQ(pal::WaitForSingleObject(t, 20'000), pal::WAIT_OBJECT_0);
  EXPECT_EQ(gate.ran.load(), 1);
  ASSERT_TRUE(pal::GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 1234u);
  EXPECT_EQ(pal::WaitForSingleObject(t, 0), pal::WAIT_OBJECT_0);  // stays signalled
  // The id handed back is the kernel thread id of the new thread.
  EXPECT_EQ(id, gate.tid.load());
  EXPECT_TRUE(pal::CloseHandle(t));
}

TEST(Thread, ClosingTheHandleEarlyDoesNotStopTheThread) {
  Gate gate;
  HANDLE t = pal::CreateThread(nullptr, 0, WaitAtGate, &gate, 0, nullptr);
  ASSERT_NE(t, nullptr);
  // The thread is still held at the gate here, so the handle goes while its thread is alive. With
  // no handle left to wait on, the test polls ran instead, which also keeps the gate in scope
  // until the thread is done with it.
  EXPECT_TRUE(pal::CloseHandle(t));
  pal::SetEvent(gate.release);
  EXPECT_TRUE(pal_test::WaitUntil([&] { return gate.ran.load() == 1; }));
}

// Expects a pointer to an atomic counter that outlives the thread, since some callers close the
// handle without waiting.
DWORD CountUp(void* p) {
  static_cast<std::atomic<int>*>(p)->fetch_add(1);
  return 0;
}

// Many short threads whose handles are closed at once, racing with their own end: every one
// runs, and the objects go (ASan shows a leak or a use after free otherwise).
TEST(Thread, ManyThreadsWithHandlesClosedAtOnceAllRun) {
  std::atomic<int> count{0};
  constexpr int kThreads = 200;
  for (int i = 0; i < kThreads; ++i) {
    HANDLE t = pal::CreateThread(nullptr, 0, CountUp, &count, 0, nullptr);
    ASSERT_NE(t, nullptr);
    // Even rounds close the handle while the thread may be running or not even started; odd rounds
    // close it after the thread has ended. Both orders of release are thus taken 100 times each.
    if (i % 2 == 0) {
      pal::CloseHandle(t);
    } else {
      EXPECT_EQ(pal::WaitForSingleObject(t, 20'000), pal::WAIT_OBJECT_0);
      pal::CloseHandle(t);
    }
  }
  // The threads of the even rounds were never waited for, so the count may still be short when the
  // loop ends.
  EXPECT_TRUE(pal_test::WaitUntil([&] { return count.load() == kThreads; }));
}

TEST(Thread, InjectedFailuresMakeTheNextCreatesFail) {
  std::atomic<int> count{0};
  pal::testing::FailNextCreateThreads(2);
  for (int i = 0; i < 2; ++i) {
    // Cleared in each round, so that the error left by the first failure cannot pass for that of
    // the second.
    pal::SetLastError(0);
    EXPECT_EQ(pal::CreateThread(nullptr, 0, CountUp, &count, 0, nullptr), nullptr);
    EXPECT_EQ(pal::GetLastError(), pal::ERROR_NOT_ENOUGH_MEMORY);
  }
  HANDLE t = pal::CreateThread(nullptr, 0, CountUp, &count, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(pal::WaitForSingleObject(t, 20'000), pal::WAIT_OBJECT_0);
  pal::CloseHandle(t);
  // One, not three: the two failed creates must not have run the function, and the third shows
  // that the injection wears off after the number asked for.
  EXPECT_EQ(count.load(), 1);
}

TEST(Thread, UnsupportedCreateArgumentsFail) {
  std::atomic<int> count{0};
  EXPECT_EQ(pal::CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  // A suspended start is refused outright, not quietly turned into a normal one; the unchanged
  // count below checks that CountUp did not run.
  EXPECT_EQ(pal::CreateThread(nullptr, 0, CountUp, &count, pal::CREATE_SUSPENDED, nullptr), nullptr);
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(count.load(), 0);
}

// Writes both ends of the array and returns 1 + 2 = 3 through p. The array is volatile so that the
// writes and reads really happen; on a stack much smaller than the array, the far end would lie
// outside it and the access would fault.
DWORD DeepStack(void* p) {
  // 3 MB on the stack: more than a small requested size, within the default stack.
  volatile char buffer[3 << 20];
  buffer[0] = 1;
  buffer[sizeof(buffer) - 1] = 2;
  *static_cast<int*>(p) = buffer[0] + buffer[sizeof(buffer) - 1];
  return 0;
}

TEST(Thread, ASmallStackSizeKeepsTheDefaultStack) {
  int result = 0;
  // The 65,536 bytes asked for are a 48th of the 3,145,728 that DeepStack uses, so the thread can
  // finish only if the request does not shrink its stack.
  HANDLE t = pal::CreateThread(nullptr, 64 * 1024, DeepStack, &result, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(pal::WaitForSingleObject(t, 20'000), pal::WAIT_OBJECT_0);
  pal::CloseHandle(t);
  EXPECT_EQ(result, 3);
}

TEST(Thread, IdsAreTheKernelsAndPseudoHandlesStandForTheCaller) {
  EXPECT_EQ(pal::GetCurrentThreadId(), static_cast<DWORD>(syscall(SYS_gettid)));
  EXPECT_EQ(pal::GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  DWORD inThread = 0;
  std::thread other([&] { inThread = pal::GetCurrentThreadId(); });
  other.join();
  EXPECT_NE(inThread, pal::GetCurrentThreadId());
  // The pseudo handle owns nothing, so there is nothing to close, and it gives no exit code
  // either.
  EXPECT_FALSE(pal::CloseHandle(pal::GetCurrentThread()));
  DWORD code = 0;
  EXPECT_FALSE(pal::GetExitCodeThread(pal::GetCurrentThread(), &code));
}

// The results are plain fields written by the new thread; they may be read only after a wait on
// its handle has succeeded.
struct PriorityProbe {
  HANDLE go = pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, nullptr);
  int niceBefore = 0;
  int niceAfter = 0;
  pal::BOOL setResult = pal::FALSE;
  int reported = 0;
  ~PriorityProbe() { pal::CloseHandle(go); }
};

// Must run on the thread being measured, since it acts on the caller. Linux keeps a nice value per
// thread, and getpriority accepts a thread id, so the two readings show the effect on this thread
// alone.
DWORD LowerSelf(void* p) {
  auto* probe = static_cast<PriorityProbe*>(p);
  probe->niceBefore = getpriority(PRIO_PROCESS, static_cast<id_t>(pal::GetCurrentThreadId()));
  probe->setResult = pal::SetThreadPriority(pal::GetCurrentThread(), pal::THREAD_PRIORITY_BELOW_NORMAL);
  probe->niceAfter = getpriority(PRIO_PROCESS, static_cast<id_t>(pal::GetCurrentThreadId()));
  probe->reported = pal::GetThreadPriority(pal::GetCurrentThread());
  return 0;
}

TEST(Thread, BelowNormalIsOneNiceStepDownForThatThreadOnly) {
  const int mainNice = getpriority(PRIO_PROCESS, static_cast<id_t>(pal::GetCurrentThreadId()));
  PriorityProbe probe;
  HANDLE t = pal::CreateThread(nullptr, 0, LowerSelf, &probe, 0, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(pal::WaitForSingleObject(t, 20'000), pal::WAIT_OBJECT_0);
  EXPECT_TRUE(probe.setResult);
  // Compared with the thread's own starting value because the test process may itself run at a
  // nonzero nice: 0 becomes 1, 5 becomes 6.
  EXPECT_EQ(probe.niceAfter, probe.niceBefore + 1);
  EXPECT_EQ(probe.reported, pal::THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(pal::GetThreadPriority(t), pal::THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(pal::GetCurrentThreadId())), mainNice);
  EXPECT_EQ(pal::GetThreadPriority(pal::GetCurrentThread()), pal::THREAD_PRIORITY_NORMAL);
  pal::CloseHandle(t);
}

TEST(Thread, PriorityThroughTheHandleOfAnotherThread) {
  Gate gate;
  HANDLE t = pal::CreateThread(nullptr, 0, WaitAtGate, &gate, 0, nullptr);
  ASSERT_NE(t, nullptr);
  // Until the thread has stored its id, tid is 0, and getpriority takes 0 to mean the caller; the
  // readings below would then be of the wrong thread.
  ASSERT_TRUE(pal_test::WaitUntil([&] { return gate.tid.load() != 0; }));
  const int before = getpriority(PRIO_PROCESS, gate.tid.load());
  EXPECT_TRUE(pal::SetThreadPriority(t, pal::THREAD_PRIORITY_LOWEST));
  EXPECT_EQ(getpriority(PRIO_PROCESS, gate.tid.load()), before + 2);
  EXPECT_EQ(pal::GetThreadPriority(t), pal::THREAD_PRIORITY_LOWEST);
  EXPECT_FALSE(pal::SetThreadPriority(t, 15));  // not a priority this layer knows
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_PARAMETER);
  // The refused value must leave the earlier priority in place.
  EXPECT_EQ(pal::GetThreadPriority(t), pal::THREAD_PRIORITY_LOWEST);
  pal::SetEvent(gate.release);
  EXPECT_EQ(pal::WaitForSingleObject(t, 20'000), pal::WAIT_OBJECT_0);
  // After the end the value is only recorded; the thread id may belong to someone else now.
  EXPECT_TRUE(pal::SetThreadPriority(t, pal::THREAD_PRIORITY_NORMAL));
  EXPECT_EQ(pal::GetThreadPriority(t), pal::THREAD_PRIORITY_NORMAL);
  pal::CloseHandle(t);
  EXPECT_EQ(pal::GetThreadPriority(nullptr), pal::THREAD_PRIORITY_ERROR_RETURN);
}

TEST(Thread, AffinityMasksComeFromTheSchedulerAndTheOnlineProcessors) {
  pal::DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(pal::GetProcessAffinityMask(pal::GetCurrentProcess(), &process, &system));
  EXPECT_NE(process, 0u);
  // No bit may be set in the process mask that is missing from the system mask.
  EXPECT_EQ(process & ~system, 0u) << "the process mask is part of the system mask";
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // A mask has room for 64 processors, so the expected count stops there: 8 online give 8 bits, 96
  // give 64.
  EXPECT_EQ(std::popcount(system), online < 64 ? online : 64);
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(std::popcount(process), CPU_COUNT(&set) < 64 ? CPU_COUNT(&set) : 64);
  EXPECT_FALSE(pal::GetProcessAffinityMask(nullptr, &process, &system));
  EXPECT_FALSE(pal::GetProcessAffinityMask(pal::GetCurrentProcess(), nullptr, &system));
}

TEST(Thread, SleepSleepsAtLeastAsLongAsAsked) {
  const auto start = std::chrono::steady_clock::now();
  pal::Sleep(30);
  const auto slept = std::chrono::steady_clock::now() - start;
  EXPECT_GE(slept, 30ms);
  // Deliberately loose, so that a busy machine does not fail the test; only the lower bound is
  // exact.
  EXPECT_LT(slept, 10s);
  pal::Sleep(0);  // yields, returns
}

}  // namespace
