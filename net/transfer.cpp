// Sending and receiving: one receive in flight per open socket, sends copied into pooled
// records, and their completions.
#include <algorithm>
#include <cstring>

#include "pal/time.h"

#include "net/controller.h"
#include "net/socket.h"
#include "threadpool/thread_pool.h"

namespace {

using Record = rySocketController::IO_OVERLAPPED;

// Sends that may be in flight on a socket before a further send waits (so up to 2001 can be).
constexpr std::int32_t kSendsInFlight = 2000;
// A send waiting on a worker loop waits on its counter at most this long between looks at the
// port, and at most this many such waits nest on one thread.
constexpr pal::DWORD kServeSliceMs = 1;
constexpr int kMaxServeDepth = 64;
// Oversized datagrams refused in a row before a receive gives up.
constexpr int kOversizedRetries = 1024;
thread_local int serveDepth = 0;
// The socket whose OnSent runs on this thread: the send being told of still counts until
// OnSent returns, so a stream send made inside it does not wait for that one.
thread_local const rySocket* sentNotifying = nullptr;
// The socket whose receive completion calls sckReceive on this thread, and the connection that
// receive was of: the next receive is for that connection, not for one the socket may have
// begun meanwhile on another thread.
struct Reposting {
  const rySocket* socket;
  std::uint32_t connection;
};
thread_local Reposting reposting{nullptr, 0};

// Fills the parts of a record that every receive and send shares.
void Prepare(Record* record, std::int32_t op, rySocket* owner, std::uint32_t connection,
             std::uint32_t length) {
  std::memset(&record->head.overlapped, 0, sizeof record->head.overlapped);
  record->head.op = op;
  record->head.owner = owner;
  record->head.connection = connection;
  record->wsabuf.len = length;
  record->wsabuf.buf = record->buffer;
  record->bytes = 0;
  record->flags = 0;
}

// Posted, or finished at once: either way the completion comes through the port.
//
// The count and flags that the calls write back are taken into locals, not into the record: an
// operation that finished at once is already queued when the call writes them, and a worker may
// have handled it and given the record to another operation by then. The completion brings the
// count itself.
bool InFlight(int rc) { return rc == 0 || pal::WSAGetLastError() == pal::WSA_IO_PENDING; }

}  // namespace

bool rySocket::sckReceive() {
  return PostReceive(reposting.socket == this ? reposting.connection : Connection());
}

bool rySocket::PostReceive(std::uint32_t connection) {
  if (!open.load()) return false;
  rySocketController* const controller = rySocketController::Instance();
  if (controller == nullptr) return false;
  // A datagram longer than a receive takes, waiting when the receive is posted, is refused at
  // once and dropped by that refusal: post again for the next one (a bounded number of times,
  // so that a flood of them cannot hold this thread).
  for (int attempt = 0; attempt < kOversizedRetries; ++attempt) {
    // The handle, then the number: a handle that replaced the connection's own one can only be
    // read after the number moved on (CloseHandleNow), so a match means the handle is the
    // connection's, or closed already, which fails the post.
    const pal::SOCKET s = handle.load();
    if (Connection() != connection) return false;  // the connection it was for has gone
    Record* record = controller->ioPool.Pop();
    Prepare(record, rySocketController::OP_RECV, this, connection, kMaxReceive);
    // Counted and held before posting: the completion may run on a worker before the call
    // returns.
    receives.Increment();
    Hold();
    pal::DWORD atOnce = 0;
    pal::DWORD flags = 0;
    int rc;
    if (kind == kDatagram) {
      record->head.op = rySocketController::OP_RECVFROM;
      record->peerLength = sizeof record->peer;
      rc = pal::WSARecvFrom(s, &record->wsabuf, 1, &atOnce, &flags, record->peer.AsSockaddr(),
                            &record->peerLength, &record->head.overlapped, nullptr);
    } else {
      rc = pal::WSARecv(s, &record->wsabuf, 1, &atOnce, &flags, &record->head.overlapped,
                        nullptr);
    }
    if (InFlight(rc)) return true;  // the record is the system's now: not touched again here
    const int error = pal::WSAGetLastError();
    receives.Decrement();
    controller->ioPool.Push(record);
    Unhold();  // never the last: the caller holds the socket
    if (kind == kDatagram && error == pal::WSAEMSGSIZE) continue;
    break;
  }
  // A stream refused its next receive (reset by the peer between two receives, say): it can
  // never receive again, so it closes rather than staying open and deaf. Not when the refusal
  // is of a handle that has gone meanwhile: the socket has closed, or is on a new connection.
  if (kind == kStream && !Abandoned() && Connection() == connection) sckClose();
  return false;
}

void rySocket::CompleteReceive(bool ok, std::uint32_t bytes, int op, char* buffer,
                               const ryAddress& peer, int error, std::uint32_t connection) {
  // A receive of an earlier connection (the socket closed, and may have connected again, since
  // it was posted) delivers nothing, closes nothing and is not posted again: the connection the
  // socket has now has a receive of its own.
  //
  // This receive is counted down last, after the next one is posted: a close on another thread
  // waits for the count to fall, so it returns only once this completion has finished with the
  // socket (and the socket is never without a counted receive in between).
  const auto current = [&] { return !Abandoned() && Connection() == connection; };
  const auto repost = [&] {
    const Reposting outer = reposting;
    reposting = {this, connection};
    sckReceive();
    reposting = outer;
  };
  if (!ok || bytes == 0) {
    if (current() && kind == kStream) {
      // The peer closed its side, or the connection failed: nothing more can come, so the socket
      // closes (and a listener's child leaves it) rather than staying open and deaf.
      sckClose();
    } else if (current() && (ok || error != static_cast<int>(pal::ERROR_OPERATION_ABORTED))) {
      // An empty datagram carries nothing to deliver, and one that failed (longer than a
      // receive takes, say) is dropped; the next one is still wanted. A receive aborted by the
      // close of its handle is not posted again: the socket closed or has a new handle.
      repost();
    }
    receives.Decrement();
    return;
  }
  if (current()) {
    // From the record for a datagram, the peer of the connection for a stream.
    const ryAddress from = op == rySocketController::OP_RECVFROM ? peer : remoteAddress;
    OnReceive(buffer, static_cast<int>(bytes), &from);
  }
  // Not when the notification closed the socket (and perhaps connected it again).
  if (current()) repost();
  receives.Decrement();
}

bool rySocket::sckSend(const char* data, int length, const ryAddress* to, unsigned timeoutMs) {
  return PostSend(data, length, nullptr, 0, to, timeoutMs, false);
}

bool rySocket::sckSendPair(const char* head, int headLength, const char* body, int bodyLength,
                           const ryAddress* to, unsigned timeoutMs) {
  return PostSend(head, headLength, body, bodyLength, to, timeoutMs, true);
}

bool rySocket::WaitForSends(std::int32_t target, unsigned timeoutMs) {
  rySocketController* const controller = rySocketController::Instance();
  if (controller == nullptr || !controller->ServesOnThisThread() || serveDepth >= kMaxServeDepth) {
    return sends.Wait(target, timeoutMs);
  }
  // Inside a notification: the completion this send waits for can only come through a loop,
  // and every loop may be waiting like this one. So handle what the port has here, and between
  // such steps wait on the counter itself for a moment (another loop may be handling the
  // completion; its decrement ends that wait at once), until the count is down or the time-out
  // has passed. Completions of other sockets may run (and send, and serve in turn) inside this
  // wait, never a second receive of the socket whose notification is running. The depth is
  // bounded; past it the plain wait is left.
  ++serveDepth;
  const pal::DWORD start = pal::timeGetTime();
  bool done = true;
  while (sends.Count() > target) {
    // A stopping layer or thread pool ends the wait: the loops must be free to leave.
    if (controller->stopping.load(std::memory_order_acquire) != 0 || ryThreadPool::Stopping()) {
      done = false;
      break;
    }
    pal::DWORD slice = kServeSliceMs;
    if (timeoutMs != pal::INFINITE) {
      const pal::DWORD elapsed = pal::timeGetTime() - start;
      if (elapsed >= timeoutMs) {
        done = false;
        break;
      }
      slice = std::min<pal::DWORD>(slice, timeoutMs - elapsed);
    }
    if (!controller->ServeOne(0)) sends.Wait(target, slice);
  }
  --serveDepth;
  return done;
}

bool rySocket::PostSend(const char* head, int headLength, const char* body, int bodyLength,
                        const ryAddress* to, unsigned timeoutMs, bool pair) {
  if (!open.load()) return false;
  if (pair && kind == kDatagram && to == nullptr) return false;
  if (kind == kStream) {
    // One piece at a time: wait until the previous send has completed (inside OnSent, the one
    // being told of has).
    if (!WaitForSends(sentNotifying == this ? 1 : 0, timeoutMs)) return false;
  } else {
    if (!WaitForSends(kSendsInFlight, pal::INFINITE)) return false;
    if (to == nullptr) return false;
  }
  if (!WaitForSends(kSendsInFlight, pal::INFINITE)) return false;
  // Each part on its own, so that a negative part cannot hide behind a valid total.
  if (headLength < 0 || bodyLength < 0) return false;
  const int total = headLength + bodyLength;
  if (total > kMaxSend) return false;
  rySocketController* const controller = rySocketController::Instance();
  if (controller == nullptr) return false;

  Record* record = controller->ioPool.Pop();
  Prepare(record, rySocketController::OP_SEND, this, Connection(), static_cast<std::uint32_t>(total));
  if (headLength > 0) std::memcpy(record->buffer, head, static_cast<std::size_t>(headLength));
  if (bodyLength > 0) {
    std::memcpy(record->buffer + headLength, body, static_cast<std::size_t>(bodyLength));
  }
  sends.Increment();
  queuedBytes.fetch_add(total);
  Hold();
  pal::DWORD atOnce = 0;
  int rc;
  if (to != nullptr) {
    record->peer = *to;
    rc = pal::WSASendTo(handle.load(), &record->wsabuf, 1, &atOnce, 0,
                        record->peer.AsSockaddr(), sizeof record->peer, &record->head.overlapped,
                        nullptr);
  } else {
    rc = pal::WSASend(handle.load(), &record->wsabuf, 1, &atOnce, 0,
                      &record->head.overlapped, nullptr);
  }
  if (InFlight(rc)) return true;
  const int error = pal::WSAGetLastError();
  queuedBytes.fetch_sub(total);
  sends.Decrement();
  std::memset(record->buffer, 0, static_cast<std::size_t>(total));  // see Dispatch
  controller->ioPool.Push(record);
  if (error == pal::WSAENOTSOCK || error == pal::WSAECONNABORTED || error == pal::WSAECONNRESET ||
      error == pal::WSAESHUTDOWN) {
    sckClose();
  }
  Unhold();  // never the last: the caller holds the socket
  return false;
}

void rySocket::CompleteSend(bool ok, std::uint32_t bytes, std::uint32_t posted,
                            const ryAddress& peer) {
  if (ok && bytes > 0 && !Abandoned()) {
    const ryAddress to = peer;
    const rySocket* const outer = sentNotifying;
    sentNotifying = this;
    OnSent(static_cast<int>(bytes), &to);
    sentNotifying = outer;
  }
  // Settled however the send ended, so that the next stream send does not wait for a send that
  // will never complete; the piece's whole length leaves queuedBytes.
  // queuedBytes first: whoever sees no send in flight sees their bytes gone too.
  queuedBytes.fetch_sub(static_cast<std::int32_t>(posted));
  sends.Decrement();
}
