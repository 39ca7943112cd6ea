// The thread pool: jobs run on pooled worker threads of three priority classes, each job handing
// back a completion signal.
//
// Ownership:
// - The process has one ryThreadPool, a global built before main and destroyed at exit
//   (ryThreadPool::Instance()). It owns two factories (completion signals and worker objects)
//   and three worker lists (low -1, normal 0, high 1); each list holds one reference on every
//   worker in it. A factory whose objects are still held when the pool goes stays for the rest
//   of the process, so a signal may be released, and a given-up worker's thread may finish, at
//   any time.
// - Run hands its caller one reference on the job's signal, which the caller gives up with
//   Release (after waiting on its event if it wants to). The worker running the job holds its own
//   reference on the signal until the job has returned, and a reference on the optional keep
//   object; it holds none on the optional jobs counter, which must outlive the job.
// - A worker's OS thread holds one reference on its ryThreadPool::Thread from just before the
//   thread is created until it leaves, so the object is not recycled under it.
//
// Lock order: a worker list's lock, then a worker's own lock, then a factory's free-list lock.
// A worker thread takes only its own worker's lock, never a list's.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/array.h"
#include "core/factory.h"
#include "core/link.h"
#include "core/lock.h"
#include "core/object.h"
#include "core/singleton.h"
#include "core/tree.h"
#include "pal/thread.h"
#include "pal/types.h"
#include "threadpool/counter.h"
#include "threadpool/delegate.h"

// The key type of the pool's signal-to-controller lookup; nothing else is known about it.
class rySignal;

class ryThreadPool : public rySingleton<ryThreadPool> {
 public:
  class ThreadSignal;  // the completion signal of one job
  class Thread;        // one worker; defined in threadpool/worker.h, the pool's own header

  // Reference-counted members of the pool's timer and controller sets. Nothing in this system
  // adds one; the pool only ever releases them.
  class Timer : public ryObject {};
  class Controller : public ryObject {};

  // The workers of one priority class. Its destructor drains the list: it wakes idle workers,
  // waits for running ones to finish, as long as the shutdown's time limit leaves (below), gives
  // up those that do not, and empties the list.
  class Pool : public ryLink<Thread, ryObject> {
   public:
    explicit Pool(std::int32_t priorityClass) noexcept : class_(priorityClass) {}
    ~Pool() override;

    // -1, 0 or 1.
    std::int32_t Class() const noexcept { return class_; }

    // Calls visit(worker) on each worker, head to tail, under the list's lock, until a visit
    // returns true; says whether one did (defined in threadpool/worker.h). The walk holds a reference on the current and the next
    // worker, so that one leaving the list meanwhile stays valid. Lock order: the list's lock,
    // then whatever worker locks visit takes.
    template <class Visit>
    bool Walk(Visit visit);

    // One pass over the list under its lock: wakes idle workers and lets ended ones go.
    void WakeAndRemoveEnded();

   private:
    // The final pass: as above, and gives up each worker whose job has not finished.
    void GiveUpUnfinished();

    std::int32_t class_;
  };

  ryThreadPool();
  // The shutdown, run by the process's exit sequence. It waits up to 8000 ms in all for the
  // pool's work to end: one limit, counted from the moment the exit sequence reaches the pool,
  // covers every wait of the shutdown (the service job, the pending work, the live worker
  // threads, the drain of each worker list and the worker factory), so jobs that never return
  // hold the exit for about 8000 ms however many there are: not 8000 ms per stage, nor any
  // pause per list or per job once the limit is spent. Workers whose jobs have not finished by
  // then are given up (their OS threads are left running) and the exit goes on.
  ~ryThreadPool() override;

  // The whole shutdown's limit, in milliseconds.
  static constexpr pal::DWORD kShutdownLimitMs = 8000;
  // What is left of that limit: all of it before the shutdown has begun, then less and less,
  // down to 0.
  static pal::DWORD ShutdownTimeLeft() noexcept;

  // Runs `job` on a worker of the class chosen by `priority` (-1 low, 1 high, any other value
  // normal): an idle worker of that class if one is waiting, otherwise a new one. `keep` (may be
  // null) is kept alive until the job has returned; `jobs` (may be null) is raised before Run
  // returns and lowered after the job has returned. Returns the job's signal, holding one
  // reference for the caller, or null when no signal could be had (then nothing runs). When no
  // worker can be had or started, the job does not run and the signal comes back already set,
  // with keep and jobs as they were before the call.
  //
  // At exit: once the process's exit sequence has reached the pool (its destructor has begun),
  // Run runs nothing and returns null at once, without taking a reference on keep or raising
  // jobs; so a job or thread that calls Run while the pool shuts down (a follow-up, a job that
  // runs itself again, a thread of the program that has not stopped) neither touches the
  // worker lists being torn down nor keeps the shutdown waiting. Callers must be ready for null
  // there as everywhere. Once the pool has gone, Instance() is null: code that may run that
  // late (a thread of its own, a job given up at exit) looks the pool up for each call instead
  // of keeping the pointer.
  ThreadSignal* Run(ryDelegate job, std::int32_t priority = 0, ryObject* keep = nullptr,
                    ryCounter* jobs = nullptr);

  // The process-wide count of live worker OS threads: raised when a worker's thread is created,
  // lowered when it leaves or when the pool gives it up. Built before the pool and torn down
  // after it.
  static ryCounter& LiveThreads() noexcept;

  // The two stop flags, raised by the shutdown (the service flag only if a service job runs).
  // Once the pool flag is up, a worker whose job returns ends at once instead of waiting idle
  // for another job.
  static bool ServiceStopping() noexcept { return serviceStop_.load(std::memory_order_acquire) != 0; }
  static bool Stopping() noexcept { return poolStop_.load(std::memory_order_acquire) != 0; }

  // Diagnostics: the workers in a class's list (ended ones stay until a Run of the class finds
  // nobody idle, or the shutdown), and of those the ones waiting idle for a job (counted under the
  // list's lock).
  std::int32_t Workers(std::int32_t priority);
  std::int32_t IdleWorkers(std::int32_t priority);

  // For tests and diagnostics of the shutdown: called on the exiting thread as the drain of each
  // worker list begins (with the list's class) and again when it has finished. Null for none.
  using DrainObserver = void (*)(std::int32_t priorityClass, bool finished);
  static void SetDrainObserver(DrainObserver observer) noexcept {
    drainObserver_.store(observer, std::memory_order_release);
  }

 private:
  // The pool flag read as one half of the handshake between the shutdown's wake pass and a
  // worker turning idle (seq_cst; see thread_pool.cpp).
  static bool StoppingNow() noexcept { return poolStop_.load(std::memory_order_seq_cst) != 0; }

  // Holds one reference on the service job's signal; releases it when destroyed.
  struct SignalSlot {
    ThreadSignal* signal = nullptr;
    ~SignalSlot();
  };

  Pool& ListFor(std::int32_t priority) noexcept;

  // Run's gate. Run enters it before it touches anything of the pool and leaves it when done;
  // the shutdown closes it and then waits for the Runs inside to leave, so that none is still
  // adding a worker to a list or taking an object from a factory while these go.
  static bool EnterRun() noexcept;
  static void LeaveRun() noexcept;
  static void CloseRunGate() noexcept;
  // Run's work, inside the gate.
  ThreadSignal* RunInside(ryDelegate job, std::int32_t priority, ryObject* keep, ryCounter* jobs);

  // A factory that outlives the pool for as long as any of its objects is still held. Both of
  // the pool's factories need this at exit:
  // - signals: whoever Run handed a signal to owns a reference and releases it when it likes,
  //   also after the pool has gone (a thread released by a given-up job, a job waiting on a
  //   child job's signal); the release puts the signal back on its factory's free list;
  // - workers: a worker given up at shutdown keeps its OS thread, and the job may return at any
  //   time; the thread then finishes its loop on its worker object and gives it back.
  // So the factory (and with it every object it made) is destroyed only once all its objects
  // are back on its free list; while any is still held it is left in place for the rest of the
  // process. It lives on the heap, so that it does not depend on the pool object's lifetime.
  // With waitForLeavingThreads, the decision first waits (bounded) for the live worker threads:
  // those just leaving are about to give their objects back.
  template <class T, int N>
  class LastingFactory {
   public:
    using Factory = ryFManager<T, N>;
    explicit LastingFactory(bool waitForLeavingThreads)
        : factory_(new Factory), waitForLeavingThreads_(waitForLeavingThreads) {}
    ~LastingFactory();
    LastingFactory(const LastingFactory&) = delete;
    LastingFactory& operator=(const LastingFactory&) = delete;

    Factory& Get() noexcept { return *factory_; }

   private:
    // Every object is on the free list (nobody holds one any more).
    bool AllBack();

    Factory* factory_;
    bool waitForLeavingThreads_;
  };

  // Members in the order of construction; the destructor's last step takes them down in reverse
  // (controllers first, the signal factory last).
  LastingFactory<ThreadSignal, 1024> signals_{false};
  LastingFactory<Thread, 64> threads_{true};
  Pool high_{1};
  Pool normal_{0};
  Pool low_{-1};
  ryObjects<Timer> timers_;  // holds one reference on each timer
  ryCriticalSection lock_;
  SignalSlot service_;
  ryCounter pending_;  // outstanding work of the pool's own; nothing raises it here
  ryLookup<rySignal*, Controller*, ryLookupNode<rySignal*, Controller*>> controllerLookup_;
  ryObjects<Controller> controllers_;  // holds one reference on each controller

  // One byte each. Release on raising and acquire on reading, so that a job that sees a flag
  // also sees what the shutdown did before raising it.
  static inline std::atomic<std::uint8_t> serviceStop_{0};
  static inline std::atomic<std::uint8_t> poolStop_{0};
  // When the shutdown began (timeGetTime) and whether it has. Written once by the exiting
  // thread before anything waits; read by that thread (and, for diagnostics, any other): the
  // release/acquire pair on the flag makes the start time visible with it.
  static inline std::atomic<pal::DWORD> shutdownStart_{0};
  static inline std::atomic<bool> shutdownBegun_{false};
  // Run's gate: kRunGateClosed once the shutdown has begun; below it, the Runs inside.
  static constexpr std::uint32_t kRunGateClosed = 0x80000000u;
  static inline std::atomic<std::uint32_t> runGate_{0};
  // Release/acquire: the drain calls an observer that was fully set up before it was stored.
  static inline std::atomic<DrainObserver> drainObserver_{nullptr};
};

// The completion signal of one job. Pooled: made 1024 at a time by the pool's factory, recycled
// when the last reference goes. A holder waits on Event() (auto-reset); one wait that returns
// WAIT_OBJECT_0 means the job has returned or was given up. The event serves one waiter.
class ryThreadPool::ThreadSignal : public ryFObject {
 public:
  ThreadSignal() noexcept;
  ~ThreadSignal() override;

  // Marks the job as finished: forgets the worker and sets the event.
  void Signal() noexcept;
  // Gives up the worker that still holds this signal's job (its OS thread is left running) and
  // sets the event. Nothing happens when the job has already been signalled.
  void Cancel();

  pal::HANDLE Event() const noexcept { return event_; }
  // The worker holding the job while it is handed over or running; null before and after.
  Thread* Holder() const noexcept { return thread_.load(std::memory_order_acquire); }

 private:
  friend class ryThreadPool;
  friend class ryThreadPool::Thread;

  // Written with exchanges only: Signal (the worker) and Cancel (the shutdown) may race, and
  // only the one that takes the non-null pointer acts on the worker. acq_rel so that the taker
  // sees the worker as the hand-over left it.
  std::atomic<Thread*> thread_;
  pal::HANDLE event_;  // one event for the life of the object
};
