// Events on futex words: auto-reset and manual-reset, unnamed or named.
//
// Where this departs from Windows events, and why:
// - An unnamed event is private to the process (also after fork: the child gets a copy).
// - A named event's state lives in a 16-byte file under /dev/shm (layout below and in
//   platform/README.md) so that a futex wait works across processes; the name follows the rules
//   of named_object.cpp (length, characters, one user, no namespaces).
// - At most 32767 threads may wait on one event at once; one more gets WAIT_FAILED
//   (ERROR_NOT_ENOUGH_MEMORY).
// - A process killed while it waits leaves its registration in a named event's word. The next
//   set hands the release to it; the next thread that then waits takes that release at once
//   (one spurious wake-up, which callers that re-test their condition absorb), after which the
//   count is right again.
// - WaitForSingleObject spins briefly (a few microseconds of pauses with a few yields of the
//   processor among them, see Spin) before it sleeps: in the channel a message usually follows
//   within that time, and neither side then enters the kernel. No PulseEvent, no OpenEventA, no
//   wait on several objects.
#include "pal/event.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

#include "event_word.h"
#include "kernel_object.h"
#include "named_object.h"

namespace pal {
namespace detail {
namespace event_word {
namespace {

// A few microseconds of polling before a wait goes to sleep (one pause is tens of cycles, about
// 25 ns on the machines we measured). In a channel-like producer and consumer on two cores this
// about doubles the message rate against no spin; spins ten times longer gain nothing there.
//
// The spin gives its processor away a few times (sched_yield) instead of only pausing. The
// kernel often puts a thread that a set has just woken onto the setter's processor, and the
// setter is then usually the one that waits for an answer (the pool's caller waiting on the
// job's signal right after handing the job over): a pure pause spin keeps that processor, and
// so the woken thread, waiting for the whole spin. The same holds for two sides of a channel
// that share one processor. A yield with nothing else to run returns at once (under a
// microsecond), so between two processors the spin goes on as before. Measured with
// bench/threadpool (hand-off from Run to the job starting, against Boost.Asio's pool) and
// bench/channel (the message rate): the first pauses catch an answer already under way on
// another core without a system call, and the total of pauses stays what the channel needs.
constexpr int kSpinPauses = 16;          // before the first yield
constexpr int kSpinYields = 4;           // each followed by kSpinPausesPerYield more pauses
constexpr int kSpinPausesPerYield = 28;  // 16 + 4 * 28 = 128 pauses in all

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Polls `ready` through the spin described above; true as soon as it returns true.
template <class Ready>
bool Spin(Ready ready) {
  for (int i = 0; i < kSpinPauses; ++i) {
    CpuRelax();
    if (ready()) return true;
  }
  for (int y = 0; y < kSpinYields; ++y) {
    sched_yield();
    if (ready()) return true;
    for (int i = 0; i < kSpinPausesPerYield; ++i) {
      CpuRelax();
      if (ready()) return true;
    }
  }
  return false;
}

int FutexOp(int op, bool shared) { return shared ? op : (op | FUTEX_PRIVATE_FLAG); }

void Wake(std::uint32_t* word, int count, bool shared) {
  syscall(SYS_futex, word, FutexOp(FUTEX_WAKE, shared), count, nullptr, nullptr, 0);
}

#if defined(__SANITIZE_THREAD__)
#define RY_PAL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RY_PAL_TSAN 1
#endif
#endif

timespec Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

[[maybe_unused]] bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Sleeps while *word == expected, until woken or the absolute CLOCK_MONOTONIC deadline (null:
// none). Returns true when the deadline has passed; a spurious return is fine, callers re-test.
bool SleepWhile(std::uint32_t* word, std::uint32_t expected, bool shared, const timespec* deadline) {
#ifdef RY_PAL_TSAN
  // ThreadSanitizer (GCC's runtime) holds back asynchronous signals until the thread enters one
  // of its interceptors, and a raw futex system call is none: a program blocked here would never
  // see SIGTERM. Under it, sleep in slices of 100 ms and pass through an intercepted call
  // between them.
  timespec slice = Now();
  slice.tv_nsec += 100'000'000L;
  if (slice.tv_nsec >= 1'000'000'000L) {
    slice.tv_nsec -= 1'000'000'000L;
    ++slice.tv_sec;
  }
  const bool lastSlice = deadline != nullptr && !Before(slice, *deadline);
  const long rc = syscall(SYS_futex, word, FutexOp(FUTEX_WAIT_BITSET, shared), expected,
                          lastSlice ? deadline : &slice, nullptr, FUTEX_BITSET_MATCH_ANY);
  const bool timedOut = rc != 0 && errno == ETIMEDOUT;
  if (timedOut && !lastSlice) {
    const timespec none{0, 0};
    nanosleep(&none, nullptr);  // delivers held-back signals
    return false;
  }
  return timedOut;
#else
  const long rc = syscall(SYS_futex, word, FutexOp(FUTEX_WAIT_BITSET, shared), expected, deadline,
                          nullptr, FUTEX_BITSET_MATCH_ANY);
  return rc != 0 && errno == ETIMEDOUT;
#endif
}

timespec DeadlineAfter(DWORD milliseconds) {
  timespec now = Now();
  now.tv_sec += milliseconds / 1000;
  now.tv_nsec += static_cast<long>(milliseconds % 1000) * 1'000'000L;
  if (now.tv_nsec >= 1'000'000'000L) {
    now.tv_nsec -= 1'000'000'000L;
    ++now.tv_sec;
  }
  return now;
}

// Takes S if it is set. Acquire: the taker sees what the setter wrote before its set.
bool TakeSignal(std::atomic_ref<std::uint32_t> w) {
  std::uint32_t v = w.load(std::memory_order_relaxed);
  while ((v & kSignalled) != 0) {
    if (w.compare_exchange_weak(v, v & ~kSignalled, std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

DWORD WaitAuto(std::uint32_t* word, bool shared, DWORD milliseconds) {
  std::atomic_ref<std::uint32_t> w(*word);
  if (TakeSignal(w)) return WAIT_OBJECT_0;
  if (milliseconds == 0) return WAIT_TIMEOUT;
  if (Spin([&] { return (w.load(std::memory_order_relaxed) & kSignalled) != 0 && TakeSignal(w); })) {
    return WAIT_OBJECT_0;
  }

  // Register, unless the event was set meanwhile (then take it: S = 1 implies W = 0).
  std::uint32_t v = w.load(std::memory_order_relaxed);
  for (;;) {
    if ((v & kSignalled) != 0) {
      if (w.compare_exchange_weak(v, v & ~kSignalled, std::memory_order_acquire, std::memory_order_relaxed)) {
        return WAIT_OBJECT_0;
      }
      continue;
    }
    if (Waiters(v) == kMaxWaiters) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return WAIT_FAILED;
    }
    // Relaxed: registering publishes nothing; it is ordered against sets by the word itself.
    if (w.compare_exchange_weak(v, v + kWaiterOne, std::memory_order_relaxed, std::memory_order_relaxed)) break;
  }

  const timespec deadline = milliseconds == INFINITE ? timespec{} : DeadlineAfter(milliseconds);
  const timespec* limit = milliseconds == INFINITE ? nullptr : &deadline;
  for (;;) {
    v = w.load(std::memory_order_relaxed);
    if (High(v) > 0) {
      // A set moved a waiter to the hand-offs; any registered waiter may take it.
      if (w.compare_exchange_weak(v, v - kHighOne, std::memory_order_acquire, std::memory_order_relaxed)) {
        return WAIT_OBJECT_0;
      }
      continue;
    }
    if (!SleepWhile(word, v, shared, limit)) continue;
    // Timed out. A hand-off that is there now may be the one whose wake-up came to us, so take
    // it rather than leave it to a sleeper that was never woken.
    v = w.load(std::memory_order_relaxed);
    for (;;) {
      if (High(v) > 0) {
        if (w.compare_exchange_weak(v, v - kHighOne, std::memory_order_acquire, std::memory_order_relaxed)) {
          return WAIT_OBJECT_0;
        }
        continue;
      }
      if (Waiters(v) == 0) return WAIT_TIMEOUT;  // only a foreign writer could cause this
      if (w.compare_exchange_weak(v, v - kWaiterOne, std::memory_order_relaxed, std::memory_order_relaxed)) {
        return WAIT_TIMEOUT;
      }
    }
  }
}

DWORD WaitManual(std::uint32_t* word, bool shared, DWORD milliseconds) {
  std::atomic_ref<std::uint32_t> w(*word);
  // Acquire on every read that may release the caller: it sees the setter's writes.
  if ((w.load(std::memory_order_acquire) & kSignalled) != 0) return WAIT_OBJECT_0;
  if (milliseconds == 0) return WAIT_TIMEOUT;
  if (Spin([&] { return (w.load(std::memory_order_acquire) & kSignalled) != 0; })) return WAIT_OBJECT_0;

  std::uint32_t v = w.load(std::memory_order_acquire);
  std::uint32_t generation = 0;
  for (;;) {
    if ((v & kSignalled) != 0) return WAIT_OBJECT_0;
    if (Waiters(v) == kMaxWaiters) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return WAIT_FAILED;
    }
    // Acquire on failure: the reloaded value may show S, which releases us. (Success is acquire
    // too only because a failure order may not be stronger than the success order.)
    if (w.compare_exchange_weak(v, v + kWaiterOne, std::memory_order_acquire, std::memory_order_acquire)) {
      generation = High(v);
      break;
    }
  }

  const timespec deadline = milliseconds == INFINITE ? timespec{} : DeadlineAfter(milliseconds);
  const timespec* limit = milliseconds == INFINITE ? nullptr : &deadline;
  for (;;) {
    v = w.load(std::memory_order_acquire);
    // A releasing set cleared W (our registration with it) and raised G.
    if (High(v) != generation) return WAIT_OBJECT_0;
    if (!SleepWhile(word, v, shared, limit)) continue;
    v = w.load(std::memory_order_acquire);
    for (;;) {
      if (High(v) != generation) return WAIT_OBJECT_0;
      if (Waiters(v) == 0) return WAIT_TIMEOUT;  // only a foreign writer could cause this
      if (w.compare_exchange_weak(v, v - kWaiterOne, std::memory_order_acquire, std::memory_order_acquire)) {
        return WAIT_TIMEOUT;
      }
    }
  }
}

}  // namespace

void Set(std::uint32_t* word, bool manual, bool shared) {
  std::atomic_ref<std::uint32_t> w(*word);
  std::uint32_t v = w.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint32_t waiters = Waiters(v);
    std::uint32_t next;
    if (manual) {
      // Release every registered waiter: clear W, raise G (it wraps within its 16 bits).
      next = waiters > 0 ? (((v | kSignalled) & ~kWaiterMask) + kHighOne) : (v | kSignalled);
    } else {
      // Hand the set to one registered waiter, or keep it in S for the next wait.
      next = waiters > 0 ? (v - kWaiterOne + kHighOne) : (v | kSignalled);
    }
    // Release, also when next == v (already set, nobody waiting): the store still heads a
    // release sequence that the waiter's acquire RMW reads from, so whoever takes the signal
    // sees everything written before this set.
    if (w.compare_exchange_weak(v, next, std::memory_order_release, std::memory_order_relaxed)) {
      // The only system call of a set, and only when somebody sleeps or is about to.
      if (waiters > 0) Wake(word, manual ? INT_MAX : 1, shared);
      return;
    }
  }
}

void Reset(std::uint32_t* word) {
  std::atomic_ref<std::uint32_t> w(*word);
  // Relaxed: a reset publishes nothing. Only S changes; registrations and hand-offs stay.
  w.fetch_and(~kSignalled, std::memory_order_relaxed);
}

DWORD Wait(std::uint32_t* word, bool manual, bool shared, DWORD milliseconds) {
  return manual ? WaitManual(word, shared, milliseconds) : WaitAuto(word, shared, milliseconds);
}

}  // namespace event_word

namespace {

// The file of a named event. All fields are 32-bit little-endian.
struct EventFile {
  std::uint32_t magic;    // kEventMagic
  std::uint32_t version;  // kEventVersion
  std::uint32_t flags;    // bit 0: manual reset
  std::uint32_t word;     // the state word (event_word.h)
};
static_assert(sizeof(EventFile) == 16 && offsetof(EventFile, word) == 12);
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free, "the word is shared between processes");

constexpr std::uint32_t kEventMagic = 0x56455952;  // "RYEV"
constexpr std::uint32_t kEventVersion = 1;
constexpr std::uint32_t kManualFlag = 1;

class EventObject final : public KernelObject {
 public:
  EventObject(bool manual, bool initial)
      : KernelObject(ObjectKind::Event), word_(&local_), manual_(manual), shared_(false),
        local_(event_word::Initial(initial)) {}

  EventObject(NamedFile&& file, EventFile* mapped)
      : KernelObject(ObjectKind::Event), word_(&mapped->word),
        manual_((mapped->flags & kManualFlag) != 0), shared_(true), file_(std::move(file)),
        mapped_(mapped) {}

  DWORD Wait(DWORD milliseconds) override {
    return event_word::Wait(word_, manual_, shared_, milliseconds);
  }
  void Set() { event_word::Set(word_, manual_, shared_); }
  void Reset() { event_word::Reset(word_); }
  LONG Waiters() const {
    // Relaxed: a snapshot for tests.
    return static_cast<LONG>(event_word::Waiters(std::atomic_ref<std::uint32_t>(*word_).load(std::memory_order_relaxed)));
  }

 private:
  ~EventObject() override {
    if (mapped_ != nullptr) munmap(mapped_, sizeof(EventFile));
    CloseNamed(file_);
  }

  std::uint32_t* word_;
  bool manual_;
  bool shared_;
  std::uint32_t local_ = 0;
  NamedFile file_;
  EventFile* mapped_ = nullptr;
};

HANDLE OpenNamedEvent(bool manual, bool initial, const char* name) {
  const InitNamed init = [&](int fd) -> DWORD {
    EventFile header{kEventMagic, kEventVersion, manual ? kManualFlag : 0u, event_word::Initial(initial)};
    return pwrite(fd, &header, sizeof(header), 0) == static_cast<ssize_t>(sizeof(header))
               ? ERROR_SUCCESS
               : ERROR_NOT_ENOUGH_MEMORY;
  };
  NamedFile file;
  bool existed = false;
  if (DWORD error = OpenNamed(NameKind::Event, name, true, sizeof(EventFile), init, file, existed);
      error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  struct stat st {};
  void* memory = MAP_FAILED;
  if (fstat(file.fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(EventFile))) {
    memory = mmap(nullptr, sizeof(EventFile), PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
  }
  auto* mapped = static_cast<EventFile*>(memory == MAP_FAILED ? nullptr : memory);
  if (mapped == nullptr || mapped->magic != kEventMagic || mapped->version != kEventVersion) {
    // Not an event of ours (a foreign file under our prefix): refuse it, as Windows refuses a
    // name that belongs to another kind of object.
    if (mapped != nullptr) munmap(mapped, sizeof(EventFile));
    CloseNamed(file);
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto* event = new (std::nothrow) EventObject(std::move(file), mapped);
  if (event == nullptr) {
    munmap(mapped, sizeof(EventFile));
    CloseNamed(file);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return ToHandle(event);
}

EventObject* EventFromHandle(HANDLE handle) {
  return ObjectFromHandle<EventObject>(handle, ObjectKind::Event);
}

}  // namespace
}  // namespace detail

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  if (name != nullptr && *name != '\0') {
    return detail::OpenNamedEvent(manualReset != FALSE, initialState != FALSE, name);
  }
  auto* event = new (std::nothrow) detail::EventObject(manualReset != FALSE, initialState != FALSE);
  if (event == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return detail::ToHandle(event);
}

BOOL SetEvent(HANDLE handle) {
  detail::EventObject* event = detail::EventFromHandle(handle);
  if (event == nullptr) return FALSE;
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  detail::EventObject* event = detail::EventFromHandle(handle);
  if (event == nullptr) return FALSE;
  event->Reset();
  return TRUE;
}

namespace testing {
LONG EventWaiters(HANDLE handle) {
  detail::EventObject* event = detail::EventFromHandle(handle);
  return event == nullptr ? -1 : event->Waiters();
}
}  // namespace testing

}  // namespace pal
