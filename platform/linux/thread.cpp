// Threads, ids, priorities, Sleep and the affinity masks.
//
// Where this departs from Windows threads, and why:
// - CREATE_SUSPENDED is not supported (CreateThread fails with ERROR_INVALID_PARAMETER); other
//   creation flags are ignored. A stack size smaller than the default stack is raised to it,
//   as Windows keeps its default reservation when asked for a smaller commit.
// - Priorities are nice values of the kernel thread, relative to the process's nice value at
//   start: lowest +2, below normal +1, normal 0, above normal -1, highest -2. Going below the
//   start value (above normal, or back to normal after below normal) needs CAP_SYS_NICE or a
//   raised RLIMIT_NICE; without it SetThreadPriority fails (ERROR_ACCESS_DENIED) and the thread
//   keeps its priority. Other priority values fail with ERROR_INVALID_PARAMETER.
// - A new thread starts at the normal priority when it may; a thread made by a lowered thread
//   without the right to raise stays at its creator's nice value (Linux threads inherit it).
// - GetThreadPriority reports the value last set through this layer, not one read back from the
//   kernel. Setting the priority of a thread that has ended only records it.
// - GetExitCodeThread returns FALSE while the thread runs (Windows returns TRUE with
//   STILL_ACTIVE, a value a thread could also return).
// - Threads cannot be suspended, terminated or waited on as a group; the process handle only
//   serves GetProcessAffinityMask, and only for the calling process. Affinity masks cover the
//   first 64 processors.
#include "pal/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "event_word.h"
#include "kernel_object.h"

namespace pal {
namespace detail {
namespace {

pid_t SystemThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Ids are cached per thread and per process; a forked child clears the caches.
thread_local DWORD t_threadId = 0;
std::atomic<DWORD> g_processId{0};

// The nice value that stands for THREAD_PRIORITY_NORMAL: the process's (its main thread's) at
// first use, which is before any thread of ours runs.
int BaseNice() {
  static const int nice = [] {
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    return errno == 0 ? value : 0;
  }();
  return nice;
}

std::atomic<unsigned> g_failNextCreates{0};

void ResetIdsInChild() {
  t_threadId = 0;
  g_processId.store(0, std::memory_order_relaxed);
}

// The caches must be cleared in a forked child; registered when they are first filled.
void ClearCachesOnFork() {
  static const int installed = pthread_atfork(nullptr, nullptr, ResetIdsInChild);
  (void)installed;
}


class ThreadObject;
thread_local ThreadObject* t_currentThread = nullptr;   // the object of a thread we started
thread_local int t_priority = THREAD_PRIORITY_NORMAL;   // for threads we did not start

bool NiceFor(int priority, int& nice) {
  if (priority < THREAD_PRIORITY_LOWEST || priority > THREAD_PRIORITY_HIGHEST) return false;
  nice = BaseNice() - priority;
  if (nice < -20) nice = -20;
  if (nice > 19) nice = 19;
  return true;
}

class ThreadObject final : public KernelObject {
 public:
  ThreadObject(LPTHREAD_START_ROUTINE start, LPVOID parameter)
      : KernelObject(ObjectKind::Thread), start_(start), parameter_(parameter) {}

  DWORD Wait(DWORD milliseconds) override {
    return event_word::Wait(&ended_, true, false, milliseconds);
  }

  static void* Main(void* self) {
    auto* thread = static_cast<ThreadObject*>(self);
    thread->Run();
    thread->Release();  // the thread's own reference
    return nullptr;
  }

  DWORD WaitForId() {
    // Acquire: pairs with the release store in Run, though only the value itself is needed.
    DWORD id = tid_.load(std::memory_order_acquire);
    while (id == 0) {
      tid_.wait(0, std::memory_order_acquire);
      id = tid_.load(std::memory_order_acquire);
    }
    return id;
  }

  bool ExitCode(DWORD& code) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!finished_) return false;
    code = exitCode_;
    return true;
  }

  // Lock order: mutex_ is a leaf lock, taken with no other lock held.
  BOOL SetPriority(int priority) {
    int nice = 0;
    if (!NiceFor(priority, nice)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    const DWORD tid = WaitForId();
    // Under the mutex the thread cannot finish, so its id cannot be reused by another thread.
    std::lock_guard<std::mutex> guard(mutex_);
    if (!finished_ && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    priority_ = priority;
    return TRUE;
  }

  int Priority() {
    std::lock_guard<std::mutex> guard(mutex_);
    return priority_;
  }

 private:
  ~ThreadObject() override = default;

  void Run() {
    t_currentThread = this;
    const pid_t tid = SystemThreadId();
    ClearCachesOnFork();
    t_threadId = static_cast<DWORD>(tid);
    // Release: whoever reads the id may act on the running thread.
    tid_.store(static_cast<DWORD>(tid), std::memory_order_release);
    tid_.notify_all();
    // Start at the normal priority, as a new Windows thread does, when the creator was lowered
    // and we have the right to raise it back; otherwise keep the inherited value.
    errno = 0;
    const int inherited = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno == 0 && inherited != BaseNice()) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), BaseNice());

    const DWORD code = start_(parameter_);

    {
      std::lock_guard<std::mutex> guard(mutex_);
      exitCode_ = code;
      finished_ = true;
    }
    event_word::Set(&ended_, true, false);
    t_currentThread = nullptr;
  }

  LPTHREAD_START_ROUTINE start_;
  LPVOID parameter_;
  std::atomic<DWORD> tid_{0};
  std::uint32_t ended_ = event_word::Initial(false);  // manual-reset, set when start_ returned
  std::mutex mutex_;
  bool finished_ = false;  // guarded by mutex_
  DWORD exitCode_ = 0;     // guarded by mutex_
  int priority_ = THREAD_PRIORITY_NORMAL;  // guarded by mutex_
};

std::size_t DefaultStackSize() {
  pthread_attr_t attributes;
  std::size_t size = 0;
  if (pthread_attr_init(&attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
  }
  return size;
}

// Parses the kernel's list of online processors ("0-3,8,10-11") into a mask of the first 64.
DWORD_PTR OnlineProcessorMask() {
  DWORD_PTR mask = 0;
  if (FILE* file = std::fopen("/sys/devices/system/cpu/online", "re")) {
    char text[512] = {};
    const bool read = std::fgets(text, sizeof(text), file) != nullptr;
    std::fclose(file);
    const char* p = text;
    while (read && *p >= '0' && *p <= '9') {
      char* end = nullptr;
      const long first = std::strtol(p, &end, 10);
      long last = first;
      if (*end == '-') last = std::strtol(end + 1, &end, 10);
      for (long cpu = first; cpu <= last && cpu < 64; ++cpu) mask |= DWORD_PTR{1} << cpu;
      p = *end == ',' ? end + 1 : end;
    }
  }
  if (mask == 0) {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    for (long cpu = 0; cpu < count && cpu < 64; ++cpu) mask |= DWORD_PTR{1} << cpu;
  }
  return mask;
}

}  // namespace
}  // namespace detail

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, DWORD* threadId) {
  (void)detail::BaseNice();  // fixed before the first thread of ours can change its own nice
  if (start == nullptr || (creationFlags & CREATE_SUSPENDED) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Take one injected failure if any are pending (relaxed: a plain counter for tests).
  unsigned pending = detail::g_failNextCreates.load(std::memory_order_relaxed);
  while (pending > 0) {
    if (detail::g_failNextCreates.compare_exchange_weak(pending, pending - 1, std::memory_order_relaxed)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  auto* thread = new (std::nothrow) detail::ThreadObject(start, parameter);
  if (thread == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  static const std::size_t defaultStack = detail::DefaultStackSize();
  if (stackSize > defaultStack) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    pthread_attr_setstacksize(&attributes, (stackSize + page - 1) / page * page);
  }
  thread->AddRef();  // the running thread's own reference
  pthread_t id;
  const int rc = pthread_create(&id, &attributes, &detail::ThreadObject::Main, thread);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    thread->Release();
    thread->Release();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (threadId != nullptr) *threadId = thread->WaitForId();
  SetLastError(ERROR_SUCCESS);
  return detail::ToHandle(thread);
}

BOOL GetExitCodeThread(HANDLE handle, DWORD* exitCode) {
  if (handle == detail::kCurrentThreadPseudo) return FALSE;  // it is running: it asks
  auto* thread = detail::ObjectFromHandle<detail::ThreadObject>(handle, detail::ObjectKind::Thread);
  if (thread == nullptr) return FALSE;
  if (exitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return thread->ExitCode(*exitCode) ? TRUE : FALSE;
}

HANDLE GetCurrentThread() { return detail::kCurrentThreadPseudo; }
HANDLE GetCurrentProcess() { return detail::kCurrentProcessPseudo; }

BOOL SetThreadPriority(HANDLE handle, int priority) {
  if (handle == detail::kCurrentThreadPseudo) {
    if (detail::t_currentThread != nullptr) return detail::t_currentThread->SetPriority(priority);
    int nice = 0;
    if (!detail::NiceFor(priority, nice)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(GetCurrentThreadId()), nice) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    detail::t_priority = priority;
    return TRUE;
  }
  auto* thread = detail::ObjectFromHandle<detail::ThreadObject>(handle, detail::ObjectKind::Thread);
  if (thread == nullptr) return FALSE;
  return thread->SetPriority(priority);
}

int GetThreadPriority(HANDLE handle) {
  if (handle == detail::kCurrentThreadPseudo) {
    return detail::t_currentThread != nullptr ? detail::t_currentThread->Priority() : detail::t_priority;
  }
  auto* thread = detail::ObjectFromHandle<detail::ThreadObject>(handle, detail::ObjectKind::Thread);
  if (thread == nullptr) return THREAD_PRIORITY_ERROR_RETURN;
  return thread->Priority();
}

DWORD GetCurrentThreadId() {
  if (detail::t_threadId == 0) {
    detail::ClearCachesOnFork();
    detail::t_threadId = static_cast<DWORD>(detail::SystemThreadId());
  }
  return detail::t_threadId;
}

DWORD GetCurrentProcessId() {
  // Relaxed: the value is the same whichever thread computes it.
  DWORD id = detail::g_processId.load(std::memory_order_relaxed);
  if (id == 0) {
    detail::ClearCachesOnFork();
    id = static_cast<DWORD>(getpid());
    detail::g_processId.store(id, std::memory_order_relaxed);
  }
  return id;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) pause();
  }
  timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

BOOL GetProcessAffinityMask(HANDLE process, DWORD_PTR* processMask, DWORD_PTR* systemMask) {
  if (process != detail::kCurrentProcessPseudo) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (processMask == nullptr || systemMask == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD_PTR online = detail::OnlineProcessorMask();
  cpu_set_t set;
  CPU_ZERO(&set);
  DWORD_PTR mask = 0;
  if (sched_getaffinity(getpid(), sizeof(set), &set) == 0) {
    for (int cpu = 0; cpu < 64 && cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) mask |= DWORD_PTR{1} << cpu;
    }
  }
  *processMask = (mask & online) != 0 ? (mask & online) : online;
  *systemMask = online;
  return TRUE;
}

namespace testing {
void FailNextCreateThreads(unsigned count) {
  detail::g_failNextCreates.store(count, std::memory_order_relaxed);
}
}  // namespace testing

}  // namespace pal
