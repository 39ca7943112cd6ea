// Workers: the hand-over of a job, the worker's loop on its OS thread, giving a worker up.
//
// How a job moves (every step that decides something holds the worker's lock):
//   TryAssign / Start   store job, signal, keep and jobs; Idle -> Assigned (wake set after the
//                       lock is left) or, with no OS thread yet, -> Starting and create one.
//   WorkLoop            Starting/Assigned -> Running; run the job; take signal, keep and jobs
//                       out of the fields; release keep, lower jobs, set the signal; then
//                       Running -> Idle, wait up to 1000 ms (not at all once the shutdown
//                       has begun), and end if still Idle.
//   Close               take whatever the fields still hold, settle it, forget the OS thread,
//                       -> Ended. Whatever Close took the worker no longer finds, and the other
//                       way round, so a job is settled exactly once.
#include "pal/com.h"
#include "pal/event.h"
#include "pal/handle.h"
#include "pal/thread.h"
#include "threadpool/thread_pool.h"
#include "threadpool/worker.h"

namespace {
constexpr pal::DWORD kIdleWaitMs = 1000;  // a worker with no job for this long ends
// The worker whose OS thread this is, while it runs its loop; null on other threads.
thread_local ryThreadPool::Thread* tCurrentWorker = nullptr;
}

using Thread = ryThreadPool::Thread;

Thread::Thread() noexcept
    : state_(Starting),
      wake_(pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, nullptr)),
      counted_(false) {}

Thread::~Thread() {
  // The pool is going and no OS thread of this worker runs pool code any more.
  if (handle_ != nullptr) {
    pal::CloseHandle(handle_);
    handle_ = nullptr;
  }
  ryReleaseAndClear(keep_);
  ryReleaseAndClear(signal_);
  if (wake_ != nullptr) {
    pal::CloseHandle(wake_);
    wake_ = nullptr;
  }
}

std::int32_t Thread::Priority() {
  ryLock guard(lock_.Native());
  return priority_;
}

void Thread::TakeJobLocked(const ryDelegate& job, ThreadSignal* signal, ryObject* keep,
                           ryCounter* jobs) {
  jobs_ = jobs;
  // Held objects are replaced by taking the new reference first, so that handing the same
  // object again never drops it to zero on the way. Between jobs the fields are empty (the
  // worker or Close took them), so nothing is normally left to release.
  if (keep != nullptr) keep->AddRef();
  ryObject* oldKeep = keep_;
  keep_ = keep;
  job_ = job;
  if (signal != nullptr) signal->AddRef();
  ThreadSignal* oldSignal = signal_;
  signal_ = signal;
  if (signal != nullptr) signal->thread_.exchange(this, std::memory_order_acq_rel);
  if (jobs != nullptr) jobs->Increment();
  if (oldKeep != nullptr) oldKeep->Release();
  if (oldSignal != nullptr) oldSignal->Release();
}

bool Thread::StartOsThreadLocked(Leftovers& out) {
  // The OS thread's reference and its place in the live-thread count are taken here, before
  // the thread exists, so that neither the object nor the count can be seen without it while
  // the thread is starting; ThreadProc gives both back as it leaves.
  AddRef();
  // Relaxed: creating the thread orders this store before anything the thread does.
  counted_.store(true, std::memory_order_relaxed);
  ryThreadPool::LiveThreads().Increment();
  handle_ = pal::CreateThread(nullptr, 0, &Thread::ThreadProc, this, 0, nullptr);
  if (handle_ != nullptr) return true;
  // No thread: nobody will ever run or finish this job, so settle it now as Close would (its
  // signal set, jobs lowered again, keep released) and end the worker so that its list lets it
  // go; the OS thread's reference and count go back with it.
  DetachJobLocked(out);
  out.osThreadRef = this;
  return false;
}

void Thread::DetachJobLocked(Leftovers& out) {
  out.handle = handle_;
  handle_ = nullptr;
  out.signal = signal_;
  signal_ = nullptr;
  job_ = ryDelegate{};
  out.keep = keep_;
  keep_ = nullptr;
  priority_ = 0;
  out.jobs = jobs_;
  jobs_ = nullptr;
  state_.store(Ended, std::memory_order_relaxed);
  // Exactly one of Close and the leaving thread finds the flag raised (see counted_); the
  // exchange alone decides that, acq_rel only keeps the count's change after the decision.
  out.counted = counted_.exchange(false, std::memory_order_acq_rel);
}

void Thread::Settle(Leftovers& out) {
  if (out.handle != nullptr) pal::CloseHandle(out.handle);
  // keep, then jobs, then the signal: whoever wakes on the signal finds both already done.
  ryReleaseAndClear(out.keep);
  if (out.jobs != nullptr) {
    out.jobs->Decrement();
    out.jobs = nullptr;
  }
  if (out.signal != nullptr) {
    out.signal->Signal();
    ryReleaseAndClear(out.signal);
  }
  if (out.counted) {
    out.counted = false;
    ryThreadPool::LiveThreads().Decrement();
  }
  ryReleaseAndClear(out.osThreadRef);
}

bool Thread::TryAssign(const ryDelegate& job, ThreadSignal* signal, ryObject* keep,
                       ryCounter* jobs) {
  // A first look without the lock: a busy worker is passed over at the cost of one load.
  if (state_.load(std::memory_order_relaxed) != Idle) return false;
  Leftovers failed;
  bool wake = false;
  {
    ryLock guard(lock_.Native());
    if (state_.load(std::memory_order_relaxed) != Idle) return false;
    state_.store(Assigned, std::memory_order_relaxed);
    TakeJobLocked(job, signal, keep, jobs);
    if (handle_ == nullptr) {
      state_.store(Starting, std::memory_order_relaxed);
      StartOsThreadLocked(failed);
    } else {
      wake = true;
    }
  }
  // Set after the lock is left, so that the worker does not wake into a held lock.
  if (wake && wake_ != nullptr) pal::SetEvent(wake_);
  // The job was taken even if its thread could not be made: it was settled as finished.
  Settle(failed);
  return true;
}

bool Thread::Start(const ryDelegate& job, ThreadSignal* signal, std::int32_t priority,
                   ryObject* keep, ryCounter* jobs) {
  Leftovers failed;
  bool started;
  {
    // Nobody else knows this worker yet; the lock is taken all the same so that every access
    // to the job fields is ordered by it.
    ryLock guard(lock_.Native());
    job_ = ryDelegate{};
    priority_ = priority;
    state_.store(Starting, std::memory_order_relaxed);
    if (handle_ != nullptr) pal::CloseHandle(handle_);  // Reset leaves none; never leak one
    handle_ = nullptr;
    TakeJobLocked(job, signal, keep, jobs);
    started = StartOsThreadLocked(failed);
  }
  Settle(failed);
  return started;
}

int Thread::WorkLoop() {
  for (;;) {
    ryDelegate job;
    {
      ryLock guard(lock_.Native());
      // Starting or Assigned here, unless Close gave the worker up before the job began (it
      // settled the job then).
      if (state_.load(std::memory_order_relaxed) == Ended) return 0;
      state_.store(Running, std::memory_order_relaxed);
      job = job_;
    }

    job();  // an empty job is skipped

    Leftovers done;
    {
      ryLock guard(lock_.Native());
      job_ = ryDelegate{};
      done.keep = keep_;
      keep_ = nullptr;
      done.jobs = jobs_;
      jobs_ = nullptr;
      done.signal = signal_;
      signal_ = nullptr;
    }
    Settle(done);

    // Running -> Idle, unless Close ended the worker meanwhile: a given-up worker has lost its
    // OS thread handle, so it must not be seen idle again (a hand-over would start a second OS
    // thread for it while this one still runs).
    // seq_cst, as the flag's load below: see the shutdown's wake pass (thread_pool.cpp).
    std::int32_t expected = Running;
    if (!state_.compare_exchange_strong(expected, Idle, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
      return 0;
    }

    // Once the shutdown has begun, waiting idle for another job would only hold the exit: end at
    // once (a later Run starts a worker of its own). Either the shutdown saw us Idle and set
    // wake, or we see its flag here.
    if (!ryThreadPool::StoppingNow() && wake_ != nullptr) pal::WaitForSingleObject(wake_, kIdleWaitMs);

    {
      ryLock guard(lock_.Native());
      const std::int32_t state = state_.load(std::memory_order_relaxed);
      if (state == Idle) {  // nobody handed a job over: end
        state_.store(Ended, std::memory_order_relaxed);
        return 0;
      }
      if (state == Ended) return 0;  // given up while idle
    }
    // Assigned: a job was handed over while we waited; run it.
  }
}

void Thread::Close() {
  Leftovers out;
  {
    ryLock guard(lock_.Native());
    DetachJobLocked(out);
  }
  Settle(out);
}

void Thread::CloseIfHolding(const ThreadSignal* signal) {
  Leftovers out;
  {
    ryLock guard(lock_.Native());
    if (signal_ != signal) return;
    DetachJobLocked(out);
  }
  Settle(out);
}

bool Thread::RemoveIfEnded() {
  {
    ryLock guard(lock_.Native());
    if (state_.load(std::memory_order_relaxed) != Ended) return false;
  }
  // Ended stays Ended while the worker is in a list (only Reset, once the last reference has
  // gone, changes it), so the list's reference can be dropped after this lock is left. The
  // caller holds the list's lock; Detach re-enters it.
  Detach();
  return true;
}

void Thread::Reset() {
  Close();
  ryLock guard(lock_.Native());
  job_ = ryDelegate{};
  state_.store(Starting, std::memory_order_relaxed);
  handle_ = nullptr;
  priority_ = 0;
  jobs_ = nullptr;
}

Thread* Thread::Current() noexcept { return tCurrentWorker; }

void Thread::WakeIfIdle() noexcept {
  // seq_cst: the shutdown's half of the handshake with a worker turning idle (WorkLoop).
  if (state_.load(std::memory_order_seq_cst) == Idle && wake_ != nullptr) pal::SetEvent(wake_);
}

ryThreadPool::ThreadSignal* Thread::SignalRef() {
  ryLock guard(lock_.Native());
  if (signal_ != nullptr) signal_->AddRef();
  return signal_;
}

pal::DWORD Thread::ThreadProc(pal::LPVOID parameter) {
  // Workers are always started with their Thread; a thread started without one has nothing to
  // do (the count was raised by whoever made a worker's thread, so there is none to give back).
  if (parameter == nullptr) return static_cast<pal::DWORD>(-1);
  auto* self = static_cast<Thread*>(parameter);  // the creator took this thread's reference

  const std::int32_t priorityClass = self->Priority();
  if (priorityClass == -1) {
    pal::SetThreadPriority(pal::GetCurrentThread(), pal::THREAD_PRIORITY_BELOW_NORMAL);
  } else if (priorityClass == 1) {
    pal::SetThreadPriority(pal::GetCurrentThread(), pal::THREAD_PRIORITY_ABOVE_NORMAL);
  }
  pal::CoInitialize(nullptr);

  tCurrentWorker = self;
  const int result = self->WorkLoop();
  tCurrentWorker = nullptr;

  pal::CoUninitialize();
  Leftovers out;
  {
    ryLock guard(self->lock_.Native());
    out.signal = self->signal_;  // the loop leaves none; settle one if it ever did
    self->signal_ = nullptr;
    out.handle = self->handle_;
    self->handle_ = nullptr;
  }
  Settle(out);
  // Decide about the count before the reference goes: once it has, the object may be recycled
  // for another thread whose flag this one must not touch.
  const bool counted = self->counted_.exchange(false, std::memory_order_acq_rel);
  self->Release();
  if (counted) ryThreadPool::LiveThreads().Decrement();
  return static_cast<pal::DWORD>(result);
}
