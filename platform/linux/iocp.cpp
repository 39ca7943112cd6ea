// I/O completion ports: a queue of packets that any number of threads wait on, and one epoll
// set whose readiness events run the sockets' parked operations.
//
// How waiting works: the waiting threads take turns. While the queue is empty, one of them (the
// leader) sleeps in epoll_wait; the others sleep on their own condition variable, most recent
// first (as Windows wakes its waiters in LIFO order, which keeps warm threads busy). When the
// leader's epoll_wait returns, it runs the operations that became ready, socket by socket; the
// completions of one socket are queued in one step before that socket's lock is let go (so a
// closesocket that follows is never overtaken by them). The leader then takes a packet itself
// and hands the others (and, if nobody else will take it, the next turn at epoll_wait) to
// sleepers. A packet queued by another thread goes
// to a sleeper, or, when there is none, wakes the leader through an eventfd in the epoll set.
// No thread of its own is needed, and a completion found by the leader is delivered without a
// hand-off.
//
// Where this departs from Windows, and why:
// - The concurrency value is ignored: every waiter may run at once (Linux cannot tell when a
//   thread that took a packet blocks elsewhere, which is what the value is measured against).
// - Ports cannot be tied to files, only to sockets of pal/winsock.h; CreateIoCompletionPort with
//   any other file handle fails with ERROR_INVALID_PARAMETER.
// - After CloseHandle the packets still queued are dropped and every waiter, present and
//   future, gets FALSE with ERROR_ABANDONED_WAIT_0; operations of sockets still tied to the port
//   are refused (WSAEINVAL). The object itself lives on while tied sockets or waiters hold it.
// - A posted packet whose OVERLAPPED is null is delivered as TRUE with a null OVERLAPPED (as on
//   Windows); posted packets are kept in nodes the port pools, not in the OVERLAPPED.
#include "pal/iocp.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>

#include "completion_port.h"
#include "socket_state.h"
#include "wsa_error.h"

namespace pal {
namespace detail {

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
  while (SocketState* socket = PopReadyLocked()) socket->readyEvents = 0;
  while (PostedPacket* p = freePackets_) {
    freePackets_ = reinterpret_cast<PostedPacket*>(p->entry.next);
    delete p;
  }
  while (PortEntry* e = PopLocked()) {
    if (e->posted) delete reinterpret_cast<PostedPacket*>(e);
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
  // Notified under the lock: once woken is set the sleeper may return and its condition
  // variable (on its stack) go away as soon as the lock is free.
  s->cv.notify_one();
  return true;
}

void Port::Enqueue(PortEntry* entry) {
  entry->next = nullptr;
  bool writeWake = false;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (closed_.load(std::memory_order_relaxed)) return;
    AppendLocked(entry, entry);
    if (!WakeOneLocked() && inEpoll_ && !wakeArmed_) {
      wakeArmed_ = true;
      writeWake = true;
    }
  }
  if (writeWake) {
    const std::uint64_t one = 1;
    // The caller's reference (a tied socket's, or the poster's) keeps the eventfd open.
    [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof(one));
  }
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
    while (WakeOneLocked()) {
    }
    if (inEpoll_ && !wakeArmed_) {
      wakeArmed_ = true;
      writeWake = true;
    }
  }
  if (writeWake) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof(one));
  }
}

void Port::Flush(Batch& batch) {
  if (batch.count == 0) return;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (!closed_.load(std::memory_order_relaxed)) {
      AppendLocked(batch.head, batch.tail);
      unsigned wakes = batch.count;
      if (batch.leaderTakesOne) --wakes;
      for (unsigned i = 0; i < wakes && WakeOneLocked(); ++i) {
      }
    }
  }
  batch.leaderTakesOne = false;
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
  std::lock_guard<std::mutex> guard(mu_);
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
      Batch batch(this);
      RunReady(*socket, fd, events, generation, batch);
      lock.lock();
      continue;  // this thread takes the first packet it made, if no other thread took it
    }

    int remainingMs = -1;
    if (!infinite) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      remainingMs = left > 0 ? static_cast<int>(left) : 0;
    }
    if (!leading_) {
      if (remainingMs == 0 && led) break;  // one last look has been taken
      leading_ = true;
      inEpoll_ = true;
      led = true;
      lock.unlock();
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
    while (!sleeper.woken && !closed_.load(std::memory_order_relaxed)) {
      if (infinite) {
        sleeper.cv.wait(lock);
      } else if (sleeper.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        break;
      }
    }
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
    p->entry.next = reinterpret_cast<PortEntry*>(freePackets_);
    freePackets_ = p;
    lock.unlock();
    return TRUE;
  }
  lock.unlock();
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
