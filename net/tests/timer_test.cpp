// The socket layer's timer: its notification runs on a worker loop at or after its deadline,
// never inside the call that started it (also when started inside a notification), a cancelled
// timer never runs, Close waits for a notification running on another loop and not for the one
// it is called in (a timer may be destroyed inside its own notification), and a timer keeps the
// layer started until it goes.
#include "net/timer.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "net/controller.h"
#include "net/tests/layer_fixture.h"

namespace rynet {
namespace {

using namespace std::chrono_literals;
using TimerTest = LayerTest;

std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Set on a thread while it is inside Start: a notification that finds it set ran inside it.
thread_local bool t_insideStart = false;

struct Probe {
  std::atomic<int> runs{0};
  std::atomic<int> firings{0};
  std::atomic<int> offLoop{0};       // ran on a thread that is not a worker loop
  std::atomic<int> insideStart{0};   // ran inside Start
  std::atomic<std::int64_t> firstAt{0};
  void OnTimer(pal::DWORD n) {
    if (!rySocketController::OnWorkerThread()) offLoop.fetch_add(1);
    if (t_insideStart) insideStart.fetch_add(1);
    std::int64_t none = 0;
    firstAt.compare_exchange_strong(none, NowNs());
    firings.fetch_add(static_cast<int>(n));
    runs.fetch_add(1);
  }
  ryHandler<pal::DWORD> Handler() { return ryHandler<pal::DWORD>::Member<&Probe::OnTimer>(this); }
};

bool StartMarked(ryTimer& timer, pal::DWORD delayMs, pal::DWORD periodMs = 0) {
  t_insideStart = true;
  const bool started = timer.Start(delayMs, periodMs);
  t_insideStart = false;
  return started;
}

TEST_F(TimerTest, FiresOnAWorkerLoopAtOrAfterItsDeadline) {
  Probe probe;
  ryTimer timer(probe.Handler());
  const std::int64_t deadline = NowNs() + 5'000'000;
  ASSERT_TRUE(StartMarked(timer, 5));
  ASSERT_TRUE(WaitFor([&] { return probe.runs.load() == 1; }));
  EXPECT_GE(probe.firstAt.load(), deadline);
  EXPECT_EQ(probe.firings.load(), 1);
  EXPECT_EQ(probe.offLoop.load(), 0);
  EXPECT_FALSE(timer.Cancel()) << "it has run";
}

TEST_F(TimerTest, ACancelledTimerNeverRuns) {
  Probe cancelled, later;
  ryTimer a(cancelled.Handler());
  ryTimer b(later.Handler());
  ASSERT_TRUE(a.Start(20));
  ASSERT_TRUE(b.Start(40));
  EXPECT_TRUE(a.Cancel());
  ASSERT_TRUE(WaitFor([&] { return later.runs.load() == 1; }));  // past a's deadline
  EXPECT_EQ(cancelled.runs.load(), 0);
}

// Started inside a notification, on a loop, with no delay: its notification still waits for
// the loops to take it, after the call has returned.
TEST_F(TimerTest, StartedInsideANotificationItRunsLater) {
  Probe inner;
  ryTimer second(inner.Handler());
  struct Outer {
    ryTimer* second;
    std::atomic<int> started{0};
    void OnTimer(pal::DWORD) {
      if (StartMarked(*second, 0)) started.fetch_add(1);
    }
  } outer{&second};
  ryTimer first(ryHandler<pal::DWORD>::Member<&Outer::OnTimer>(&outer));
  ASSERT_TRUE(first.Start(1));
  // Both: the second may run on another loop before the first has counted its start.
  ASSERT_TRUE(WaitFor([&] { return inner.runs.load() == 1 && outer.started.load() == 1; }));
  EXPECT_EQ(inner.insideStart.load(), 0) << "the notification ran inside the Start that armed it";
  EXPECT_EQ(inner.offLoop.load(), 0);
}

// A periodic timer runs until cancelled, then not again; a late notification is told how many
// deadlines it stands for.
TEST_F(TimerTest, PeriodicRunsUntilCancelled) {
  struct Slow {
    std::atomic<int> runs{0};
    std::atomic<int> firings{0};
    void OnTimer(pal::DWORD n) {
      firings.fetch_add(static_cast<int>(n));
      if (runs.fetch_add(1) == 0) std::this_thread::sleep_for(30ms);  // late for the next ones
    }
  } slow;
  ryTimer timer(ryHandler<pal::DWORD>::Member<&Slow::OnTimer>(&slow));
  ASSERT_TRUE(timer.Start(2, 2));
  ASSERT_TRUE(WaitFor([&] { return slow.runs.load() >= 5; }));
  EXPECT_TRUE(timer.Cancel());
  timer.Close();  // nothing runs from here on
  const int runs = slow.runs.load();
  EXPECT_GT(slow.firings.load(), runs) << "the deadlines passed during the slow run were not counted";
  std::this_thread::sleep_for(20ms);  // ten periods: a timer still armed would have run
  EXPECT_EQ(slow.runs.load(), runs);
  EXPECT_FALSE(timer.Start(1)) << "a closed timer started again";
}

// Close on another thread waits for the notification that runs; a timer destroyed inside its
// own notification does not wait for itself.
TEST_F(TimerTest, CloseWaitsForARunningNotificationButNotInsideIt) {
  struct Long {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    void OnTimer(pal::DWORD) {
      started = true;
      std::this_thread::sleep_for(50ms);
      finished = true;
    }
  } running;
  auto timer = std::make_unique<ryTimer>(ryHandler<pal::DWORD>::Member<&Long::OnTimer>(&running));
  ASSERT_TRUE(timer->Start(0));
  ASSERT_TRUE(WaitFor([&] { return running.started.load(); }));
  timer.reset();
  EXPECT_TRUE(running.finished.load()) << "Close returned while the notification ran";

  // (Only once Start has returned: no object may go while another thread is inside one of its
  // calls, so until then the periodic timer's notifications let it be.)
  struct SelfDestroying {
    std::unique_ptr<ryTimer> timer;
    std::atomic<bool> started{false};
    std::atomic<bool> gone{false};
    void OnTimer(pal::DWORD) {
      if (!started.load() || gone.load()) return;
      timer.reset();
      gone = true;
    }
  } self;
  self.timer = std::make_unique<ryTimer>(ryHandler<pal::DWORD>::Member<&SelfDestroying::OnTimer>(&self));
  ASSERT_TRUE(self.timer->Start(1, 1));
  self.started = true;
  EXPECT_TRUE(WaitFor([&] { return self.gone.load(); }));
}

// The layer stays started while a timer exists (the fixture checks that it stops afterwards).
TEST_F(TimerTest, ATimerKeepsTheLayerStarted) {
  {
    Probe probe;
    ryTimer timer(probe.Handler());
    EXPECT_FALSE(LayerDown());
    ASSERT_TRUE(timer.Start(1));
    ASSERT_TRUE(WaitFor([&] { return probe.runs.load() == 1; }));
  }
}

}  // namespace
}  // namespace rynet
