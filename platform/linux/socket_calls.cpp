// socket, bind, listen, connect, closesocket, getsockname: the plain calls on sockets.
//
// Where this departs from Windows, and why:
// - Only IPv4 (AF_INET) stream (TCP) and datagram (UDP) sockets are made; other families fail
//   with WSAEAFNOSUPPORT, other types or protocols with WSAESOCKTNOSUPPORT / WSAEPROTONOSUPPORT.
// - A SOCKET is the Linux descriptor with its state's generation above it (socket_state.h), so
//   a closed socket's SOCKET never names the next socket on its descriptor. When the system
//   hands out descriptor 0 (standard input was closed) the socket is moved to the lowest free
//   number above it. Every socket is close-on-exec.
// - Every descriptor is non-blocking underneath, whatever FIONBIO says (the overlapped calls
//   need it); FIONBIO 0 only makes a plain connect() wait for its outcome.
// - socket() fails with WSANOTINITIALISED before WSAStartup; the other calls do not check.
// - Binding does not set SO_REUSEADDR: as Linux has it, a port whose connections are still in
//   TIME_WAIT cannot be bound again until they end (Windows allows it). Linux's SO_REUSEADDR
//   would also let two sockets bind one port, which Windows refuses.
// - closesocket fails every operation still parked on the socket with ERROR_OPERATION_ABORTED
//   through its port before it returns, and an operation that a worker is running at that
//   moment finishes first (its completion is queued before the close proceeds). Data already
//   handed to the system is still sent, as on Windows.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>

#include "op_runner.h"
#include "wsa_error.h"

namespace pal {
namespace detail {

bool WinsockStarted();  // wsa_startup.cpp

namespace {

// 0 when `address` is a usable IPv4 address of `length` bytes, else the WSA code.
int CheckAddress(const sockaddr* address, int length) {
  if (address == nullptr || length < static_cast<int>(sizeof(sockaddr_in))) return WSAEFAULT;
  if (address->sa_family != AF_INET) return WSAEAFNOSUPPORT;
  return 0;
}

// Takes the parked operations of an open socket, marks it closed and closes its descriptor;
// the socket's lock is held. Returns the port it was tied to (its reference passes to the
// caller), after queueing the aborted completions there.
Port* CloseLocked(int fd, SocketState& socket) {
  OpQueue aborted;
  aborted.Splice(socket.reads);
  aborted.Splice(socket.writes);
  TakeAccepts(socket, aborted);
  socket.open = false;
  socket.generation.fetch_add(1, std::memory_order_release);
  Port* port = socket.port;
  socket.port = nullptr;
  if (port != nullptr) {
    port->Unregister(fd, socket);
  }
  close(fd);
  while (OpState* op = aborted.Pop()) FinishOp(op, ERROR_OPERATION_ABORTED, nullptr);
  return port;
}

}  // namespace
}  // namespace detail

SOCKET socket(int family, int type, int protocol) {
  using namespace detail;
  if (!WinsockStarted()) {
    FailWith(WSANOTINITIALISED);
    return INVALID_SOCKET;
  }
  if (family != AF_INET) {
    FailWith(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  if (type != SOCK_STREAM && type != SOCK_DGRAM) {
    FailWith(WSAESOCKTNOSUPPORT);
    return INVALID_SOCKET;
  }
  const int wanted = type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
  if (protocol != 0 && protocol != wanted) {
    FailWith(WSAEPROTONOSUPPORT);
    return INVALID_SOCKET;
  }
  int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    FailWithErrno(errno);
    return INVALID_SOCKET;
  }
  if (fd == 0) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    const int error = errno;
    close(fd);
    if (moved < 0) {
      FailWithErrno(error);
      return INVALID_SOCKET;
    }
    fd = moved;
  }
  SocketState* state = SocketSlot(fd);
  if (state == nullptr) {
    close(fd);
    FailWith(WSAEMFILE);
    return INVALID_SOCKET;
  }
  Port* stale = nullptr;
  std::uint32_t generation = 0;
  {
    pal::Locked<detail::SocketLock> guard(state->lock);
    // Open here means the descriptor was closed behind this layer's back (close() instead of
    // closesocket) and the number came round again: settle the old socket first, without
    // closing the new descriptor.
    if (state->open) {
      const int keep = fcntl(fd, F_DUPFD_CLOEXEC, 1);
      stale = CloseLocked(fd, *state);
      if (keep < 0 || dup3(keep, fd, O_CLOEXEC) < 0) {
        if (keep >= 0) close(keep);
        FailWith(WSAEMFILE);
        if (stale != nullptr) stale->Release();
        return INVALID_SOCKET;
      }
      close(keep);
    }
    state->open = true;
    state->stream = type == SOCK_STREAM;
    state->bound = false;
    state->listening = false;
    state->blocking = false;
    state->connecting = false;
    state->receiveBufferRequest = -1;
    state->sendBufferRequest = -1;
    state->port = nullptr;
    state->key = 0;
    state->connectedAt = 0;
    state->mayRead = true;
    state->tryEveryReceive = false;
    generation = state->generation.fetch_add(1, std::memory_order_release) + 1;
  }
  if (stale != nullptr) stale->Release();
  return detail::MakeSocket(fd, generation);
}

int closesocket(SOCKET s) {
  detail::LockedSocket socket(s);
  if (!socket) return SOCKET_ERROR;
  detail::Port* port = detail::CloseLocked(socket.Fd(), *socket);
  socket.Unlock();
  if (port != nullptr) port->Release();
  return 0;
}

int bind(SOCKET s, const sockaddr* address, int length) {
  if (const int e = detail::CheckAddress(address, length)) return detail::FailWith(e);
  detail::LockedSocket socket(s);
  if (!socket) return SOCKET_ERROR;
  if (::bind(socket.Fd(), address, sizeof(sockaddr_in)) != 0) return detail::FailWithErrno(errno);
  socket->bound = true;
  return 0;
}

int listen(SOCKET s, int backlog) {
  detail::LockedSocket socket(s);
  if (!socket) return SOCKET_ERROR;
  if (!socket->stream) return detail::FailWith(WSAEOPNOTSUPP);
  // The system clamps the backlog to its own limit (net.core.somaxconn).
  if (::listen(socket.Fd(), backlog < 0 ? 0 : backlog) != 0) return detail::FailWithErrno(errno);
  socket->listening = true;
  socket->bound = true;
  return 0;
}

int connect(SOCKET s, const sockaddr* address, int length) {
  if (const int e = detail::CheckAddress(address, length)) return detail::FailWith(e);
  bool blocking = false;
  {
    detail::LockedSocket socket(s);
    if (!socket) return SOCKET_ERROR;
    blocking = socket->blocking;
  }
  // Not under the socket's lock: a waiting connect must not hold up closesocket.
  const int fd = static_cast<int>(detail::FdOf(s));
  int rc;
  do {
    rc = ::connect(fd, address, sizeof(sockaddr_in));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EINPROGRESS && blocking) {
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t errorLength = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0) error = errno;
    if (error != 0) return detail::FailWithErrno(error);
    rc = 0;
  }
  if (rc != 0) return detail::FailWithErrno(errno);
  detail::LockedSocket socket(s);
  if (socket) {
    socket->connectedAt = detail::MonotonicMs() + 1;
    socket->bound = true;
  }
  return 0;
}

int getsockname(SOCKET s, sockaddr* address, int* length) {
  if (address == nullptr || length == nullptr || *length < static_cast<int>(sizeof(sockaddr_in))) {
    return detail::FailWith(WSAEFAULT);
  }
  detail::LockedSocket socket(s);
  if (!socket) return SOCKET_ERROR;
  auto size = static_cast<socklen_t>(*length);
  if (::getsockname(socket.Fd(), address, &size) != 0) return detail::FailWithErrno(errno);
  // An unbound socket: Windows fails where Linux reports 0.0.0.0:0. A send (WSASendTo) binds a
  // datagram socket implicitly without passing through here, so Linux's port decides.
  if (!socket->bound && reinterpret_cast<const sockaddr_in*>(address)->sin_port == 0) {
    return detail::FailWith(WSAEINVAL);
  }
  *length = static_cast<int>(size);
  return 0;
}

}  // namespace pal
