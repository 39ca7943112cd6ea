// The pool object: the run operation, construction and shutdown, and the process globals of the
// thread pool (the live-thread count and the pool itself).
#include "threadpool/thread_pool.h"
#include "threadpool/worker.h"

#include <thread>

#include "core/startup_order.h"
#include "pal/event.h"
#include "pal/handle.h"
#include "pal/time.h"

namespace {

static_assert(sizeof(std::atomic<std::uint8_t>) == 1, "the stop flags are one byte each");

// Built in the framework's fixed start-up order (core/startup_order.h): the count before the
// pool, so that it is torn down after the pool has waited on it.
ryCounter liveThreads RY_STARTUP(RY_STEP_LIVE_THREADS);
ryThreadPool threadPool RY_STARTUP(RY_STEP_THREAD_POOL);

}  // namespace

// A program that links the pool but never calls into this file would otherwise leave it out of
// the link, and with it the pool; ry_threadpool's link options name this symbol as undefined so
// that the file is always linked (threadpool/CMakeLists.txt).
extern "C" {
extern const int ry_threadpool_link_anchor;
const int ry_threadpool_link_anchor = 1;
}

ryCounter& ryThreadPool::LiveThreads() noexcept { return liveThreads; }

ryThreadPool::SignalSlot::~SignalSlot() { ryReleaseAndClear(signal); }

ryThreadPool::ryThreadPool() = default;

pal::DWORD ryThreadPool::ShutdownTimeLeft() noexcept {
  if (!shutdownBegun_.load(std::memory_order_acquire)) return kShutdownLimitMs;
  // Unsigned 32-bit difference: survives the wrap of the millisecond clock.
  const pal::DWORD spent = pal::timeGetTime() - shutdownStart_.load(std::memory_order_relaxed);
  return spent >= kShutdownLimitMs ? 0 : kShutdownLimitMs - spent;
}

ryThreadPool::~ryThreadPool() {
  // The one time limit of the whole shutdown starts now.
  shutdownStart_.store(pal::timeGetTime(), std::memory_order_relaxed);
  shutdownBegun_.store(true, std::memory_order_release);

  // A job that calls exit runs the shutdown on its own worker's thread, and that job never
  // returns. Give the worker up first, as the drain would give up a job that does not finish:
  // its job is settled (signal set, jobs lowered, keep released) and its thread no longer
  // counts as live, so that the shutdown waits neither on the live count for this thread nor
  // in the drain for this job.
  if (Thread* self = Thread::Current()) self->Close();

  // 1. Every timer is released once and the set left empty. (Nothing in this system adds one.)
  timers_.RemoveAll();

  // 2. Give the service job (if one was started) what is left of the limit, then give its
  // worker up.
  if (service_.signal != nullptr) {
    serviceStop_.store(1, std::memory_order_release);
    const pal::HANDLE event = service_.signal->Event();
    // A bounded wait that did not see the job finish ends in Cancel, which does nothing if the
    // job finished after all.
    if (event == nullptr || pal::WaitForSingleObject(event, ShutdownTimeLeft()) != pal::WAIT_OBJECT_0) {
      service_.signal->Cancel();
    }
    ryReleaseAndClear(service_.signal);
  }

  // 3. Run hands out nothing from here on: close its gate and let the Runs inside finish, so
  // that the waits below are not kept going by new workers and no Run is still adding to a
  // list or taking from a factory when these go.
  CloseRunGate();
  // The pool flag tells jobs that look that the pool is going, and workers not to wait idle
  // any more. Then wake every worker that waits idle now, so that it ends at once rather than
  // after its idle wait: the live-thread wait below would otherwise last up to 1000 ms with
  // nothing running. A worker turning idle just after this pass sees the flag instead. The two
  // sides meet in a store-then-load handshake on two words (we raise the flag and then read
  // each state, the worker stores Idle and then reads the flag); seq_cst on all four accesses
  // means at least one side sees the other's store.
  poolStop_.store(1, std::memory_order_seq_cst);
  low_.WakeAndRemoveEnded();
  normal_.WakeAndRemoveEnded();
  high_.WakeAndRemoveEnded();

  // 4 and 5. Bounded waits, each for what is left of the shutdown's limit however often it is
  // woken: a time-out is not reported and the sequence goes on regardless.
  pending_.Wait(0, ShutdownTimeLeft());
  LiveThreads().Wait(0, ShutdownTimeLeft());

  // 6. The members go in reverse order of construction: the controller set and lookup, the
  // pending-work counter, the service slot, the pool lock, the timer set, then the low, normal
  // and high lists (each drained by Pool's destructor), the worker factory and last the signal
  // factory, whose objects the workers release while they drain. Each factory stays for the
  // rest of the process if any of its objects is still held (LastingFactory).
}

template <class T, int N>
bool ryThreadPool::LastingFactory<T, N>::AllBack() {
  // Under the free list's lock: a holder whose last release has just put its object back has
  // left the list's lock, and with it the factory, once we hold it.
  ryLock guard(factory_->FreeList().LockObject());
  return factory_->FreeCount() == factory_->BatchCount() * N;
}

template <class T, int N>
ryThreadPool::LastingFactory<T, N>::~LastingFactory() {
  // The lists are drained by now. A worker object not on the free list is held by its OS
  // thread: threads that left their list normally are about to give theirs back and count
  // themselves down after that, so wait (bounded) for them; a given-up thread no longer counts,
  // and its job may never return. A signal not on the free list is held by a caller (or by
  // such a thread), who may release it at any time. Run hands nothing out any more (its gate
  // closed as the shutdown began), so an object that is back stays back.
  if (waitForLeavingThreads_ && !AllBack()) LiveThreads().Wait(0, ShutdownTimeLeft());
  if (AllBack()) {
    delete factory_;
    factory_ = nullptr;
  }
}

ryThreadPool::Pool& ryThreadPool::ListFor(std::int32_t priority) noexcept {
  if (priority == -1) return low_;
  if (priority == 1) return high_;
  return normal_;
}

// The Runs that the current thread is inside (a keep object's release inside Run could end
// up running the exit sequence on this thread, which must not wait for its own Run).
thread_local std::uint32_t tRunsInside = 0;

bool ryThreadPool::EnterRun() noexcept {
  // Both this and the shutdown's close are RMWs of one word, so they fall into its single
  // modification order: either the close sees us counted (and waits for our release below) or
  // we see it closed. Relaxed is enough for that; leaving publishes.
  if ((runGate_.fetch_add(1, std::memory_order_relaxed) & kRunGateClosed) != 0) {
    runGate_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  ++tRunsInside;
  return true;
}

void ryThreadPool::LeaveRun() noexcept {
  --tRunsInside;
  // Release: what this Run did to the lists and factories comes before the shutdown's
  // acquire that sees it gone.
  runGate_.fetch_sub(1, std::memory_order_release);
}

void ryThreadPool::CloseRunGate() noexcept {
  runGate_.fetch_or(kRunGateClosed, std::memory_order_relaxed);
  // A Run inside only takes locks that are held briefly, creates a thread at most and never
  // waits for a job, so this wait is short.
  while ((runGate_.load(std::memory_order_acquire) & ~kRunGateClosed) > tRunsInside) {
    std::this_thread::yield();
  }
}

ryThreadPool::ThreadSignal* ryThreadPool::Run(ryDelegate job, std::int32_t priority,
                                              ryObject* keep, ryCounter* jobs) {
  if (!EnterRun()) return nullptr;  // the pool is shutting down: nothing runs, nothing is held
  ThreadSignal* signal = RunInside(job, priority, keep, jobs);
  LeaveRun();
  return signal;
}

ryThreadPool::ThreadSignal* ryThreadPool::RunInside(ryDelegate job, std::int32_t priority,
                                                    ryObject* keep, ryCounter* jobs) {
  ThreadSignal* signal = signals_.Get().Get();
  if (signal == nullptr) return nullptr;
  // A recycled signal may come back set; the caller must not see the old job's completion.
  if (signal->Event() != nullptr) pal::ResetEvent(signal->Event());

  Pool& list = ListFor(priority);
  {
    // Lock order: the list, then each worker's lock inside TryAssign.
    ryLock guard(list.LockObject());
    // Of several idle workers the one nearest the head wins.
    const bool taken = list.Walk([&](Thread* worker) {
      return worker->TryAssign(job, signal, keep, jobs);
    });
    if (taken) return signal;  // the reference from the factory becomes the caller's
    // Nobody idle: let the workers that have ended leave before a new one joins.
    list.Walk([](Thread* worker) {
      worker->RemoveIfEnded();
      return false;
    });
  }

  // Outside the list's lock: two callers that both found nobody idle both start a worker.
  Thread* worker = threads_.Get().Get();
  if (worker == nullptr) {
    signal->Signal();  // the job does not run; the caller sees it as finished at once
    return signal;
  }
  // A worker whose OS thread could not be made has already settled the job and ended; it goes
  // straight back to the factory instead of sitting in the list.
  if (worker->Start(job, signal, priority, keep, jobs)) list.Append(worker);
  worker->Release();  // the factory's reference; the list and the OS thread hold their own
  return signal;
}

std::int32_t ryThreadPool::Workers(std::int32_t priority) {
  Pool& list = ListFor(priority);
  return list.Size();
}

std::int32_t ryThreadPool::IdleWorkers(std::int32_t priority) {
  Pool& list = ListFor(priority);
  ryLock guard(list.LockObject());
  std::int32_t n = 0;
  for (Thread* t = list.Head(); t != nullptr; t = Pool::Next(t)) {
    if (t->GetState() == Thread::Idle) ++n;
  }
  return n;
}
