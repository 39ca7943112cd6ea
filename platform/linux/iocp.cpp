// I/O completion ports: a queue of packets that any number of threads wait on, and one epoll
// set whose readiness events run the sockets' parked operations.
//
// How waiting works: the waiting threads take turns. While the queue is empty, one of them (the
// leader) sleeps in epoll_wait; the others sleep on their own futex word, most recent
// first (as Windows wakes its waiters in LIFO order, which keeps warm threads busy). When the
// leader's epoll_wait returns, it only lists the sockets it reports and wakes sleepers for
// them; any waiter that takes a listed socket runs its parked operations (so the system calls
// are spread over the threads), keeps the first completion they make and returns it itself, and
// queues the others before it lets go of the socket's lock, so a closesocket that follows finds
// every operation either parked (it aborts them) or finished. A thread that leaves while nobody
// runs epoll_wait hands that turn to a sleeper. A packet queued by another thread goes
// to a sleeper, or, when there is none, wakes the leader through an eventfd in the epoll set.
// No thread of its own is needed, and a completion is returned by the thread that made it,
// without a hand-off. A completion made by starting an operation (a send that finished at once)
// goes to the shared queue, never to one private to the starting thread: a thread that then
// waits for it (a stream send waits for the one before) would otherwise wait for itself.
//
// Where this departs from Windows, and why:
// - The concurrency value is ignored: every waiter may run at once (Linux cannot tell when a
//   thread that took a packet blocks elsewhere, which is what the value is measured against).
// - Ports cannot be tied to files, only to sockets of pal/winsock.h; CreateIoCompletionPort with
//   any other file handle fails with ERROR_INVALID_PARAMETER.
// - After CloseHandle the packets still queued are dropped (at once: the port never reads the
//   OVERLAPPEDs of dropped completions again, so the program may free or reuse them) and every
//   waiter, present and future, gets FALSE with ERROR_ABANDONED_WAIT_0; operations of sockets still tied to the port
//   are refused (WSAEINVAL). The object itself lives on while tied sockets or waiters hold it.
// - A posted packet whose OVERLAPPED is null is delivered as TRUE with a null OVERLAPPED (as on
//   Windows); posted packets are kept in nodes the port pools, not in the OVERLAPPED.
#include "pal/iocp.h"

#include <linux/futex.h>
#include <sys/eventfd.h>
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

// Wake-ups decided under a port's lock and made after it is let go, by the same thread.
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

// Makes the wake-ups this thread decided while it held a port's lock.
void MakePendingWakes() {
  for (int i = 0; i < t_wakes.count; ++i) FutexWake(t_wakes.words[i]);
  t_wakes.count = 0;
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

}  // namespace

Port* Port::Create() {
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
  event.data.u64 = kWakeTag;
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event) != 0) {
    close(wakeFd);
    close(epollFd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* port = new (std::nothrow) Port(epollFd, wakeFd);
  if (port == nullptr) {
    close(wakeFd);
    close(epollFd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return port;
}

Port::Port(int epollFd, int wakeFd) : KernelObject(ObjectKind::Port), epollFd_(epollFd), wakeFd_(wakeFd) {}

Port::~Port() {
  // The queue was emptied when the handle was closed (OnHandleClosed); only the port's own
  // packets are left to free.
  while (SocketState* socket = PopReadyLocked()) socket->readyEvents = 0;
  while (PostedPacket* p = freePackets_) {
    freePackets_ = reinterpret_cast<PostedPacket*>(p->entry.next);
    delete p;
  }
  close(wakeFd_);
  close(epollFd_);
}

bool Port::Register(int fd, std::uint32_t generation) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.u64 = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(fd)) << 32) | generation;
  return epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void Port::Unregister(int fd) { epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr); }

void Port::AppendLocked(PortEntry* head, PortEntry* tail) {
  if (head == nullptr) return;
  if (tail_ == nullptr) {
    head_ = head;
  } else {
    tail_->next = head;
  }
  tail_ = tail;
}

void Port::FreePacketLocked(PostedPacket* p) {
  p->entry.next = reinterpret_cast<PortEntry*>(freePackets_);
  freePackets_ = p;
}

PortEntry* Port::PopLocked() {
  PortEntry* e = head_;
  if (e != nullptr) {
    head_ = e->next;
    if (head_ == nullptr) tail_ = nullptr;
  }
  return e;
}

void Port::PushSleeperLocked(Sleeper& s) {
  s.below = top_;
  s.above = nullptr;
  if (top_ != nullptr) top_->above = &s;
  top_ = &s;
}

void Port::RemoveSleeperLocked(Sleeper& s) {
  if (s.above != nullptr) {
    s.above->below = s.below;
  } else {
    top_ = s.below;
  }
  if (s.below != nullptr) s.below->above = s.above;
}

bool Port::WakeOneLocked() {
  Sleeper* s = top_;
  if (s == nullptr) return false;
  RemoveSleeperLocked(*s);
  s->woken = true;
  ++pendingWakes_;
  s->word.store(1, std::memory_order_release);
  if (t_wakes.count < PendingWakes::kRoom) {
    t_wakes.words[t_wakes.count++] = &s->word;
  } else {
    FutexWake(&s->word);
  }
  return true;
}

void Port::Enqueue(PortEntry* entry) {
  entry->next = nullptr;
  bool writeWake = false;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (closed_.load(std::memory_order_relaxed)) {
      if (entry->posted) FreePacketLocked(reinterpret_cast<PostedPacket*>(entry));
      return;
    }
    AppendLocked(entry, entry);
    writeWake = !WakeOneLocked() && ArmWakeLocked();
  }
  MakePendingWakes();
  if (writeWake) PokeEpoll();
}

bool Port::ArmWakeLocked() {
  if (!inEpoll_ || wakeArmed_) return false;
  wakeArmed_ = true;
  return true;
}

void Port::PokeEpoll() {
  const std::uint64_t one = 1;
  // The caller's reference (a tied socket's, a waiter's or the poster's) keeps the eventfd open.
  [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof(one));
}

BOOL Port::Post(DWORD bytes, ULONG_PTR key, LPOVERLAPPED overlapped) {
  PostedPacket* p = nullptr;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (closed_.load(std::memory_order_relaxed)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    p = freePackets_;
    if (p != nullptr) freePackets_ = reinterpret_cast<PostedPacket*>(p->entry.next);
  }
  if (p == nullptr) {
    p = new (std::nothrow) PostedPacket;
    if (p == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
  }
  p->entry.posted = true;
  p->bytes = bytes;
  p->key = key;
  p->overlapped = overlapped;
  Enqueue(&p->entry);
  return TRUE;
}

void Port::OnHandleClosed() {
  bool writeWake = false;
  {
    std::lock_guard<std::mutex> guard(mu_);
    closed_.store(true, std::memory_order_release);
    // Drop the queue now. An operation's entry lives in its caller's OVERLAPPED, which the
    // program may free or reuse as soon as it knows the packet can never be dequeued: it is
    // never read again. Posted packets are the port's own and go back to its pool.
    PortEntry* e = head_;
    head_ = tail_ = nullptr;
    while (e != nullptr) {
      PortEntry* next = e->next;
      if (e->posted) FreePacketLocked(reinterpret_cast<PostedPacket*>(e));
      e = next;
    }
    while (WakeOneLocked()) {
    }
    writeWake = ArmWakeLocked();
  }
  MakePendingWakes();
  if (writeWake) PokeEpoll();
}

void Port::Flush(Batch& batch) {
  if (batch.kept == nullptr && batch.head != nullptr) {
    batch.kept = batch.head;
    batch.head = batch.head->next;
    if (batch.head == nullptr) batch.tail = nullptr;
    --batch.count;
  }
  if (batch.count == 0) return;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (!closed_.load(std::memory_order_relaxed)) {
      AppendLocked(batch.head, batch.tail);
      for (unsigned i = 0; i < batch.count && WakeOneLocked(); ++i) {
      }
    }
  }
  MakePendingWakes();
  batch.head = batch.tail = nullptr;
  batch.count = 0;
}

SocketState* Port::PopReadyLocked() {
  SocketState* socket = readyHead_;
  if (socket == nullptr) return nullptr;
  readyHead_ = socket->readyNext;
  if (readyHead_ != nullptr) {
    readyHead_->readyPrev = nullptr;
  } else {
    readyTail_ = nullptr;
  }
  socket->readyNext = socket->readyPrev = nullptr;
  socket->readyPort = nullptr;
  return socket;
}

void Port::ForgetReady(SocketState& socket) {
  std::lock_guard<std::mutex> guard(mu_);
  if (socket.readyPort != this) return;
  if (socket.readyPrev != nullptr) {
    socket.readyPrev->readyNext = socket.readyNext;
  } else {
    readyHead_ = socket.readyNext;
  }
  if (socket.readyNext != nullptr) {
    socket.readyNext->readyPrev = socket.readyPrev;
  } else {
    readyTail_ = socket.readyPrev;
  }
  socket.readyNext = socket.readyPrev = nullptr;
  socket.readyPort = nullptr;
  socket.readyEvents = 0;
}

void Port::Lead(int timeoutMs, bool& drainedWake) {
  epoll_event events[kMaxEvents];
  int n = epoll_wait(epollFd_, events, kMaxEvents, timeoutMs);
  if (n <= 0) return;  // time-out, or EINTR: the caller loops and re-checks its deadline
  std::unique_lock<std::mutex> guard(mu_);
  unsigned listed = 0;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t data = events[i].data.u64;
    if (data == kWakeTag) {
      std::uint64_t value = 0;
      [[maybe_unused]] const ssize_t r = read(wakeFd_, &value, sizeof(value));
      drainedWake = true;
      continue;
    }
    const auto fd = static_cast<std::uint32_t>(data >> 32);
    const auto generation = static_cast<std::uint32_t>(data);
    SocketState* socket = FindSocket(fd);
    // Checked under this port's lock: a close bumps the generation before it takes this lock to
    // take the socket off the list, so a socket closed meanwhile is either skipped here or
    // taken off again by that close.
    if (socket == nullptr || socket->generation.load(std::memory_order_relaxed) != generation) continue;
    socket->readyEvents |= events[i].events;
    if (socket->readyPort == this) continue;  // listed already: the events join
    socket->readyPort = this;
    socket->readyGeneration = generation;
    socket->readyFd = fd;
    socket->readyNext = nullptr;
    socket->readyPrev = readyTail_;
    if (readyTail_ != nullptr) {
      readyTail_->readyNext = socket;
    } else {
      readyHead_ = socket;
    }
    readyTail_ = socket;
    ++listed;
  }
  // This thread runs the first listed socket itself; sleepers take the others.
  for (unsigned i = 1; i < listed && WakeOneLocked(); ++i) {
  }
  guard.unlock();
  MakePendingWakes();
}


BOOL Port::Get(DWORD* bytes, ULONG_PTR* key, LPOVERLAPPED* overlapped, DWORD milliseconds) {
  using Clock = std::chrono::steady_clock;
  const bool infinite = milliseconds == INFINITE;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : milliseconds);
  bool led = false;
  PortEntry* got = nullptr;
  DWORD failure = WAIT_TIMEOUT;

  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closed_.load(std::memory_order_relaxed)) {
      failure = ERROR_ABANDONED_WAIT_0;
      break;
    }
    if ((got = PopLocked()) != nullptr) break;
    if (SocketState* socket = PopReadyLocked()) {
      const std::uint32_t events = socket->readyEvents;
      const std::uint32_t generation = socket->readyGeneration;
      const std::uint32_t fd = socket->readyFd;
      socket->readyEvents = 0;
      lock.unlock();
      MakePendingWakes();
      Batch batch(this);
      RunReady(*socket, fd, events, generation, batch);
      lock.lock();
      // The first completion it made is its own, unless the port was closed meanwhile.
      if (batch.kept != nullptr && !closed_.load(std::memory_order_relaxed)) {
        got = batch.kept;
        break;
      }
      continue;
    }

    // One sleep (epoll_wait or the futex below) lasts at most INT_MAX ms (24.8 days): a longer
    // time-out is slept in turns, each re-measured against the real deadline.
    int remainingMs = -1;
    if (!infinite) {
      const std::int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      remainingMs = left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left, INT_MAX));
    }
    if (!leading_) {
      if (remainingMs == 0 && led) break;  // one last look has been taken
      leading_ = true;
      inEpoll_ = true;
      led = true;
      lock.unlock();
      MakePendingWakes();
      bool drainedWake = false;
      Lead(remainingMs, drainedWake);
      lock.lock();
      leading_ = false;
      inEpoll_ = false;
      if (drainedWake) wakeArmed_ = false;
      continue;  // this thread takes the first packet the events made, if one is left
    }
    if (remainingMs == 0) break;
    Sleeper sleeper;
    PushSleeperLocked(sleeper);
    lock.unlock();
    MakePendingWakes();
    timespec until{};
    if (!infinite) {
      clock_gettime(CLOCK_MONOTONIC, &until);
      const long long ms = remainingMs;
      until.tv_sec += static_cast<time_t>(ms / 1000);
      until.tv_nsec += static_cast<long>((ms % 1000) * 1'000'000);
      if (until.tv_nsec >= 1'000'000'000) {
        until.tv_nsec -= 1'000'000'000;
        ++until.tv_sec;
      }
    }
    FutexSleep(sleeper.word, infinite ? nullptr : &until);
    lock.lock();
    if (sleeper.woken) {
      --pendingWakes_;
    } else {
      RemoveSleeperLocked(sleeper);
    }
  }

  // Leaving: if nobody runs epoll_wait and no woken sleeper is on its way, hand the turn on so
  // that readiness events are not left waiting while threads sleep.
  if (!leading_ && pendingWakes_ == 0 && !closed_.load(std::memory_order_relaxed) && top_ != nullptr) {
    WakeOneLocked();
  }

  if (got == nullptr) {
    lock.unlock();
    MakePendingWakes();
    *overlapped = nullptr;
    *bytes = 0;
    SetLastError(failure);
    return FALSE;
  }
  if (got->posted) {
    auto* p = reinterpret_cast<PostedPacket*>(got);
    *bytes = p->bytes;
    *key = p->key;
    *overlapped = p->overlapped;
    FreePacketLocked(p);
    lock.unlock();
    MakePendingWakes();
    return TRUE;
  }
  lock.unlock();
  MakePendingWakes();
  OpState* op = OpOf(got);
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

void FinishOp(OpState* op, DWORD error, Batch* batch) {
  OVERLAPPED* ov = OverlappedOf(op);
  op->error = error;
  ov->Internal = error;
  ov->InternalHigh = op->done;
  // Read before queueing: once queued, a waiter may take the OVERLAPPED and reuse it.
  Port* port = op->port;
  const bool release = op->holdsPortRef;
  if (batch != nullptr && batch->port == port) {
    batch->Push(&op->entry);
  } else {
    port->Enqueue(&op->entry);
  }
  if (release) port->Release();
}

}  // namespace detail

HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR, DWORD) {
  if (fileHandle != INVALID_HANDLE_VALUE || existingPort != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return detail::ToHandle(detail::Port::Create());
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
  const BOOL result = object->Get(bytes, key, overlapped, milliseconds);
  object->Release();
  return result;
}

BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, LPOVERLAPPED overlapped) {
  auto* object = detail::ObjectFromHandle<detail::Port>(port, detail::ObjectKind::Port);
  if (object == nullptr) return FALSE;
  return object->Post(bytes, key, overlapped);
}

}  // namespace pal
