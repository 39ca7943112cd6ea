// Draining a worker list at shutdown.
//
// Idle workers are woken (they find themselves still idle and end at once); running ones are
// given what is left of the shutdown's 8000 ms limit for their job (ryThreadPool::
// ShutdownTimeLeft), polled every 10 ms with the timer resolution raised; a worker whose job
// has not finished by then is given up with Close (its job's signal is set and
// its counters settled; its OS thread is left running) and the list is emptied. A list that is
// empty after the first pass costs no pause at all.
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
      const pal::DWORD result = pal::WaitForSingleObject(signal->Event(), kDrainPollMs);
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

  WakeAndRemoveEnded();
  pal::timeBeginPeriod(1);
  const pal::DWORD limit = ryThreadPool::ShutdownTimeLeft();
  const pal::DWORD start = pal::timeGetTime();
  for (;;) {
    WakeAndRemoveEnded();
    if (Size() <= 0) break;
    rySleep(kDrainPollMs);
    // Unsigned 32-bit difference: survives the wrap of the millisecond clock.
    if (pal::timeGetTime() - start >= limit) break;
  }
  GiveUpUnfinished();
  Clear();
  pal::timeEndPeriod(1);

  if (observer != nullptr) observer(class_, true);
}
