// ConnectEx (fetched with WSAIoctl): connect a stream socket, then send its initial data.
//
// The connect is started non-blocking; the operation waits in the socket's write queue until the
// socket is writable, takes the outcome from SO_ERROR, and, once connected, sends the initial
// data as a WSASend would (parking again if the system cannot take it all). It completes with
// the count sent.
//
// Where this departs from Windows, and why:
// - A connection refused, reset, timed out or unreachable always completes as failed with its
//   code (WSAECONNREFUSED and so on), also when Linux reports it from the connect() call itself
//   (as it may on loopback); only errors in the arguments or the socket's state are refused at
//   once.
// - ConnectEx also takes a socket that was never bound (Windows refuses it with WSAEINVAL): the
//   system then picks the local port as it connects, and may give a port again whose earlier
//   connections wait in TIME_WAIT towards other peers, which binding port 0 first cannot.
// - WSAIoctl knows only SIO_GET_EXTENSION_FUNCTION_POINTER with WSAID_CONNECTEX; the pointer it
//   yields is the same for every socket.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "op_runner.h"
#include "wsa_error.h"

namespace pal {
namespace detail {
namespace {

// Errors that are the connection's outcome rather than a mistake in the call.
bool IsOutcome(int error) {
  return error == ECONNREFUSED || error == ETIMEDOUT || error == ENETUNREACH || error == EHOSTUNREACH ||
         error == ECONNRESET || error == EHOSTDOWN || error == ENETDOWN;
}

Step Connected(int fd, SocketState& socket, OpState& op) {
  socket.connecting = false;
  socket.connectedAt = MonotonicMs() + 1;
  socket.bound = true;  // by the system, when it was not before
  op.phase = OpPhase::Sending;
  return TrySend(fd, socket, op);
}

}  // namespace

Step TryConnect(int fd, SocketState& socket, OpState& op) {
  switch (op.phase) {
    case OpPhase::Start: {
      int rc;
      do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&op.u.sendTo), sizeof(sockaddr_in));
      } while (rc != 0 && errno == EINTR);
      if (rc == 0) return Connected(fd, socket, op);
      if (errno == EINPROGRESS) {
        op.phase = OpPhase::Connecting;
        socket.connecting = true;
        return Step::Blocked;
      }
      if (IsOutcome(errno)) op.phase = OpPhase::Connecting;  // completes as failed
      op.error = static_cast<DWORD>(WsaFromErrno(errno));
      return Step::Done;
    }
    case OpPhase::Connecting: {
      int error = 0;
      socklen_t length = sizeof(error);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) {
        socket.connecting = false;
        op.error = static_cast<DWORD>(WsaFromErrno(error));
        return Step::Done;
      }
      // A writable event may come before the handshake ends (the socket was writable before the
      // connect began): only a socket with a peer is connected.
      sockaddr_in peer{};
      socklen_t peerLength = sizeof(peer);
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) return Step::Blocked;
      return Connected(fd, socket, op);
    }
    default:
      return TrySend(fd, socket, op);
  }
}

namespace {

BOOL ConnectExImpl(SOCKET s, const sockaddr* address, int length, void* sendBuffer, DWORD sendLength,
                   DWORD* bytesSent, LPOVERLAPPED overlapped) {
  if (overlapped == nullptr) {
    FailWith(WSAEINVAL);
    return FALSE;
  }
  if (address == nullptr || length < static_cast<int>(sizeof(sockaddr_in)) ||
      (sendBuffer == nullptr && sendLength != 0) || sendLength > 0x7FFFFFFF) {
    FailWith(WSAEFAULT);
    return FALSE;
  }
  if (address->sa_family != AF_INET) {
    FailWith(WSAEAFNOSUPPORT);
    return FALSE;
  }
  LockedSocket socket(s);
  if (!socket) return FALSE;
  int invalid = 0;
  if (!socket->stream || socket->listening || !socket->writes.Empty()) invalid = WSAEINVAL;
  if (socket->connecting) invalid = WSAEALREADY;
  if (socket->connectedAt != 0) invalid = WSAEISCONN;
  if (invalid != 0) {
    FailWith(invalid);
    return FALSE;
  }
  OpState* op = NewOp(overlapped, OpKind::Connect);
  op->buffer = static_cast<char*>(sendBuffer);
  op->length = sendLength;
  std::memcpy(&op->u.sendTo, address, sizeof(sockaddr_in));
  DWORD refusal = 0;
  const Started started = StartOp(socket, op, socket->writes, bytesSent, refusal);
  socket.Unlock();
  return ReportStart(started, refusal) == 0 ? TRUE : FALSE;
}

}  // namespace
}  // namespace detail

int WSAIoctl(SOCKET s, DWORD code, void* inBuffer, DWORD inLength, void* outBuffer, DWORD outLength,
             DWORD* bytesReturned, LPOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (overlapped != nullptr || routine != nullptr || code != SIO_GET_EXTENSION_FUNCTION_POINTER) {
    return detail::FailWith(WSAEINVAL);
  }
  {
    detail::LockedSocket socket(s);
    if (!socket) return SOCKET_ERROR;
  }
  if (inBuffer == nullptr || inLength < sizeof(GUID) || outBuffer == nullptr || outLength < sizeof(LPFN_CONNECTEX)) {
    return detail::FailWith(WSAEFAULT);
  }
  GUID wanted{};
  std::memcpy(&wanted, inBuffer, sizeof(wanted));
  if (std::memcmp(&wanted, &WSAID_CONNECTEX, sizeof(GUID)) != 0) return detail::FailWith(WSAEINVAL);
  const LPFN_CONNECTEX function = &detail::ConnectExImpl;
  std::memcpy(outBuffer, &function, sizeof(function));
  if (bytesReturned != nullptr) *bytesReturned = sizeof(function);
  return 0;
}

}  // namespace pal
