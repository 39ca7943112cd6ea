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
// A waiting AcceptEx is known to both of its sockets: the accept socket's `pendingAccept`, and
// the listener's `acceptQueue` (waiting for a connection) or `waitingAccepts` (waiting for first
// data). All of these are guarded by one accept lock, so closing either socket finds the
// operation in either step and aborts it at once. Between the steps (connection taken, not yet
// moved) it is in no list; the move then checks that both sockets are still the ones it names.
// Lock order: a socket's lock, then the accept lock, then a port's lock; two sockets' locks are
// never held together (the move happens after the listener's lock is let go).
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
// - SO_CONNECT_TIME counts from the moment the connection was taken (accept4), as on Windows.
// - A connection that the client resets before it is taken is skipped silently (Linux reports
//   it to accept4 as ECONNABORTED); one reset while waiting for first data completes as failed
//   with WSAECONNRESET.
// - Once the listener is closed, an accept that had already taken its connection is aborted too
//   (ERROR_OPERATION_ABORTED); the accept socket then holds that connection until it is closed.
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "op_runner.h"
#include "wsa_error.h"

namespace pal {
namespace detail {
namespace {

constexpr DWORD kAddressArea = 32;
constexpr std::size_t kAddressOffset = 8;

// Guards every socket's `pendingAccept`, `acceptQueue`, `waitingAccepts` and the links of the
// operations in them.
std::mutex g_acceptLock;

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
  return op->phase == OpPhase::FirstData ? listener.waitingAccepts : listener.acceptQueue;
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

// One try to take a connection for `op` off the listener.
Step TryAccept(int fd, OpState& op) {
  for (;;) {
    const int connection = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection >= 0) {
      op.u.accept.acceptTemp = connection;
      op.phase = OpPhase::Accepted;
      op.error = 0;
      return Step::Done;
    }
    // A client that reset before it was taken, or a network error Linux passes on: next one.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == ENETDOWN || errno == ENOPROTOOPT ||
        errno == EHOSTDOWN || errno == ENONET || errno == EHOSTUNREACH || errno == EOPNOTSUPP ||
        errno == ENETUNREACH) {
      continue;
    }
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

// One try to read the first data into the operation's buffer.
Step TryFirstData(int fd, OpState& op) {
  for (;;) {
    const ssize_t n = recv(fd, op.buffer, op.length, 0);
    if (n >= 0) {
      op.done = static_cast<DWORD>(n);
      op.error = 0;
      return Step::Done;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Blocked;
    op.error = static_cast<DWORD>(WsaFromErrno(errno));
    return Step::Done;
  }
}

}  // namespace

bool HandOverAccept(OpState* op, DWORD* bytesOut) {
  const int connection = op->u.accept.acceptTemp;
  const SOCKET target = op->u.accept.acceptSocket;
  SocketState* socket = FindSocket(target);
  std::unique_lock<std::mutex> guard(socket->lock);
  const std::uint32_t generation = socket->generation.load(std::memory_order_relaxed);
  if (!socket->open || generation != op->u.accept.acceptGeneration) {
    close(connection);
    FinishOp(op, ERROR_OPERATION_ABORTED, nullptr);
    return false;
  }
  const int fd = static_cast<int>(target);
  if (socket->port != nullptr) socket->port->Unregister(fd);
  // The accept socket's number now names the connection; the socket made beforehand goes.
  const bool moved = dup3(connection, fd, O_CLOEXEC) >= 0;
  const int moveError = errno;
  close(connection);
  if (!moved) {
    if (socket->port != nullptr) socket->port->Register(fd, generation);
    FinishOp(op, static_cast<DWORD>(WsaFromErrno(moveError)), nullptr);
    return false;
  }
  socket->connectedAt = MonotonicMs() + 1;
  socket->bound = true;
  // An accept socket not tied yet is registered when the caller ties it (it asked for no first
  // data, so nothing waits on it meanwhile).
  if (socket->port != nullptr && !socket->port->Register(fd, generation)) {
    FinishOp(op, static_cast<DWORD>(WSAENOBUFS), nullptr);
    return false;
  }
  WriteAddresses(fd, *op);

  // Decided under the accept lock: a listener closed meanwhile has bumped its generation before
  // it takes this lock to abort its accepts, so this accept is either aborted here or linked
  // where that close finds it.
  std::lock_guard<std::mutex> acceptGuard(g_acceptLock);
  SocketState* listener = FindSocket(op->u.accept.listenSocket);
  if (listener->generation.load(std::memory_order_acquire) != op->u.accept.listenGeneration) {
    FinishOp(op, ERROR_OPERATION_ABORTED, nullptr);
    return false;
  }
  if (op->length == 0 || TryFirstData(fd, *op) == Step::Done) {
    const bool success = op->error == 0;
    if (success && bytesOut != nullptr) *bytesOut = op->done;
    FinishOp(op, op->error, nullptr);
    return success;
  }
  op->phase = OpPhase::FirstData;
  Append(listener->waitingAccepts, op);
  socket->pendingAccept = op;
  // Release: pairs with the acquire load in RunReady.
  socket->acceptWaiting.store(true, std::memory_order_release);
  return false;
}

void RunAccepts(int fd, SocketState& listener, OpQueue& handOver) {
  std::lock_guard<std::mutex> acceptGuard(g_acceptLock);
  while (OpState* op = listener.acceptQueue.head) {
    if (TryAccept(fd, *op) == Step::Blocked) return;
    Detach(op);
    if (op->error == 0) {
      handOver.Push(op);
    } else {
      FinishOp(op, op->error, nullptr);
    }
  }
}

void RunFirstData(int fd, SocketState& socket, Batch& batch) {
  std::lock_guard<std::mutex> acceptGuard(g_acceptLock);
  OpState* op = socket.pendingAccept;
  if (op == nullptr || op->phase != OpPhase::FirstData) {
    socket.acceptWaiting.store(false, std::memory_order_relaxed);
    return;
  }
  if (TryFirstData(fd, *op) == Step::Blocked) return;
  Detach(op);
  FinishOp(op, op->error, &batch);
}

void TakeAccepts(SocketState& socket, OpQueue& aborted) {
  std::lock_guard<std::mutex> acceptGuard(g_acceptLock);
  if (OpState* op = socket.pendingAccept) {
    Detach(op);
    aborted.Push(op);
  }
  for (AcceptList* list : {&socket.acceptQueue, &socket.waitingAccepts}) {
    while (OpState* op = list->head) {
      Detach(op);
      aborted.Push(op);
    }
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
  op->buffer = static_cast<char*>(outputBuffer);
  op->length = receiveDataLength;
  op->u.accept.listenSocket = listenSocket;
  op->u.accept.listenGeneration = listener->generation.load(std::memory_order_relaxed);
  op->u.accept.acceptSocket = acceptSocket;
  op->u.accept.acceptGeneration = acceptGeneration;
  op->u.accept.acceptTemp = -1;
  op->u.accept.localLength = static_cast<std::uint16_t>(localAddressLength);
  op->u.accept.remoteLength = static_cast<std::uint16_t>(remoteAddressLength);
  // Clear both areas: GetAcceptExSockaddrs then finds no address where none was written.
  std::memset(op->buffer + receiveDataLength, 0, localAddressLength + remoteAddressLength);
  bool taken = false;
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
    if (listener->acceptQueue.head == nullptr && TryAccept(listener.Fd(), *op) == Step::Done) {
      if (op->error != 0) {
        FailWith(static_cast<int>(op->error));
        return FALSE;
      }
      taken = true;
    } else {
      Append(listener->acceptQueue, op);
      target->pendingAccept = op;
    }
    // The operation may outlive the listener (its first-data wait): it keeps the port alive.
    // Taken before any other thread can see the operation finish.
    op->port->AddRef();
    op->holdsPortRef = true;
  }
  listener.Unlock();
  if (taken && HandOverAccept(op, bytesReceived)) return TRUE;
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
