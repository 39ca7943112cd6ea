// AcceptEx and GetAcceptExSockaddrs.
//
// An AcceptEx runs in two steps. First it waits in its listener's accept queue until accept4
// yields a connection; that descriptor is then moved onto the accept socket's number with dup3,
// so the SOCKET the caller made beforehand becomes the connection, and it is put in the epoll
// set again (the old socket's registration went with it). Then it waits on the accept socket
// for the first data, up to the length given, and completes, through the listener's port with
// the listener's key, with the count of first-data bytes (0 when the client closed without
// sending). Both addresses are written when the connection is taken.
//
// A listener that has had an AcceptEx takes every connection the kernel has queued whenever it is
// readable, as a plain epoll server does, not only one per AcceptEx waiting: the ones no AcceptEx
// waits for are held, oldest first, and the next AcceptEx takes the oldest at once. So a burst of
// clients larger than the kernel's queue never has SYNs dropped (which the clients send again
// only a second later) while the application's accepts catch up. The rule that keeps a held
// connection from being forgotten: connections are held only while no AcceptEx waits in the
// listener's queue (one that waits is served only by the next readiness, which a held
// connection no longer brings), and an AcceptEx posted then takes one at once. Held connections
// are bounded, and never take the last quarter of the descriptor table (accept sockets must
// still be made to take them); what does not fit waits in the kernel's queue, taken as AcceptEx
// calls take held ones. They go with the listener's close.
//
// A waiting AcceptEx is known to both of its sockets: the accept socket's `pendingAccept`, and
// the listener's `acceptQueue` (waiting for a connection), `handingOver` (connection taken, not
// yet moved) or `waitingAccepts` (waiting for first data). All of these are guarded by one accept
// lock, so closing either socket finds the operation in any step and aborts it before the close
// returns (a taken connection not yet moved is closed with it). The move runs after the
// listener's lock is let go, by whichever thread took connections (any of them may move any
// operation of the listener's `handingOver`), under the accept socket's lock and the accept lock:
// it first checks that no close claimed the operation meanwhile, and holds the accept lock until
// the operation is finished or linked where a close finds it.
// Lock order: a socket's lock, then the accept lock, then a port's lock; two sockets' locks are
// never held together.
//
// The address areas: each of localAddressLength and remoteAddressLength bytes (at least 32),
// local first, right after the receiveDataLength bytes of data:
//   bytes 0-3   the address length, 32-bit native order (16 for IPv4; 0 when not written)
//   bytes 4-7   zero
//   bytes 8-23  the sockaddr_in
//   bytes 24-   zero
//
// Where this departs from Windows, and why:
// - The accept socket must be an open, unconnected stream socket of this layer, and tied to a
//   port when receiveDataLength is above 0 (its first-data wait is run by that port's epoll
//   set); otherwise AcceptEx is refused with WSAEINVAL (WSAENOTSOCK when it is not a socket).
//   The listener must be listening and tied to a port; the completion goes there.
// - The address areas use the layout above (Windows keeps its own undocumented layout); only
//   GetAcceptExSockaddrs reads them. Areas shorter than 32 bytes are refused with WSAEINVAL.
// - SO_CONNECT_TIME counts from the moment the connection moved onto the accept socket (for a
//   held one, a little after the kernel gave it).
// - A connection that the client resets before it is taken is skipped silently (Linux reports
//   it to accept4 as ECONNABORTED); one reset while waiting for first data completes as failed
//   with WSAECONNRESET.
// - Once the listener is closed, an accept that had already taken its connection is aborted too
//   (ERROR_OPERATION_ABORTED). A connection already moved stays on the accept socket until that
//   is closed; one not yet moved is closed with the listener.
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "op_runner.h"
#include "wsa_error.h"

namespace pal {
namespace detail {
namespace {

constexpr DWORD kAddressArea = 32;
constexpr std::size_t kAddressOffset = 8;

// Guards every socket's `pendingAccept`, `acceptQueue`, `handingOver`, `waitingAccepts`, `held`, the
// links of the operations in them, and their phase and acceptTemp once they were queued.
std::mutex g_acceptLock;

}  // namespace

// The connections taken for a listener ahead of its AcceptEx calls (see the top of this file).
struct HeldConnections {
  std::deque<int> connections;  // oldest first
  int stopAt = 0;               // no more are taken once one gets a descriptor this high
  bool full = false;            // the last drain stopped with connections perhaps left queued
};

namespace {

using Held = HeldConnections;
constexpr std::size_t kMaxHeld = 16384;

// A listener's held list, made at its first AcceptEx. Descriptor numbers come lowest first, so a
// number in the last quarter of the table means three quarters are in use.
Held& HeldFor(SocketState& listener) {
  if (listener.held == nullptr) {
    listener.held = new Held();
    rlimit limit{};
    const rlim_t table = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    listener.held->stopAt = static_cast<int>(std::min<rlim_t>(table, 1u << 30) / 4 * 3);
  }
  return *listener.held;
}

// accept4 errors that mean "this one is gone, the next may be there": a client that reset before
// it was taken (ECONNABORTED), or a network error Linux passes on.
bool TakeNext(int error) {
  return error == EINTR || error == ECONNABORTED || error == EPROTO || error == ENETDOWN ||
         error == ENOPROTOOPT || error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH ||
         error == EOPNOTSUPP || error == ENETUNREACH;
}

// Takes what the kernel has queued for the listener into its held list, until the queue is empty
// or the list is full; an error (no descriptor to spare) leaves the rest in the queue.
void Drain(int fd, Held& held) {
  held.full = true;
  while (held.connections.size() < kMaxHeld) {
    const int connection = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) {
      if (TakeNext(errno)) continue;
      held.full = false;
      return;
    }
    held.connections.push_back(connection);
    if (connection >= held.stopAt) return;
  }
}

void Append(AcceptList& list, OpState* op) {
  op->u.accept.next = nullptr;
  op->u.accept.prev = list.tail;
  if (list.tail != nullptr) {
    list.tail->u.accept.next = op;
  } else {
    list.head = op;
  }
  list.tail = op;
}

void Unlink(AcceptList& list, OpState* op) {
  if (op->u.accept.prev != nullptr) {
    op->u.accept.prev->u.accept.next = op->u.accept.next;
  } else {
    list.head = op->u.accept.next;
  }
  if (op->u.accept.next != nullptr) {
    op->u.accept.next->u.accept.prev = op->u.accept.prev;
  } else {
    list.tail = op->u.accept.prev;
  }
  op->u.accept.prev = op->u.accept.next = nullptr;
}

// The listener list an operation waits in, by its step.
AcceptList& ListOf(SocketState& listener, const OpState* op) {
  switch (op->phase) {
    case OpPhase::Accepted:
      return listener.handingOver;
    case OpPhase::FirstData:
      return listener.waitingAccepts;
    default:
      return listener.acceptQueue;
  }
}

// Takes an operation out of both of its sockets' bookkeeping (under the accept lock).
void Detach(OpState* op) {
  if (SocketState* listener = FindSocket(op->u.accept.listenSocket)) Unlink(ListOf(*listener, op), op);
  if (SocketState* target = FindSocket(op->u.accept.acceptSocket)) {
    if (target->pendingAccept == op) {
      target->pendingAccept = nullptr;
      target->acceptWaiting.store(false, std::memory_order_relaxed);
    }
  }
}

// One try to take a connection for `op` off the listener: the oldest held one, else one from the
// kernel's queue. `held` is the listener's list (null before its first AcceptEx).
Step TryAccept(int fd, OpState& op, Held* held) {
  auto take = [&op](int connection) {
    op.u.accept.acceptTemp = connection;
    op.phase = OpPhase::Accepted;
    op.error = 0;
    return Step::Done;
  };
  if (held != nullptr && !held->connections.empty()) {
    const int connection = held->connections.front();
    held->connections.pop_front();
    // A full list may have left connections in the kernel's queue, which signals no new
    // readiness for them: they come up behind it.
    if (held->full) Drain(fd, *held);
    return take(connection);
  }
  for (;;) {
    const int connection = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection >= 0) return take(connection);
    if (TakeNext(errno)) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Blocked;
    op.error = static_cast<DWORD>(WsaFromErrno(errno));
    return Step::Done;
  }
}

void WriteArea(char* area, const sockaddr_in& address) {
  std::memset(area, 0, kAddressArea);
  const std::uint32_t length = sizeof(sockaddr_in);
  std::memcpy(area, &length, sizeof(length));
  std::memcpy(area + kAddressOffset, &address, sizeof(address));
}

void WriteAddresses(int fd, OpState& op) {
  char* local = op.buffer + op.length;
  char* remote = local + op.u.accept.localLength;
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) WriteArea(local, address);
  address = {};
  length = sizeof(address);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) WriteArea(remote, address);
}

enum class HandOver {
  NotMine,    // claimed by a close, or moved by another thread: not touched
  Finished,   // moved (or failed, or aborted) by this call: finished or waiting for first data
  Succeeded,  // finished at once with success
};

// Moves one taken connection onto its accept socket `target` and starts the wait for first
// data. Nothing of `op` is read before the check under both locks: a close may have claimed and
// finished it meanwhile, and its OVERLAPPED may already serve another operation.
HandOver HandOverAccept(OpState* op, SOCKET target, DWORD* bytesOut) {
  SocketState* socket = FindSocket(target);
  pal::Locked<SocketLock> guard(socket->lock);
  // Held until the operation is finished or linked where a close finds it: a close of either
  // socket takes this lock to claim it, so it claims it before the move or finds it moved.
  std::lock_guard<std::mutex> acceptGuard(g_acceptLock);
  // pendingAccept still names the operation, in this step, only when no close claimed it and no
  // other thread moved it.
  if (socket->pendingAccept != op || op->phase != OpPhase::Accepted) return HandOver::NotMine;
  SocketState* listener = FindSocket(op->u.accept.listenSocket);
  Unlink(listener->handingOver, op);
  const int connection = op->u.accept.acceptTemp;
  op->u.accept.acceptTemp = -1;
  auto finish = [&](DWORD error) {
    socket->pendingAccept = nullptr;
    FinishOp(op, error, nullptr);
    return HandOver::Finished;
  };
  const std::uint32_t generation = socket->generation.load(std::memory_order_relaxed);
  // Either close would have claimed it; checked again so that a moved connection never outlives
  // its listener's close.
  if (!socket->open || generation != op->u.accept.acceptGeneration ||
      listener->generation.load(std::memory_order_acquire) != op->u.accept.listenGeneration) {
    close(connection);
    return finish(ERROR_OPERATION_ABORTED);
  }
  const int fd = static_cast<int>(target);
  if (socket->port != nullptr) socket->port->Unregister(fd, *socket);
  // The accept socket's number now names the connection; the socket made beforehand goes.
  const bool moved = dup3(connection, fd, O_CLOEXEC) >= 0;
  const int moveError = errno;
  close(connection);
  if (!moved) {
    if (socket->port != nullptr) socket->port->Register(fd, generation);
    return finish(static_cast<DWORD>(WsaFromErrno(moveError)));
  }
  socket->connectedAt = MonotonicMs() + 1;
  socket->bound = true;
  socket->mayRead = true;  // a new connection: nothing has been tried on it
  socket->tryEveryReceive = false;
  // An accept socket not tied yet is registered when the caller ties it (it asked for no first
  // data, so nothing waits on it meanwhile).
  if (socket->port != nullptr && !socket->port->Register(fd, generation)) {
    return finish(static_cast<DWORD>(WSAENOBUFS));
  }
  WriteAddresses(fd, *op);
  if (op->length == 0 || TryRecv(fd, *op) == Step::Done) {
    const bool success = op->error == 0;
    if (success && bytesOut != nullptr) *bytesOut = op->done;
    finish(op->error);
    return success ? HandOver::Succeeded : HandOver::Finished;
  }
  op->phase = OpPhase::FirstData;
  Append(listener->waitingAccepts, op);
  // Release: pairs with the acquire load in RunReady.
  socket->acceptWaiting.store(true, std::memory_order_release);
  return HandOver::Finished;
}

}  // namespace

bool HandOverAccepts(SocketState& listener, std::uint32_t generation, unsigned count, OpState* mine,
                     DWORD* bytesOut) {
  bool succeeded = false;
  // Every operation in handingOver was counted by the thread that put it there, and a thread
  // leaves only when it has moved as many as it counted or the list is empty; an operation
  // another thread moved (or a close claimed) does not count. So none is ever left behind.
  while (count > 0) {
    OpState* op = nullptr;
    SOCKET target = 0;
    {
      std::lock_guard<std::mutex> acceptGuard(g_acceptLock);
      // A closed listener: its close claimed every operation in the list.
      if (listener.generation.load(std::memory_order_acquire) != generation) break;
      op = listener.handingOver.head;
      if (op == nullptr) break;
      target = op->u.accept.acceptSocket;
    }
    const HandOver result = HandOverAccept(op, target, op == mine ? bytesOut : nullptr);
    if (result == HandOver::NotMine) continue;
    --count;
    if (op == mine && result == HandOver::Succeeded) succeeded = true;
  }
  return succeeded;
}

unsigned RunAccepts(int fd, SocketState& listener) {
  std::lock_guard<std::mutex> acceptGuard(g_acceptLock);
  Held* held = listener.held;
  unsigned taken = 0;
  while (OpState* op = listener.acceptQueue.head) {
    if (TryAccept(fd, *op, held) == Step::Blocked) break;
    if (op->error == 0) {
      // Stays the accept socket's pendingAccept, so that a close of either socket finds it.
      Unlink(listener.acceptQueue, op);
      Append(listener.handingOver, op);
      ++taken;
    } else {
      Detach(op);
      FinishOp(op, op->error, nullptr);
    }
  }
  // The rest of the kernel's queue, for the AcceptEx calls to come; only once no AcceptEx waits,
  // since one that waits is served only by the next readiness. So a connection is held only
  // while none waits, and one posted then takes it at once.
  if (held != nullptr && listener.acceptQueue.head == nullptr) Drain(fd, *held);
  return taken;
}

void RunFirstData(int fd, SocketState& socket, Batch& batch) {
  std::lock_guard<std::mutex> acceptGuard(g_acceptLock);
  OpState* op = socket.pendingAccept;
  if (op == nullptr || op->phase != OpPhase::FirstData) {
    socket.acceptWaiting.store(false, std::memory_order_relaxed);
    return;
  }
  if (TryRecv(fd, *op) == Step::Blocked) return;
  Detach(op);
  FinishOp(op, op->error, &batch);
}

void TakeAccepts(SocketState& socket, OpQueue& aborted) {
  std::lock_guard<std::mutex> acceptGuard(g_acceptLock);
  // Claims the operation: the thread that would move its connection finds it gone.
  auto take = [&aborted](OpState* op) {
    Detach(op);
    if (op->phase == OpPhase::Accepted) {
      close(op->u.accept.acceptTemp);
      op->u.accept.acceptTemp = -1;
    }
    aborted.Push(op);
  };
  if (OpState* op = socket.pendingAccept) take(op);
  for (AcceptList* list : {&socket.acceptQueue, &socket.handingOver, &socket.waitingAccepts}) {
    while (OpState* op = list->head) take(op);
  }
  // Held connections go as those still in the kernel's queue do when a listener closes.
  if (Held* held = socket.held) {
    for (const int connection : held->connections) close(connection);
    delete held;
    socket.held = nullptr;
  }
}

}  // namespace detail

BOOL AcceptEx(SOCKET listenSocket, SOCKET acceptSocket, void* outputBuffer, DWORD receiveDataLength,
              DWORD localAddressLength, DWORD remoteAddressLength, DWORD* bytesReceived, LPOVERLAPPED overlapped) {
  using namespace detail;
  if (overlapped == nullptr || localAddressLength < kAddressArea || remoteAddressLength < kAddressArea ||
      localAddressLength > 0xFFFF || remoteAddressLength > 0xFFFF || receiveDataLength > 0x7FFFFFFF ||
      listenSocket == acceptSocket) {
    FailWith(WSAEINVAL);
    return FALSE;
  }
  if (outputBuffer == nullptr) {
    FailWith(WSAEFAULT);
    return FALSE;
  }
  std::uint32_t acceptGeneration = 0;
  {
    LockedSocket target(acceptSocket);
    if (!target) return FALSE;
    // Waiting for first data needs the accept socket in an epoll set: it must be tied then.
    if (!target->stream || target->listening || target->connectedAt != 0 || target->connecting ||
        (target->port == nullptr && receiveDataLength > 0)) {
      FailWith(WSAEINVAL);
      return FALSE;
    }
    acceptGeneration = target->generation.load(std::memory_order_relaxed);
  }
  LockedSocket listener(listenSocket);
  if (!listener) return FALSE;
  if (!listener->listening || listener->port == nullptr || listener->port->Closed()) {
    FailWith(WSAEINVAL);
    return FALSE;
  }
  OpState* op = NewOp(overlapped, OpKind::Accept);
  op->port = listener->port;
  op->key = listener->key;
  // It completes in the accept socket's shard, where that socket's own operations complete.
  op->entry.shard = op->port->ShardIndexOf(acceptSocket);
  op->buffer = static_cast<char*>(outputBuffer);
  op->length = receiveDataLength;
  op->u.accept.listenSocket = FdOf(listenSocket);
  op->u.accept.listenGeneration = listener->generation.load(std::memory_order_relaxed);
  op->u.accept.acceptSocket = FdOf(acceptSocket);
  op->u.accept.acceptGeneration = acceptGeneration;
  op->u.accept.acceptTemp = -1;
  op->u.accept.localLength = static_cast<std::uint16_t>(localAddressLength);
  op->u.accept.remoteLength = static_cast<std::uint16_t>(remoteAddressLength);
  // Clear both areas: GetAcceptExSockaddrs then finds no address where none was written.
  std::memset(op->buffer + receiveDataLength, 0, localAddressLength + remoteAddressLength);
  bool taken = false;
  SocketState* listenerState = &*listener;
  const std::uint32_t listenGeneration = op->u.accept.listenGeneration;
  {
    std::lock_guard<std::mutex> acceptGuard(g_acceptLock);
    SocketState* target = FindSocket(acceptSocket);
    // Checked under the accept lock: a close of the accept socket bumps its generation first and
    // takes this lock after, so it either refuses here or finds the operation linked.
    if (target->generation.load(std::memory_order_acquire) != acceptGeneration) {
      FailWith(WSAENOTSOCK);
      return FALSE;
    }
    if (target->pendingAccept != nullptr) {
      FailWith(WSAEINVAL);  // already the accept socket of another AcceptEx
      return FALSE;
    }
    Held& held = HeldFor(*listener);
    if (listener->acceptQueue.head == nullptr && TryAccept(listener.Fd(), *op, &held) == Step::Done) {
      if (op->error != 0) {
        FailWith(static_cast<int>(op->error));
        return FALSE;
      }
      taken = true;
    }
    Append(taken ? listener->handingOver : listener->acceptQueue, op);
    target->pendingAccept = op;
    // The operation may outlive the listener (its first-data wait): it keeps the port alive.
    // Taken before any other thread can see the operation finish.
    op->port->AddRef();
    op->holdsPortRef = true;
  }
  listener.Unlock();
  // Another thread moving the listener's connections may move this one first; it then completes
  // through the port.
  if (taken && HandOverAccepts(*listenerState, listenGeneration, 1, op, bytesReceived)) return TRUE;
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

void GetAcceptExSockaddrs(void* outputBuffer, DWORD receiveDataLength, DWORD localAddressLength, DWORD,
                          sockaddr** localAddress, int* localAddressLengthOut, sockaddr** remoteAddress,
                          int* remoteAddressLengthOut) {
  auto area = [](char* at, sockaddr** address, int* length) {
    std::uint32_t stored = 0;
    if (at != nullptr) std::memcpy(&stored, at, sizeof(stored));
    const bool valid = stored == sizeof(sockaddr_in);
    if (address != nullptr) *address = valid ? reinterpret_cast<sockaddr*>(at + detail::kAddressOffset) : nullptr;
    if (length != nullptr) *length = valid ? static_cast<int>(stored) : 0;
  };
  char* base = static_cast<char*>(outputBuffer);
  char* local = base == nullptr ? nullptr : base + receiveDataLength;
  char* remote = base == nullptr ? nullptr : local + localAddressLength;
  area(local, localAddress, localAddressLengthOut);
  area(remote, remoteAddress, remoteAddressLengthOut);
}

}  // namespace pal
