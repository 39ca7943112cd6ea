// I/O completion ports: queues of packets that any number of threads wait on, and epoll sets
// whose readiness events run the sockets' parked operations.
//
// Shards. A port made with a concurrency N above 1 is N shards (completion_port.h), each with its
// own epoll set, queue, lock and sleepers; otherwise it is one shard that all waiters share. A
// socket's readiness and completions belong to the shard of its descriptor number; a thread's
// home is the shard dealt to it when it first waits on the port. With one thread per shard (the
// socket layer's loops) everything of a socket stays on one thread: no lock is contended and no
// thread wakes another for a completion.
//
// How waiting works within a shard: its waiting threads take turns. While its queue is empty,
// one of them (the leader) sleeps in epoll_wait; the others sleep on their own futex word, most
// recent first (as Windows wakes its waiters in LIFO order, which keeps warm threads busy). When
// the leader's epoll_wait returns, it lists the sockets it reports and wakes sleepers for them;
// any waiter that takes a listed socket runs its parked operations, keeps the first completion
// they make and returns it itself, and queues the others before it lets go of the socket's
// lock, so a closesocket that follows finds every operation either parked (it aborts them) or
// finished. A thread that leaves while nobody runs epoll_wait hands that turn to a sleeper. A
// packet queued by another thread goes to a sleeper, or, when there is none, wakes the leader
// through an eventfd in the epoll set. No thread of its own is needed. A completion made by
// starting an operation (a send that finished at once) goes to its socket's shard, whose thread
// takes it on its next call without a wake-up.
//
// A shard's queue is served before its ready sockets and its epoll set, except that after 64
// queued completions in a row the ready sockets are run and the epoll set is looked at without
// waiting: completions that make further completions at once (a receive reposted on a socket
// with more data waiting) would otherwise keep the queue from ever emptying, and sockets that
// wait for readiness in the same shard would starve.
//
// Stealing, the answer to a thread that stays away (a long notification, a thread the scheduler
// does not run): a thread with nothing at home looks at the other shards before it sleeps, and
// takes a completion, a ready socket to run, or a turn of epoll_wait that does not wait, from a
// shard that needs help. No thread waits for a socket's lock to run its readiness: when another
// thread holds it, the events are handed to the holder (socket_state.h). Which shard needs help, who watches a shard that nobody waits on and who is
// recruited to: the balancer decides all of it, by the one rule written in balancer.h. Posted
// packets are left to such a shard's own threads while they wait on it. When every thread
// waits, none has a time-out: an idle port does not wake.
//
// Timers (pal/port_timer.h, port_timer.cpp) are a third kind of entry beside operations and
// posted packets. Each shard keeps the deadlines of its timers; the top of every look at a shard
// (ServeLocked) queues the firings that are due, and the leader's epoll_wait ends at the nearest
// deadline (Lead). A timer entry taken off the queue may turn out cancelled (TimerState::Claim):
// the waiter then takes the next entry.
//
// Where this departs from Windows, and why:
// - The concurrency value is the number of shards (at most 64; 0 and 1 give one): threads that
//   keep waiting on the port should number at least as many. Every waiter may run at once
//   (Linux cannot tell when a thread that took a packet blocks elsewhere, which is what Windows
//   measures the value against). With fewer waiters than shards the shards without one are
//   served by stealing, up to Balancer::kWatchMs late and with the waiters waking as often
//   (their timers not so: a watcher's wait ends at their nearest deadline too).
// - A thread that sleeps in a port's wait until a timer's deadline has its timer slack (the
//   kernel's leeway on its timed sleeps, 50 us by default) set to 1 ns, from then on: otherwise
//   every firing would be up to 50 us late. Its other timed sleeps are then exact too.
// - Ports cannot be tied to files, only to sockets of pal/winsock.h; CreateIoCompletionPort with
//   any other file handle fails with ERROR_INVALID_PARAMETER.
// - After CloseHandle the packets still queued are dropped (at once: the port never reads the
//   OVERLAPPEDs of dropped completions again, so the program may free or reuse them) and every
//   waiter, present and future, gets FALSE with ERROR_ABANDONED_WAIT_0; operations of sockets
//   still tied to the port are refused (WSAEINVAL). The object itself lives on while tied
//   sockets or waiters hold it.
// - A posted packet whose OVERLAPPED is null is delivered as TRUE with a null OVERLAPPED (as on
//   Windows); posted packets are kept in nodes the port pools, not in the OVERLAPPED. A packet
//   posted by a thread that waits on the port goes to its home shard, any other to the shards
//   that a thread waits on, in turn (PostShard); packets in different shards have no order
//   between them.
#include "pal/iocp.h"

#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <new>

#include "completion_port.h"
#include "pal/check.h"
#include "port_timer.h"
#include "socket_state.h"
#include "wsa_error.h"

namespace pal {
namespace detail {
namespace {

#if defined(__SANITIZE_THREAD__)
#define RY_PAL_PORT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RY_PAL_PORT_TSAN 1
#endif
#endif

// Wake-ups decided under a shard's lock and made as it is let go (ShardMutex), by the same thread.
struct PendingWakes {
  static constexpr int kRoom = 32;
  std::atomic<std::uint32_t>* words[kRoom];
  int count = 0;
};
thread_local PendingWakes t_wakes;

void FutexWake(std::atomic<std::uint32_t>* word) {
  // The word may already be gone (its sleeper saw the flag on its own and returned): a wake of
  // an address nobody waits on does nothing, and one that reaches a later waiter at the same
  // address is a spurious wake-up, which every futex waiter tolerates.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Sleeps while *word is 0, until the absolute CLOCK_MONOTONIC deadline (null: none). Returns
// false when the deadline has passed.
bool FutexSleep(std::atomic<std::uint32_t>& word, const timespec* deadline) {
  while (word.load(std::memory_order_acquire) == 0) {
    const timespec* until = deadline;
#if defined(RY_PAL_PORT_TSAN)
    // Under ThreadSanitizer sleep in slices, passing an intercepted call between them, so that a
    // signal held back by the runtime is delivered (as the events do).
    timespec slice{};
    clock_gettime(CLOCK_MONOTONIC, &slice);
    slice.tv_nsec += 100'000'000;
    if (slice.tv_nsec >= 1'000'000'000) {
      slice.tv_nsec -= 1'000'000'000;
      ++slice.tv_sec;
    }
    if (until == nullptr || slice.tv_sec < until->tv_sec ||
        (slice.tv_sec == until->tv_sec && slice.tv_nsec < until->tv_nsec)) {
      until = &slice;
    }
    usleep(0);
#endif
    const long rc = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, 0u, until,
                            nullptr, FUTEX_BITSET_MATCH_ANY);
    if (rc != 0 && errno == ETIMEDOUT && until == deadline) return word.load(std::memory_order_acquire) != 0;
  }
  return true;
}

// One sleep (epoll_wait or the futex) lasts at most INT_MAX ms (24.8 days): a longer time-out
// is slept in turns, each re-measured against the real deadline (MonotonicUs microseconds). 0
// once it has passed.
int MillisecondsUntil(std::uint64_t deadlineUs) {
  const std::uint64_t now = MonotonicUs();
  if (deadlineUs <= now) return 0;
  const std::uint64_t left = (deadlineUs - now + 999u) / 1000u;
  return static_cast<int>(std::min<std::uint64_t>(left, INT_MAX));
}

// What a wait hands back: the packet taken, or the failure with nothing taken.
BOOL Deliver(const Taken& taken, DWORD* bytes, ULONG_PTR* key, LPOVERLAPPED* overlapped) {
  if (taken.entry == nullptr) {  // a posted packet
    *bytes = taken.bytes;
    *key = taken.key;
    *overlapped = taken.overlapped;
    return TRUE;
  }
  OpState* op = OpOf(taken.entry);
  OVERLAPPED* ov = OverlappedOf(op);
  *bytes = static_cast<DWORD>(ov->InternalHigh);
  *key = op->key;
  *overlapped = ov;
  const auto status = static_cast<DWORD>(ov->Internal);
  if (status != 0) {
    SetLastError(status);
    return FALSE;
  }
  return TRUE;
}

BOOL Fail(DWORD failure, DWORD* bytes, LPOVERLAPPED* overlapped) {
  *overlapped = nullptr;
  *bytes = 0;
  SetLastError(failure);
  return FALSE;
}

}  // namespace

void MakePendingWakes() {
  for (int i = 0; i < t_wakes.count; ++i) FutexWake(t_wakes.words[i]);
  t_wakes.count = 0;
}

namespace {

// Tells ports apart from earlier ones at the same address (a thread's home is keyed by it).
std::atomic<std::uint64_t> g_portIds{0};

// The calling thread's home shard, for the one port it waited on last.
struct Home {
  std::uint64_t port = 0;
  unsigned shard = 0;
};
thread_local Home t_home;

// Whether the calling thread's timer slack has been set to 1 ns (SleepPrecisely).
thread_local bool t_preciseSleeps = false;

// For a thread about to sleep until a timer's deadline: without the kernel's default slack of
// 50 us on its sleeps, which would add as much to every firing (set once per thread).
void SleepPrecisely() {
  if (!t_preciseSleeps) {
    t_preciseSleeps = true;
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }
}

// Makes a shard: its epoll set, and the eventfd in it that wakes its epoll_wait. Null (with the
// last error set) when it cannot.
ShardPtr MakeShard(std::uint16_t index) {
  const int epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) {
    SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    close(epollFd);
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  epoll_event event{};
  event.events = EPOLLIN;  // level-triggered: stays ready until the leader drains it
  event.data.u64 = ~std::uint64_t{0};
  // Each shard on cache lines of its own: it is written by its own threads all the time.
  void* memory = ::operator new(sizeof(Shard), std::align_val_t{64}, std::nothrow);
  if (memory == nullptr || epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event) != 0) {
    if (memory != nullptr) ::operator delete(memory, std::align_val_t{64});
    close(wakeFd);
    close(epollFd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return ShardPtr(new (memory) Shard(index, epollFd, wakeFd));
}

// Takes `n` off a shard's count of queued entries and listed sockets, which changes only under
// the shard's lock.
void ShrinkBacklog(std::atomic<unsigned>& backlog, unsigned n) {
  [[maybe_unused]] const unsigned before = backlog.fetch_sub(n, std::memory_order_relaxed);
  RY_ASSERT(before >= n);
}

}  // namespace

Shard::~Shard() {
  close(wakeFd);
  close(epollFd);
}

void ShardDeleter::operator()(Shard* s) const {
  s->~Shard();
  ::operator delete(s, std::align_val_t{64});
}

Port* Port::Create(unsigned shards) {
  shards = std::clamp(shards, 1u, kMaxShards);
  std::unique_ptr<ShardPtr[]> made(new (std::nothrow) ShardPtr[shards]);
  if (made == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::unique_ptr<Presence*[]> presences(new (std::nothrow) Presence*[shards]);
  if (presences == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  for (unsigned i = 0; i < shards; ++i) {
    made[i] = MakeShard(static_cast<std::uint16_t>(i));
    if (made[i] == nullptr) return nullptr;  // the ones made go with `made`
    presences[i] = &made[i]->presence;
  }
  Port* port = new (std::nothrow) Port(std::move(made), std::move(presences), shards);
  if (port == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return port;
}

Port::Port(std::unique_ptr<ShardPtr[]> shards, std::unique_ptr<Presence*[]> presences, unsigned count)
    : KernelObject(ObjectKind::Port), shards_(std::move(shards)), presences_(std::move(presences)), count_(count),
      balancer_(presences_.get(), count, MonotonicUs), id_(g_portIds.fetch_add(1, std::memory_order_relaxed) + 1) {}

Port::~Port() {
  // The queues were emptied when the handle was closed (OnHandleClosed); the shards free their
  // own packets and descriptors.
  for (unsigned i = 0; i < count_; ++i) {
    ShardLock guard(shards_[i]->mu);
    while (shards_[i]->ready.Pop().socket != nullptr) {
    }
  }
}

Shard& Port::HomeShard() {
  if (t_home.port != id_) {
    t_home.port = id_;
    t_home.shard = nextHome_.fetch_add(1, std::memory_order_relaxed) % count_;
  }
  return *shards_[t_home.shard];
}

bool Port::Register(int fd, std::uint32_t generation) {
  Shard& s = *shards_[ShardIndexOf(static_cast<std::uint32_t>(fd))];
  epoll_event event{};
  // EPOLLPRI: urgent data stops a receive short with more data behind it (SocketState::tryEveryReceive).
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;
  event.data.u64 = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(fd)) << 32) | generation;
  if (epoll_ctl(s.epollFd, EPOLL_CTL_ADD, fd, &event) != 0) return false;
  s.presence.registered.fetch_add(1, std::memory_order_relaxed);
  // A socket in a shard that nobody waits on (its thread is in a notification that made the
  // socket, say): see that another thread watches it.
  if (count_ > 1 && !balancer_.Attends(s.index)) Recruit(s);
  return true;
}

void Port::Unregister(int fd, SocketState& socket) {
  Shard& s = *shards_[ShardIndexOf(static_cast<std::uint32_t>(fd))];
  if (epoll_ctl(s.epollFd, EPOLL_CTL_DEL, fd, nullptr) == 0) s.presence.registered.fetch_sub(1, std::memory_order_relaxed);
  ShardLock guard(s.mu);
  // Listed only ever in the shard of its descriptor, under that shard's lock. A close bumps the
  // generation before it comes here, so an epoll turn running meanwhile either skips the socket
  // or listed it already and it is taken off again now.
  if (s.ready.Remove(socket)) ShrinkBacklog(s.presence.backlog, 1);
}

void Port::AppendLocked(Shard& s, PortEntry* head, PortEntry* tail, unsigned count) {
  if (head == nullptr) return;
  s.queue.Append(head, tail);
  s.presence.backlog.fetch_add(count, std::memory_order_relaxed);
}

bool Port::PopLocked(Shard& s, Taken& taken) {
  while (PortEntry* e = s.queue.Pop()) {
    ShrinkBacklog(s.presence.backlog, 1);
    taken = Taken{};
    if (e->posted) {
      auto* p = reinterpret_cast<PostedPacket*>(e);
      taken.posted = true;
      taken.bytes = p->bytes;
      taken.key = p->key;
      taken.overlapped = p->overlapped;
      s.queue.FreePacket(p);
    } else if (e->timer) {
      if (!TakeTimerLocked(s, TimerOf(e), taken)) continue;  // cancelled: the next one
    } else {
      taken.entry = e;
    }
    return true;
  }
  return false;
}

bool Port::WakeOneLocked(Shard& s) {
  Sleeper* sleeper = s.queue.WakeTop();
  if (sleeper == nullptr) return false;
  sleeper->word.store(1, std::memory_order_release);
  if (t_wakes.count < PendingWakes::kRoom) {
    t_wakes.words[t_wakes.count++] = &sleeper->word;
  } else {
    FutexWake(&sleeper->word);
  }
  return true;
}

bool Port::ArmWakeLocked(Shard& s) {
  if (!s.inEpoll || s.wakeArmed) return false;
  s.wakeArmed = true;
  return true;
}

void Port::PokeEpoll(Shard& s) {
  const std::uint64_t one = 1;
  // The caller's reference (a tied socket's, a waiter's or the poster's) keeps the eventfd open.
  [[maybe_unused]] const ssize_t n = write(s.wakeFd, &one, sizeof(one));
}

void Port::PassTurnLocked(Shard& s) {
  if (!s.leading && s.queue.WokenOnTheirWay() == 0 && !closed_.load(std::memory_order_relaxed) && s.queue.HasSleepers()) {
    WakeOneLocked(s);
  }
}

void Port::Enqueue(PortEntry* entry) {
  entry->next = nullptr;
  Shard& s = ShardOf(entry);
  bool writeWake = false;
  {
    ShardLock guard(s.mu);
    if (closed_.load(std::memory_order_relaxed)) {
      if (entry->posted) s.queue.FreePacket(reinterpret_cast<PostedPacket*>(entry));
      if (entry->timer) DropTimer(TimerOf(entry));
      return;
    }
    AppendLocked(s, entry, entry, 1);
    // A thread of the shard that is running (queueing its own completion) needs no wake-up: it
    // takes the entry on its next call.
    writeWake = !WakeOneLocked(s) && ArmWakeLocked(s);
  }
  if (writeWake) PokeEpoll(s);
  // Queued where nobody waits (its thread is in a notification, or has stopped calling): see
  // that another thread looks after it should that thread stay away.
  if (count_ > 1 && !balancer_.Attends(s.index)) Recruit(s);
}

unsigned Port::PostShard() {
  // A thread that waits on this port posts to its own shard, and comes back for the packet.
  if (t_home.port == id_) return t_home.shard;
  // Any other deals its posts out among the shards that a thread waits on, so that a packet is
  // handed at once to a thread that can take it (a posted packet belongs to no shard's sockets).
  // Only when nobody waits anywhere does it go where the turn falls.
  const unsigned first = nextPost_.fetch_add(1, std::memory_order_relaxed) % count_;
  for (unsigned i = 0; i < count_; ++i) {
    const unsigned index = (first + i) % count_;
    if (balancer_.Attends(index)) return index;
  }
  return first;
}

BOOL Port::Post(DWORD bytes, ULONG_PTR key, LPOVERLAPPED overlapped) {
  const unsigned index = PostShard();
  Shard& s = *shards_[index];
  PostedPacket* p = nullptr;
  {
    ShardLock guard(s.mu);
    if (closed_.load(std::memory_order_relaxed)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    p = s.queue.TakePacket();
  }
  if (p == nullptr) {
    p = new (std::nothrow) PostedPacket;
    if (p == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
  }
  p->entry.posted = true;
  p->entry.timer = false;
  p->entry.shard = static_cast<std::uint16_t>(index);
  p->bytes = bytes;
  p->key = key;
  p->overlapped = overlapped;
  Enqueue(&p->entry);
  return TRUE;
}

void Port::OnHandleClosed() {
  // Set before any shard's lock is taken: a queueing that takes a shard's lock after this
  // close has been through it sees the flag; one before has its entry dropped below.
  closed_.store(true, std::memory_order_release);
  for (unsigned i = 0; i < count_; ++i) {
    Shard& s = *shards_[i];
    bool writeWake = false;
    {
      ShardLock guard(s.mu);
      // Drop the queue now. An operation's entry lives in its caller's OVERLAPPED, which the
      // program may free or reuse as soon as it knows the packet can never be dequeued: it is
      // never read again. Posted packets are the port's own and go back to its pool.
      PortEntry* e = s.queue.TakeAll();
      while (e != nullptr) {
        PortEntry* next = e->next;
        if (e->posted) s.queue.FreePacket(reinterpret_cast<PostedPacket*>(e));
        if (e->timer) DropTimer(TimerOf(e));  // the handle's reference keeps the port
        ShrinkBacklog(s.presence.backlog, 1);
        e = next;
      }
      while (WakeOneLocked(s)) {
      }
      writeWake = ArmWakeLocked(s);
    }
    if (writeWake) PokeEpoll(s);
  }
}

void Port::Flush(Batch& batch) {
  if (batch.keepFirst && batch.kept == nullptr && batch.head != nullptr) {
    batch.kept = batch.head;
    batch.head = batch.head->next;
    if (batch.head == nullptr) batch.tail = nullptr;
    --batch.count;
  }
  if (batch.count == 0) return;
  Shard& s = *batch.shard;
  bool writeWake = false;
  {
    ShardLock guard(s.mu);
    if (!closed_.load(std::memory_order_relaxed)) {
      AppendLocked(s, batch.head, batch.tail, batch.count);
      unsigned woken = 0;
      while (woken < batch.count && WakeOneLocked(s)) ++woken;
      // A thread of another shard ran this shard's socket (stealing) while this shard's own
      // thread came back and now sleeps in epoll_wait: it must take what is left.
      writeWake = woken < batch.count && ArmWakeLocked(s);
    }
  }
  if (writeWake) PokeEpoll(s);
  batch.head = batch.tail = nullptr;
  batch.count = 0;
}

ReadyList::Ready Port::PopReadyLocked(Shard& s) {
  const ReadyList::Ready ready = s.ready.Pop();
  if (ready.socket != nullptr) ShrinkBacklog(s.presence.backlog, 1);
  return ready;
}

void Port::Lead(Shard& s, int timeoutMs, std::uint64_t timerUs, bool& drainedWake) {
  epoll_event events[kMaxEvents];
  int n;
  if (timerUs != TimerStore::kNever && (timeoutMs < 0 || timerUs < static_cast<std::uint64_t>(timeoutMs) * 1000u)) {
    // To the microsecond: a time-out in milliseconds, rounded up so as not to end early, would
    // make every timer up to a millisecond late.
    SleepPrecisely();
    const timespec wait{static_cast<time_t>(timerUs / 1'000'000u), static_cast<long>(timerUs % 1'000'000u) * 1000};
    n = epoll_pwait2(s.epollFd, events, kMaxEvents, &wait, nullptr);
  } else {
    n = epoll_wait(s.epollFd, events, kMaxEvents, timeoutMs);
  }
  // Running again: what its epoll set holds from now on is this leader's to take.
  if (timeoutMs != 0) balancer_.LeaderRuns(s.index);
  if (n <= 0) return;  // time-out, or EINTR: the caller loops and re-checks its deadline
  ShardLock guard(s.mu);
  unsigned listed = 0;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t data = events[i].data.u64;
    if (data == kWakeTag) {
      std::uint64_t value = 0;
      [[maybe_unused]] const ssize_t r = read(s.wakeFd, &value, sizeof(value));
      drainedWake = true;
      continue;
    }
    const auto fd = static_cast<std::uint32_t>(data >> 32);
    SocketState* socket = FindSocket(fd);
    if (socket != nullptr && s.ready.Add(*socket, static_cast<std::uint32_t>(data), events[i].events)) ++listed;
  }
  s.presence.backlog.fetch_add(listed, std::memory_order_relaxed);
  // This thread runs the first listed socket itself; sleepers of the shard take the others.
  for (unsigned i = 1; i < listed && WakeOneLocked(s); ++i) {
  }
  guard.unlock();
}

Port::Served Port::RunListedLocked(Shard& s, const ReadyList::Ready& ready, Taken& taken) {
  s.mu.unlock();
  Batch batch(this, &s);
  RunReady(*ready.socket, ready.events, ready.generation, batch);
  s.mu.lock();
  // The first completion it made is this thread's own, unless the port was closed meanwhile.
  if (batch.kept != nullptr && !closed_.load(std::memory_order_relaxed)) {
    taken = Taken{};
    taken.entry = batch.kept;
    return Served::Got;
  }
  return Served::Worked;
}

void Port::LeadLocked(Shard& s, int timeoutMs, std::uint64_t wakeAtUs) {
  RY_ASSERT(timeoutMs == 0 || s.leading);
  std::uint64_t timerUs = TimerStore::kNever;
  if (timeoutMs != 0) {
    // The leader's own wait (a look beside it, or one that does not wait, leaves this alone).
    const std::uint64_t now = MonotonicUs();
    timerUs = std::min(s.timers.WaitUs(now), wakeAtUs == TimerStore::kNever ? TimerStore::kNever
                                                                            : wakeAtUs - std::min(wakeAtUs, now));
    const std::uint64_t waitUs =
        timeoutMs < 0 ? timerUs : std::min<std::uint64_t>(timerUs, static_cast<std::uint64_t>(timeoutMs) * 1000u);
    s.sleepsUntilUs = waitUs == TimerStore::kNever ? TimerStore::kNever : now + waitUs;
  }
  s.mu.unlock();
  bool drainedWake = false;
  Lead(s, timeoutMs, timerUs, drainedWake);
  s.mu.lock();
  if (drainedWake) s.wakeArmed = false;
}

Port::Served Port::ServeLocked(Shard& s, Taken& taken, bool lead, int leadMs, bool& led, bool besideItsThreads,
                               std::uint64_t wakeAtUs) {
  FireDueLocked(s);
  if (s.queuedInARow >= kQueuedInARow) {
    s.queuedInARow = 0;
    s.readinessTurn = true;
  }
  if (s.readinessTurn) {
    // Readiness's turn: every listed socket, then one look at the epoll set that does not wait
    // (what it lists is run at the next turn), then the queue again.
    if (const ReadyList::Ready ready = PopReadyLocked(s); ready.socket != nullptr) return RunListedLocked(s, ready, taken);
    s.readinessTurn = false;
    if (!s.leading) {
      LeadLocked(s, 0);
      return Served::Worked;
    }
  }
  // A posted packet is left to the shard's own threads when they wait: it may be meant to wake
  // one of them (to see a flag, say), and would wake nobody if a helper took it.
  const bool mayPop = !besideItsThreads || (!s.queue.Empty() && !s.queue.Front()->posted);
  if (mayPop && PopLocked(s, taken)) {
    ++s.queuedInARow;
    return Served::Got;
  }
  s.queuedInARow = 0;
  if (const ReadyList::Ready ready = PopReadyLocked(s); ready.socket != nullptr) return RunListedLocked(s, ready, taken);
  if (!lead || s.leading) return Served::Nothing;
  led = true;
  if (leadMs == 0) {
    // A turn that does not wait claims no lead: a thread that comes to wait on the shard
    // meanwhile leads it itself, rather than sleep until this turn ends (which, for a thread
    // the scheduler does not run, may be long after).
    LeadLocked(s, 0);
    return Served::Worked;
  }
  s.leading = true;
  s.inEpoll = true;
  balancer_.LeaderSleeps(s.index);
  LeadLocked(s, leadMs, wakeAtUs);
  s.leading = false;
  s.inEpoll = false;
  return Served::Worked;
}

bool Port::Steal(Shard& home, std::uint64_t nowUs, Taken& taken, bool anyAway) {
  for (unsigned i = 1; i < count_; ++i) {
    Shard& s = *shards_[(home.index + i) % count_];
    const Balancer::Help help = balancer_.HelpFor(s.index, nowUs, anyAway);
    if (help == Balancer::Help::None) continue;
    const bool inside = help == Balancer::Help::Inside;
    ShardLock lock(s.mu);
    if (inside && (s.queue.Empty() || s.queue.Front()->posted) && s.ready.Empty()) {
      if (!s.inEpoll || !balancer_.SleptLong(s.index, nowUs)) continue;
      LookBesideLeaderLocked(s, nowUs);
    }
    bool led = false;
    bool got = false;
    // Its queue, its ready sockets, or (when nobody leads it) one turn of its epoll_wait that
    // does not wait, and then the sockets that turn listed.
    for (int step = 0; step < 4 && !closed_.load(std::memory_order_relaxed); ++step) {
      const Served served = ServeLocked(s, taken, !led && !inside, 0, led, inside);
      if (served == Served::Got) {
        got = true;
        break;
      }
      if (served == Served::Nothing) break;
    }
    // What is left of it is its own threads' again: see that a leader asleep in epoll_wait wakes
    // for it, should it have been merely about to run, or have come to lead meanwhile (or should
    // the look have drained its wake, which may have been for a deadline sooner than its own).
    const bool writeWake = (!s.queue.Empty() || !s.ready.Empty() || s.timers.NearestUs() < s.sleepsUntilUs) &&
                           ArmWakeLocked(s);
    PassTurnLocked(s);
    lock.unlock();
    if (writeWake) PokeEpoll(s);
    if (got) return true;
  }
  return false;
}

void Port::LookBesideLeaderLocked(Shard& s, std::uint64_t nowUs) {
  if (!balancer_.ClaimLook(nowUs) || closed_.load(std::memory_order_relaxed)) return;
  // Beside the leader's own epoll_wait: each event goes to one of the two, and both list what
  // they get under the shard's lock.
  LeadLocked(s, 0);
}

void Port::Recruit(Shard& left) {
  if (!balancer_.Recruit()) return;
  for (unsigned i = 1; i < count_; ++i) {
    Shard& s = *shards_[(left.index + i) % count_];
    if (!balancer_.Attends(s.index)) continue;
    bool writeWake = false;
    bool woke = false;
    {
      ShardLock guard(s.mu);
      woke = WakeOneLocked(s);
      if (!woke) woke = writeWake = ArmWakeLocked(s);
    }
    if (writeWake) PokeEpoll(s);
    if (woke) return;
  }
}

BOOL Port::Get(DWORD* bytes, ULONG_PTR* key, LPOVERLAPPED* overlapped, DWORD milliseconds, PortTimer** callback,
                std::uint64_t& deadlineUs) {
  const bool infinite = milliseconds == INFINITE;
  const bool timed = !infinite && milliseconds != 0;
  // A loop calls here for every completion: a turn that finds its work at once reads the clock
  // once at most, as it comes (for the balancer's stamps across shards, and for the deadline of
  // the first turn of a timed wait), and leaves with that reading.
  std::uint64_t now = 0;
  if (balancer_.Stamps() || (timed && deadlineUs == 0)) now = balancer_.Now();
  if (timed && deadlineUs == 0) deadlineUs = now + std::uint64_t{milliseconds} * 1000u;
  Shard& home = HomeShard();
  balancer_.Enter(home.index, now);
  bool stale = false;  // the turn helped, slept or waited in epoll_wait: `now` is old by then
  bool led = false;
  bool looked = false;  // the other shards were looked at since this thread last slept
  bool got = false;
  Taken taken;
  DWORD failure = WAIT_TIMEOUT;

  ShardLock lock(home.mu);
  for (;;) {
    if (closed_.load(std::memory_order_relaxed)) {
      failure = ERROR_ABANDONED_WAIT_0;
      break;
    }
    const Served atHome = ServeLocked(home, taken, false, 0, led);
    if (atHome == Served::Got) {
      got = true;
      break;
    }
    if (atHome == Served::Worked) continue;
    if (count_ > 1 && !looked) {
      // Nothing at home: help a shard whose threads are away, then look at home once more
      // before sleeping (something may have come meanwhile, with nobody to wake for it).
      looked = true;
      stale = true;
      lock.unlock();
      // A look that does not wait (the last serving of what is left when the loops have ended,
      // say) cannot wait for the others to count as stalled either: it takes from every shard
      // that nobody waits on.
      got = Steal(home, balancer_.Now(), taken, !infinite && milliseconds == 0);
      lock.lock();
      if (got) break;
      continue;
    }

    const int remainingMs = infinite ? -1 : timed ? MillisecondsUntil(deadlineUs) : 0;
    if (remainingMs == 0 && (led || home.leading)) break;  // one last look has been taken
    stale = true;
    // Counted as a sleeper before looking at the other shards (balancer.h). A watcher sleeps only
    // until a shard nobody waits on may count as stalled.
    balancer_.Sleeping();
    const bool watching = balancer_.Watching(home.index);
    int sleepMs = remainingMs;
    if (watching && (sleepMs < 0 || sleepMs > Balancer::kWatchMs)) sleepMs = Balancer::kWatchMs;
    // ... or, sooner, until a deadline of a shard it watches: those timers are then no later
    // than the shard's own would be.
    const std::uint64_t wakeAtUs = watching ? WatchedDueUs(home) : TimerStore::kNever;
    looked = false;
    if (!home.leading) {
      const Served served = ServeLocked(home, taken, true, sleepMs, led, false, wakeAtUs);
      balancer_.Awake(watching);
      if (served == Served::Got) {
        got = true;
        break;
      }
      continue;  // this thread takes the first packet the events made, if one is left
    }
    SleepLocked(home, sleepMs, wakeAtUs);
    balancer_.Awake(watching);
  }

  // Leaving: if nobody runs epoll_wait and no woken sleeper is on its way, hand the turn on so
  // that readiness events are not left waiting while threads sleep.
  PassTurnLocked(home);
  lock.unlock();
  // Nobody of this shard waits now: see that some other thread watches it.
  if (stale && balancer_.Stamps()) now = balancer_.Now();
  if (balancer_.Leave(home.index, now)) Recruit(home);

  if (got && taken.timer != nullptr) {
    *callback = taken.timer;
    *bytes = taken.bytes;
    return TRUE;
  }
  return got ? Deliver(taken, bytes, key, overlapped) : Fail(failure, bytes, overlapped);
}

std::uint64_t Port::WatchedDueUs(const Shard& home) const {
  const std::uint64_t now = MonotonicUs();
  std::uint64_t soonest = TimerStore::kNever;
  for (unsigned i = 1; i < count_; ++i) {
    const Shard& s = *shards_[(home.index + i) % count_];
    const std::uint64_t due = s.nearestDueUs.load(std::memory_order_relaxed);
    // One whose threads left only just now is not helped yet: it is left to the watch's turns.
    if (due < soonest && !balancer_.Attends(s.index) &&
        balancer_.HelpFor(s.index, std::max(due, now), false) == Balancer::Help::Away) {
      soonest = due;
    }
  }
  return soonest;
}

void Port::SleepLocked(Shard& home, int sleepMs, std::uint64_t wakeAtUs) {
  Sleeper sleeper;
  home.queue.PushSleeper(sleeper);
  home.mu.unlock();
  timespec until{};
  if (sleepMs >= 0) {
    clock_gettime(CLOCK_MONOTONIC, &until);
    const long long ms = sleepMs;
    until.tv_sec += static_cast<time_t>(ms / 1000);
    until.tv_nsec += static_cast<long>((ms % 1000) * 1'000'000);
    if (until.tv_nsec >= 1'000'000'000) {
      until.tv_nsec -= 1'000'000'000;
      ++until.tv_sec;
    }
  }
  const bool untilDue = wakeAtUs != TimerStore::kNever &&
                        (sleepMs < 0 || wakeAtUs < static_cast<std::uint64_t>(until.tv_sec) * 1'000'000u +
                                                       static_cast<std::uint64_t>(until.tv_nsec) / 1000u);
  if (untilDue) {
    SleepPrecisely();
    until.tv_sec = static_cast<time_t>(wakeAtUs / 1'000'000u);
    until.tv_nsec = static_cast<long>(wakeAtUs % 1'000'000u) * 1000;
  }
  FutexSleep(sleeper.word, sleepMs < 0 && !untilDue ? nullptr : &until);
  home.mu.lock();
  if (sleeper.woken) {
    home.queue.Arrived();
  } else {
    home.queue.RemoveSleeper(sleeper);
  }
}

void FinishOp(OpState* op, DWORD error, Batch* batch) {
  OVERLAPPED* ov = OverlappedOf(op);
  op->error = error;
  ov->Internal = error;
  ov->InternalHigh = op->done;
  // Read before queueing: once queued, a waiter may take the OVERLAPPED and reuse it.
  Port* port = op->port;
  const bool release = op->holdsPortRef;
  if (batch != nullptr && batch->port == port && batch->shard->index == op->entry.shard) {
    batch->Push(&op->entry);
  } else {
    port->Enqueue(&op->entry);
  }
  if (release) port->Release();
}

void SettleOp(OpState* op) {
  OVERLAPPED* ov = OverlappedOf(op);
  ov->Internal = 0;
  ov->InternalHigh = op->done;
  if (op->holdsPortRef) op->port->Release();
}

}  // namespace detail

HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR, DWORD concurrency) {
  if (fileHandle != INVALID_HANDLE_VALUE || existingPort != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return detail::ToHandle(detail::Port::Create(concurrency));
}

HANDLE CreateIoCompletionPort(SOCKET socket, HANDLE existingPort, ULONG_PTR key, DWORD) {
  auto* port = detail::ObjectFromHandle<detail::Port>(existingPort, detail::ObjectKind::Port);
  if (port == nullptr) return nullptr;
  if (port->Closed()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  detail::LockedSocket s(socket);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (s->port == port) return existingPort;
  if (s->port != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!port->Register(s.Fd(), s->generation.load(std::memory_order_relaxed))) {
    SetLastError(errno == ENOMEM || errno == ENOSPC ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  port->AddRef();
  s->port = port;
  s->key = key;
  return existingPort;
}

BOOL GetQueuedCompletionStatus(HANDLE port, DWORD* bytes, ULONG_PTR* key, LPOVERLAPPED* overlapped,
                               DWORD milliseconds) {
  if (overlapped != nullptr) *overlapped = nullptr;
  if (bytes == nullptr || key == nullptr || overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* object = detail::ObjectFromHandle<detail::Port>(port, detail::ObjectKind::Port);
  if (object == nullptr) return FALSE;
  // The wait holds its own reference: CloseHandle from another thread wakes it, and the object
  // stays until the wait has left it.
  object->AddRef();
  // The deadline of a timed wait, set by the first turn from the clock it reads as it comes.
  std::uint64_t deadlineUs = 0;
  BOOL result;
  for (;;) {
    detail::PortTimer* callback = nullptr;
    result = object->Get(bytes, key, overlapped, milliseconds, &callback, deadlineUs);
    if (callback == nullptr) break;
    // A callback timer's firing: run here, outside the port (as a packet's handling would be),
    // and wait on for what is left of the time.
    object->RunTimer(*callback, *bytes);
  }
  object->Release();
  return result;
}

BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, LPOVERLAPPED overlapped) {
  auto* object = detail::ObjectFromHandle<detail::Port>(port, detail::ObjectKind::Port);
  if (object == nullptr) return FALSE;
  // The post holds its own reference: once the packet is queued a waiter may take it and the
  // program may close the port in answer, while the post still wakes a thread of it.
  object->AddRef();
  const BOOL result = object->Post(bytes, key, overlapped);
  object->Release();
  return result;
}

}  // namespace pal
