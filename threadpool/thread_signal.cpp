// Completion signals of pool jobs.
#include "pal/event.h"
#include "pal/handle.h"
#include "threadpool/thread_pool.h"
#include "threadpool/worker.h"

ryThreadPool::ThreadSignal::ThreadSignal() noexcept
    : thread_(nullptr), event_(pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, nullptr)) {}

ryThreadPool::ThreadSignal::~ThreadSignal() {
  if (event_ != nullptr) {
    pal::CloseHandle(event_);
    event_ = nullptr;
  }
}

void ryThreadPool::ThreadSignal::Signal() noexcept {
  thread_.exchange(nullptr, std::memory_order_acq_rel);
  if (event_ != nullptr) pal::SetEvent(event_);
}

void ryThreadPool::ThreadSignal::Cancel() {
  // Only the side that takes the worker pointer acts on the worker; the worker's own Signal
  // takes it too, so a job that has just finished finds nothing to give up here.
  Thread* worker = thread_.exchange(nullptr, std::memory_order_acq_rel);
  if (worker == nullptr) return;
  if (event_ != nullptr && pal::WaitForSingleObject(event_, 0) == pal::WAIT_OBJECT_0) {
    // Already set. The poll has taken the set state of the auto-reset event, which belongs to
    // whoever waits on this signal: put it back so that the waiter is not left hanging.
    pal::SetEvent(event_);
    return;
  }
  // The worker may have finished this job and moved on to another since the pointer was
  // written (its memory stays valid: workers are pooled until the pool goes). CloseIfHolding
  // gives it up only while it still holds this signal, so a later job is never cancelled.
  worker->CloseIfHolding(this);
  if (event_ != nullptr) pal::SetEvent(event_);
}
