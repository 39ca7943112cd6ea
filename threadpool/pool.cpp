// Draining a worker list at shutdown.
//
// Idle workers are woken (they find themselves still idle and end at once); running ones are
// given what is left of the shutdown's 8000 ms limit for their job (ryThreadPool::
// ShutdownTimeLeft), polled every 10 ms with the timer resolution raised; once the limit is
// spent, every worker whose job has not finished is given up with Close (its job's signal is
// set and its counters settled; its OS thread is left running) and the list is emptied. Nothing
// waits or sleeps once the limit is spent, so the give-up costs no time per list or per worker,
// however many jobs are stuck. A list that is empty after the first pass costs no pause at all.
#include "pal/event.h"
#include "pal/handle.h"
#include "pal/time.h"
#include "threadpool/sleep.h"
#include "threadpool/thread_pool.h"
#include "threadpool/worker.h"

namespace {

constexpr pal::DWORD kDrainPollMs = 10;

using Thread = ryThreadPool::Thread;
using Pool = ryThreadPool::Pool;

}  // namespace

void Pool::WakeAndRemoveEnded() {
  Walk([](Thread* worker) {
    worker->WakeIfIdle();
    worker->RemoveIfEnded();
    return false;
  });
}

void Pool::GiveUpUnfinished() {
  Walk([](Thread* worker) {
    worker->WakeIfIdle();
    if (worker->RemoveIfEnded()) return false;
    ThreadSignal* signal = worker->SignalRef();
    if (signal != nullptr && signal->Event() != nullptr) {
      // The limit is spent: look, do not wait (this runs under the list's lock, once per worker).
      const pal::DWORD result = pal::WaitForSingleObject(signal->Event(), 0);
      if (result == pal::WAIT_TIMEOUT) {
        worker->Close();
      } else if (result == pal::WAIT_OBJECT_0) {
        // The job finished just now. The set state of the auto-reset event belongs to whoever
        // waits on the signal: this poll took it, so put it back.
        pal::SetEvent(signal->Event());
      }
    }
    worker->RemoveIfEnded();
    ryReleaseAndClear(signal);
    return false;
  });
}

Pool::~Pool() {
  const DrainObserver observer = ryThreadPool::drainObserver_.load(std::memory_order_acquire);
  if (observer != nullptr) observer(class_, false);

  pal::timeBeginPeriod(1);
  for (;;) {
    WakeAndRemoveEnded();
    if (Size() <= 0) break;
    // The shutdown's one limit, read again after every poll: no sleep goes past it, and none
    // begins once it is spent.
    const pal::DWORD left = ryThreadPool::ShutdownTimeLeft();
    if (left == 0) break;
    rySleep(left < kDrainPollMs ? left : kDrainPollMs);
  }
  GiveUpUnfinished();
  Clear();
  pal::timeEndPeriod(1);

  if (observer != nullptr) observer(class_, true);
}
