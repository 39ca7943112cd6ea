// Helpers shared by the thread-pool tests: waiting on real conditions, gates for jobs, and jobs
// that record where they ran.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "pal/event.h"
#include "pal/handle.h"
#include "pal/thread.h"
#include "threadpool/thread_pool.h"

namespace pooltest {

inline ryThreadPool& Pool() { return *ryThreadPool::Instance(); }
inline ryCounter& Live() { return ryThreadPool::LiveThreads(); }

// Polls a condition until it holds or `limit` passes. The condition is the thing waited for;
// the short pause between looks only keeps the poll from burning a core.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// True once the kernel thread `tid` of this process has gone.
inline bool ThreadGone(pal::DWORD tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u", static_cast<unsigned>(tid));
  return access(path, F_OK) != 0;
}

// Waits until every worker thread left by earlier tests in this process has ended, so that a
// test starts with no idle worker in any class.
inline bool Quiesce() { return Live().Wait(0, 15000); }

inline bool Finished(ryThreadPool::ThreadSignal* signal, pal::DWORD ms = 10000) {
  return pal::WaitForSingleObject(signal->Event(), ms) == pal::WAIT_OBJECT_0;
}

// A manual-reset event that jobs wait behind until the test opens it.
class Gate {
 public:
  Gate() : event_(pal::CreateEventA(nullptr, pal::TRUE, pal::FALSE, nullptr)) {}
  ~Gate() { pal::CloseHandle(event_); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  void Open() { pal::SetEvent(event_); }
  void Pass() { pal::WaitForSingleObject(event_, pal::INFINITE); }

 private:
  pal::HANDLE event_;
};

// A job that records the thread it ran on and how often it ran; optionally waits behind a gate
// (and says when it has started, so the test can wait for that).
struct Job {
  std::atomic<int> runs{0};
  std::atomic<bool> started{false};
  std::atomic<pal::DWORD> tid{0};
  std::atomic<int> osPriority{-100};
  Gate* gate = nullptr;

  void Run() {
    tid.store(pal::GetCurrentThreadId());
    osPriority.store(pal::GetThreadPriority(pal::GetCurrentThread()));
    started.store(true);
    if (gate != nullptr) gate->Pass();
    runs.fetch_add(1);
  }
  ryDelegate Delegate() { return ryDelegate::Member<&Job::Run>(this); }
};

// An object to hand to Run as `keep`: counts its destruction and can run a hook on each release.
class Keep : public ryObject {
 public:
  explicit Keep(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
  ~Keep() override {
    if (destroyed_ != nullptr) destroyed_->fetch_add(1);
  }
  int Release() override {
    if (onRelease_ != nullptr) onRelease_(hookContext_);
    return ryObject::Release();
  }
  void OnEachRelease(void (*hook)(void*), void* context) {
    onRelease_ = hook;
    hookContext_ = context;
  }

 private:
  std::atomic<int>* destroyed_;
  void (*onRelease_)(void*) = nullptr;
  void* hookContext_ = nullptr;
};

}  // namespace pooltest
