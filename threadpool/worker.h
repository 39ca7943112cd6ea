// One worker of the pool (ryThreadPool::Thread) and the walk over a worker list: the pool's own
// machinery, used by the pool's sources and tests. Programs use threadpool/thread_pool.h, which
// declares the class without defining it; this header is not installed.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/factory.h"
#include "core/lock.h"
#include "pal/types.h"
#include "threadpool/delegate.h"
#include "threadpool/thread_pool.h"

// One worker: a pooled object that owns at most one OS thread at a time. The list lock comes
// before this lock; this lock guards the hand-over, the end of a job, the idle-expiry decision
// and Close. The job fields (job, signal, keep, jobs, handle, priority) are read and written only
// under it.
class ryThreadPool::Thread : public ryFObject {
 public:
  enum State : std::int32_t { Starting = 0, Idle = 1, Assigned = 2, Running = 3, Ended = 4 };

  Thread() noexcept;
  ~Thread() override;

  // Gives the job to this worker if it is idle. True when it took the job.
  bool TryAssign(const ryDelegate& job, ThreadSignal* signal, ryObject* keep, ryCounter* jobs);
  // Gives the job to a worker fresh from the factory and starts its OS thread. False when the
  // thread could not be created: the worker has then ended, the job's signal is set, jobs has
  // been raised and lowered again and keep released.
  bool Start(const ryDelegate& job, ThreadSignal* signal, std::int32_t priority, ryObject* keep,
             ryCounter* jobs);
  // The worker's loop on its own OS thread: runs jobs until it has waited 1000 ms for one in vain
  // (or was given up). Returns 0.
  int WorkLoop();
  // Gives the worker up: settles its job (signal set, jobs lowered, keep released), forgets its
  // OS thread without stopping it, and ends it.
  void Close();
  // Takes the worker out of its list if it has ended. Called with the list's lock held.
  bool RemoveIfEnded();
  // The pooled object's per-use clean-up, at hand-out and at return.
  void Reset() override;

  // The worker whose OS thread calls this, while it runs its loop; null on any other thread.
  static Thread* Current() noexcept;

  // The start routine of a worker's OS thread; the parameter is the Thread.
  static pal::DWORD ThreadProc(pal::LPVOID parameter);

  // Snapshot of the state; the lock decides every transition that matters.
  State GetState() const noexcept { return static_cast<State>(state_.load(std::memory_order_relaxed)); }
  // The class the worker was started for, as given to Run.
  std::int32_t Priority();

 private:
  friend class ryThreadPool;
  friend class ryThreadPool::ThreadSignal;
  friend class ryThreadPool::Pool;

  // What a settled job leaves to be released, lowered or signalled once the lock is left, so
  // that no object's release (which may run arbitrary destructors) happens under the lock.
  struct Leftovers {
    pal::HANDLE handle = nullptr;
    ThreadSignal* signal = nullptr;
    ryObject* keep = nullptr;
    ryCounter* jobs = nullptr;
    bool counted = false;     // lower the live-thread count
    Thread* osThreadRef = nullptr;  // a reference taken for an OS thread that never started
  };

  // Stores the job, its signal, keep and jobs (taking the references and raising jobs).
  void TakeJobLocked(const ryDelegate& job, ThreadSignal* signal, ryObject* keep, ryCounter* jobs);
  // Creates the OS thread; on failure settles the job into `out` and ends the worker. The lock
  // is held.
  bool StartOsThreadLocked(Leftovers& out);
  // Takes everything Close gives up out of the fields. The lock is held.
  void DetachJobLocked(Leftovers& out);
  // Releases what DetachJobLocked took, outside the lock.
  static void Settle(Leftovers& out);
  // Close, but only while this worker still runs `signal`'s job (Cancel).
  void CloseIfHolding(const ThreadSignal* signal);
  // Sets wake if the worker waits idle (shutdown).
  void WakeIfIdle() noexcept;
  // One reference on the current job's signal, or null.
  ThreadSignal* SignalRef();

  ryCriticalSection lock_;
  // Written under the lock, except the worker's own Running -> Idle step, which is a
  // compare-exchange so that it cannot undo an Ended written by Close. The unlocked reads (the
  // first test in TryAssign, the shutdown's wake) only decide whether to look closer under the
  // lock, so relaxed order is enough for the job fields, which the lock orders. The Idle step
  // and the shutdown's wake read are seq_cst for their handshake with the pool flag.
  std::atomic<std::int32_t> state_;
  pal::HANDLE wake_;  // auto-reset; made once for the object's life
  ryDelegate job_;
  pal::HANDLE handle_ = nullptr;
  std::int32_t priority_ = 0;
  ThreadSignal* signal_ = nullptr;  // holds a reference
  ryObject* keep_ = nullptr;        // holds a reference
  ryCounter* jobs_ = nullptr;       // holds none
  // Whether the current OS thread still counts among the live threads. Raised by whoever
  // creates the thread, together with the count; cleared (with an exchange, so by exactly one of
  // them) either by the thread as it leaves or by Close when it gives the thread up. The one
  // that clears it lowers the count, so every worker thread is counted down exactly once.
  std::atomic<bool> counted_;
};

template <class Visit>
bool ryThreadPool::Pool::Walk(Visit visit) {
  ryLock guard(LockObject());
  Thread* current = Head();
  if (current != nullptr) current->AddRef();
  while (current != nullptr) {
    Thread* next = Next(current);
    if (next != nullptr) next->AddRef();
    const bool stop = visit(current);
    current->Release();
    if (stop) {
      if (next != nullptr) next->Release();
      return true;
    }
    current = next;
  }
  return false;
}
