// WSARecv, WSARecvFrom, WSASend and WSASendTo: receives and sends, tried at once and parked
// until the socket is ready when they would block.
//
// Where this departs from Windows, and why:
// - A receive takes exactly one WSABUF; another count is refused with WSAEINVAL. A WSASend on a
//   stream socket takes up to kMaxSendBuffers of them and sends them as one gathered write (sendmsg),
//   in order; on a datagram socket exactly one. With one WSABUF the array itself may go when the
//   call returns, as on Windows; with more the array must stay, like the bytes it names, until
//   the completion (Windows copies it), since the operation keeps no room of its own for it.
// - A completion routine is not supported (WSAEINVAL); completions go through the port, except
//   that a WSASend with kSendSkipPortOnSuccess that finishes at once queues none (a per-call
//   form of a handle's skip-the-port-on-success mode, which a send from a worker uses to handle
//   its own completion while its buffers are still warm).
// - Receive flags are not used and *flags is set to 0, except kRecvSkipPortOnSuccess (as
//   kSendSkipPortOnSuccess for a send).
// - A stream receive of 0 bytes completes (with 0) once the socket is readable, taking nothing,
//   as Windows' zero-byte receive does; Linux's recv of 0 bytes would return at once.
// - WSARecvFrom on a stream socket receives as WSARecv does, with the peer's address as the
//   sender's.
// - A WSASend on a datagram socket sends exactly one datagram, also when its length is 0.
// - A datagram longer than the buffer completes as failed with WSAEMSGSIZE, the buffer filled
//   with its first bytes (as Windows does); the rest is lost.
// - A WSASend completes only once all its bytes were taken by the system: what would block is
//   parked and sent when the socket is writable again, and sends of one socket go out in the
//   order they were made. A failure part-way completes as failed with the count sent so far.
// - A send to a peer that has reset the connection fails with WSAECONNRESET (never SIGPIPE); a
//   send on a stream socket that was never connected fails with WSAENOTCONN.
// - An unconnected datagram socket never reports an ICMP "port unreachable" from an earlier
//   send (Windows reports it as WSAECONNRESET on the next receive): Linux does not tell
//   unconnected sockets.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "op_runner.h"
#include "wsa_error.h"

namespace pal {
namespace detail {
namespace {

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// After a call failed with errno: false to try again (EINTR), else the step it ends with
// (Blocked when it would block, Done with the error in op.error otherwise).
bool Failed(OpState& op, Step& step) {
  if (errno == EINTR) return false;
  if (WouldBlock(errno)) {
    step = Step::Blocked;
  } else {
    op.error = static_cast<DWORD>(WsaFromErrno(errno));
    step = Step::Done;
  }
  return true;
}

// The checks every call makes before it looks at the socket; 0 when they pass. `most` is the
// largest buffer count the call takes.
int CheckCall(const WSABUF* buffers, DWORD bufferCount, LPOVERLAPPED overlapped,
              LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, DWORD most = 1) {
  if (overlapped == nullptr || routine != nullptr || bufferCount < 1 || bufferCount > most) return WSAEINVAL;
  if (buffers == nullptr) return WSAEFAULT;
  std::uint64_t total = 0;
  for (DWORD i = 0; i < bufferCount; ++i) {
    if (buffers[i].buf == nullptr && buffers[i].len != 0) return WSAEFAULT;
    total += buffers[i].len;
  }
  if (total > static_cast<u_long>(INT_MAX)) return WSAEFAULT;
  return 0;
}

// Sends what is left of a gathered WSASend (op.done bytes of it went already) in one sendmsg;
// the count sent, or -1 with errno.
ssize_t SendGathered(int fd, const OpState& op) {
  iovec vectors[kMaxSendBuffers];
  int used = 0;
  DWORD skip = op.done;
  for (DWORD i = 0; i < op.u.gather.count; ++i) {
    const WSABUF& b = op.u.gather.buffers[i];
    if (skip >= b.len) {
      skip -= b.len;
      continue;
    }
    vectors[used].iov_base = b.buf + skip;
    vectors[used].iov_len = b.len - skip;
    skip = 0;
    ++used;
  }
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = static_cast<std::size_t>(used);
  return sendmsg(fd, &message, MSG_NOSIGNAL);
}

int Start(SOCKET s, OpKind kind, bool write, const WSABUF* buffers, DWORD bufferCount, LPOVERLAPPED overlapped,
          DWORD* bytesOut, const sockaddr* to, sockaddr* from, int* fromLength, bool queueOnSuccess = true) {
  LockedSocket socket(s);
  if (!socket) return SOCKET_ERROR;
  if (bufferCount > 1 && !socket->stream) return FailWith(WSAEINVAL);  // one datagram, one buffer
  // A receive on a datagram socket keeps datagram boundaries (and reports truncation).
  if (kind == OpKind::Recv && !socket->stream) kind = OpKind::RecvFrom;
  OpState* op = NewOp(overlapped, kind);
  op->buffer = buffers[0].buf;
  op->length = buffers[0].len;
  if (bufferCount > 1) {
    op->u.gather.buffers = buffers;
    op->u.gather.count = bufferCount;
    op->length = 0;
    for (DWORD i = 0; i < bufferCount; ++i) op->length += buffers[i].len;
  }
  if (kind == OpKind::SendTo) std::memcpy(&op->u.sendTo, to, sizeof(sockaddr_in));
  if (kind == OpKind::RecvFrom) {
    op->u.recvFrom.from = from;
    op->u.recvFrom.fromLength = fromLength;
  }
  DWORD refusal = 0;
  const Started started =
      StartOp(socket, op, write ? socket->writes : socket->reads, bytesOut, refusal, queueOnSuccess);
  socket.Unlock();
  return ReportStart(started, refusal);
}

// Whether the kernel can say, with each stream receive, how many bytes it left behind
// (TCP_INQ); cleared for good the first time it cannot.
std::atomic<bool> countsLeft{true};

// A stream receive that also learns whether it emptied the system's buffer: a receive that
// filled its buffer exactly would otherwise need a second call, which only finds nothing, to
// know (one call in two on a stream of 16 KB requests and replies read 16 KB at a time).
// `drained` is true only when the kernel said so.
ssize_t ReceiveCounted(int fd, char* buffer, std::size_t length, bool& drained) {
  if (!countsLeft.load(std::memory_order_relaxed)) return recv(fd, buffer, length, 0);
  iovec vector{buffer, length};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &message, 0);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
      int left = 0;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      drained = left == 0;
      return n;
    }
  }
  // Not asked for on this socket yet (the first receive of each connection): from the next
  // receive on.
  const int on = 1;
  if (::setsockopt(fd, SOL_TCP, TCP_INQ, &on, sizeof on) != 0 && errno == ENOPROTOOPT) {
    countsLeft.store(false, std::memory_order_relaxed);
  }
  return n;
}

}  // namespace

Step TryRecv(int fd, OpState& op, bool* drained) {
  for (;;) {
    // A zero-byte receive looks (and takes nothing): it is done once there is something to read.
    char peek = 0;
    const ssize_t n = op.length == 0      ? recv(fd, &peek, 1, MSG_PEEK)
                      : drained != nullptr ? ReceiveCounted(fd, op.buffer, op.length, *drained)
                                           : recv(fd, op.buffer, op.length, 0);
    if (n >= 0 && op.length == 0) {
      op.done = 0;
      op.error = 0;
      return Step::Done;
    }
    if (n >= 0) {
      op.done = static_cast<DWORD>(n);  // 0: the peer closed its side
      op.error = 0;
      return Step::Done;
    }
    if (Step step; Failed(op, step)) return step;
  }
}

Step TryRecvFrom(int fd, const SocketState& socket, OpState& op) {
  for (;;) {
    sockaddr_in sender{};
    socklen_t senderLength = sizeof(sender);
    // MSG_TRUNC: the datagram's real length, so a short buffer is reported. Not on a stream,
    // where it would discard the bytes instead of receiving them.
    const ssize_t n = recvfrom(fd, op.buffer, op.length, socket.stream ? 0 : MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (n >= 0) {
      const auto got = static_cast<std::size_t>(n);
      op.done = static_cast<DWORD>(got > op.length ? op.length : got);
      op.error = got > op.length ? static_cast<DWORD>(WSAEMSGSIZE) : 0;
      if (op.u.recvFrom.from != nullptr && op.u.recvFrom.fromLength != nullptr) {
        // Linux gives no address on a stream: the sender is the peer.
        if (socket.stream) {
          senderLength = sizeof(sender);
          if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sender), &senderLength) != 0) senderLength = 0;
        }
        const int room = *op.u.recvFrom.fromLength;
        const auto copy = static_cast<std::size_t>(room) < senderLength ? static_cast<std::size_t>(room < 0 ? 0 : room)
                                                                          : static_cast<std::size_t>(senderLength);
        std::memcpy(op.u.recvFrom.from, &sender, copy);
        *op.u.recvFrom.fromLength = static_cast<int>(senderLength);
      }
      return Step::Done;
    }
    if (Step step; Failed(op, step)) return step;
  }
}

Step TrySend(int fd, const SocketState& socket, OpState& op) {
  if (!socket.stream) {
    // One datagram, whatever its length: an empty one is sent too.
    for (;;) {
      const ssize_t n = send(fd, op.buffer, op.length, MSG_NOSIGNAL);
      if (n >= 0) {
        op.done = static_cast<DWORD>(n);
        op.error = 0;
        return Step::Done;
      }
      if (Step step; Failed(op, step)) return step;
    }
  }
  const bool gathered = op.kind == OpKind::Send && op.u.gather.count > 1;
  while (op.done < op.length) {
    const ssize_t n = gathered ? SendGathered(fd, op)
                               : send(fd, op.buffer + op.done, op.length - op.done, MSG_NOSIGNAL);
    if (n >= 0) {
      op.done += static_cast<DWORD>(n);
      continue;
    }
    // Linux says EPIPE both for a stream never connected and for one the peer reset.
    const bool neverConnected = errno == EPIPE && socket.stream && socket.connectedAt == 0;
    if (Step step; Failed(op, step)) {
      if (neverConnected) op.error = static_cast<DWORD>(WSAENOTCONN);
      return step;
    }
  }
  op.error = 0;
  return Step::Done;
}

Step TrySendTo(int fd, OpState& op) {
  for (;;) {
    const ssize_t n = sendto(fd, op.buffer, op.length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&op.u.sendTo),
                             sizeof(sockaddr_in));
    if (n >= 0) {
      op.done = static_cast<DWORD>(n);
      op.error = 0;
      return Step::Done;
    }
    if (Step step; Failed(op, step)) return step;
  }
}

}  // namespace detail

int WSARecv(SOCKET s, WSABUF* buffers, DWORD bufferCount, DWORD* bytesReceived, DWORD* flags, LPOVERLAPPED overlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (const int e = detail::CheckCall(buffers, bufferCount, overlapped, routine)) return detail::FailWith(e);
  const bool skipPort = flags != nullptr && (*flags & kRecvSkipPortOnSuccess) != 0;
  if (flags != nullptr) *flags = 0;
  return detail::Start(s, detail::OpKind::Recv, false, buffers, 1, overlapped, bytesReceived, nullptr, nullptr, nullptr,
                       !skipPort);
}

int WSARecvFrom(SOCKET s, WSABUF* buffers, DWORD bufferCount, DWORD* bytesReceived, DWORD* flags, sockaddr* from,
                int* fromLength, LPOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (const int e = detail::CheckCall(buffers, bufferCount, overlapped, routine)) return detail::FailWith(e);
  if (from != nullptr && (fromLength == nullptr || *fromLength < static_cast<int>(sizeof(sockaddr_in)))) {
    return detail::FailWith(WSAEFAULT);
  }
  if (flags != nullptr) *flags = 0;
  return detail::Start(s, detail::OpKind::RecvFrom, false, buffers, 1, overlapped, bytesReceived, nullptr, from,
                       fromLength);
}

int WSASend(SOCKET s, WSABUF* buffers, DWORD bufferCount, DWORD* bytesSent, DWORD flags, LPOVERLAPPED overlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (const int e = detail::CheckCall(buffers, bufferCount, overlapped, routine, kMaxSendBuffers)) {
    return detail::FailWith(e);
  }
  return detail::Start(s, detail::OpKind::Send, true, buffers, bufferCount, overlapped, bytesSent, nullptr, nullptr,
                       nullptr, (flags & kSendSkipPortOnSuccess) == 0);
}

int WSASendTo(SOCKET s, WSABUF* buffers, DWORD bufferCount, DWORD* bytesSent, DWORD, const sockaddr* to, int toLength,
              LPOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (const int e = detail::CheckCall(buffers, bufferCount, overlapped, routine)) return detail::FailWith(e);
  if (to == nullptr || toLength < static_cast<int>(sizeof(sockaddr_in))) return detail::FailWith(WSAEFAULT);
  if (to->sa_family != AF_INET) return detail::FailWith(WSAEAFNOSUPPORT);
  return detail::Start(s, detail::OpKind::SendTo, true, buffers, 1, overlapped, bytesSent, to, nullptr, nullptr);
}

}  // namespace pal
