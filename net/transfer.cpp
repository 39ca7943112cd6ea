// Sending and receiving: one receive in flight per open socket, a send queue per stream, and
// their completions.
//
// Receives: a stream receive takes as much as the system has, up to receiveSize, in one call,
// into a record of its own (RECV_OVERLAPPED), and hands it to OnReceive in pieces of at most
// kMaxReceive bytes, in order, on the worker that completed it; the next receive is posted after
// the last piece. A stream that has read all there was waits with a zero-byte receive, which
// holds no record, and takes one once it is readable (CompleteReady). With
// holdReceivesWhileFull, the next receive waits for room in the send queue. A datagram receive
// takes one datagram into an IO_OVERLAPPED.
//
// Stream sends: each piece is copied into an IO_OVERLAPPED and joins the socket's queue under
// postLock_; pieces that a delivery's notifications queue one after another join the queue's
// last record instead, up to 32 pieces and 16 KB (in a rySendPack once past the record's own
// buffer). When no send of the socket is in flight, the queue's first pieces (up to
// pal::kMaxSendBuffers) are posted at once as one gathered WSASend; the completion of that send
// tells OnSent of each piece, in order, and then posts whatever was queued meanwhile. So the
// pieces of a stream go out in the order they were queued, one gathered send at a time, and no
// send ever waits for another's completion. While a worker delivers a stream's received data,
// the sends its notifications make only queue; they go out together when the delivery ends,
// under the same hold of postLock_ as the post of the next receive.
//
// Datagram sends are posted one by one, as before, up to 2001 in flight.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "pal/time.h"

#include "net/controller.h"
#include "net/socket.h"

namespace {

using Record = rySocketController::IO_OVERLAPPED;
using StreamRecord = rySocketController::RECV_OVERLAPPED;

// Datagram sends that may be in flight before a further one waits (so up to 2001 can be).
constexpr std::int32_t kSendsInFlight = 2000;
// Oversized datagrams refused in a row before a receive gives up.
constexpr int kOversizedRetries = 1024;
static_assert(sizeof(StreamRecord::buffer) == rySocket::kMaxReceiveSize);

// The socket whose receive completion calls sckReceive on this thread, and the connection that
// receive was of: the next receive is for that connection, not for one the socket may have
// begun meanwhile on another thread.
// When `flush` is set, the delivery that ended left its queued sends to that post, which makes
// them under the same hold of postLock_ (a rySocket::Flushed, filled in there).
struct Reposting {
  const rySocket* socket;
  std::uint32_t connection;
  void* flush;
};
thread_local Reposting reposting{nullptr, 0, nullptr};
// The stream whose received data this thread is delivering: its sends only queue meanwhile.
thread_local const rySocket* corking = nullptr;

void PrepareHead(rySocketController::RecordHead& head, std::int32_t op, rySocket* owner,
                 std::uint32_t connection) {
  std::memset(&head.overlapped, 0, sizeof head.overlapped);
  head.op = op;
  head.owner = owner;
  head.connection = connection;
}

// Posted, or finished at once: either way the completion comes through the port.
//
// The count and flags that the calls write back are taken into locals, not into the record: an
// operation that finished at once is already queued when the call writes them, and a worker may
// have handled it and given the record to another operation by then. The completion brings the
// count itself.
bool InFlight(int rc) { return rc == 0 || pal::WSAGetLastError() == pal::WSA_IO_PENDING; }

// Codes of a send refused at once that mean the connection is gone.
bool ConnectionGone(int error) {
  return error == pal::WSAENOTSOCK || error == pal::WSAECONNABORTED ||
         error == pal::WSAECONNRESET || error == pal::WSAESHUTDOWN;
}

}  // namespace

// ---- receiving ---------------------------------------------------------------------------------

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
    pal::DWORD atOnce = 0;
    pal::DWORD flags = 0;
    int rc = pal::SOCKET_ERROR;
    Record* datagram = nullptr;
    StreamRecord* stream = nullptr;
    {
      // The handle is read and posted on under the lock that its replacement takes, so the
      // post is on the connection's own handle or on none.
      std::lock_guard<std::mutex> guard(postLock_);
      const pal::SOCKET s = handle.load();
      if (Connection() != connection || s == 0) return false;  // the connection has gone
      if (reposting.socket == this && reposting.flush != nullptr) {
        // The sends of the delivery that ended go out first, under this same hold. When they
        // found the connection gone (or the delivery closed the socket), no receive follows:
        // the delivery ends the socket once this returns (FinishFlush).
        auto& flushed = *static_cast<Flushed*>(reposting.flush);
        reposting.flush = nullptr;
        FlushSendsLocked(flushed);
        if (ConnectionGone(flushed.error) || draining_.load()) return false;
      }
      // Counted and held before posting: the completion may run on a worker before the call
      // returns.
      receives.Increment();
      Hold();
      if (kind == kDatagram) {
        datagram = controller->ioPool.Pop();
        PrepareHead(datagram->head, rySocketController::OP_RECVFROM, this, connection);
        datagram->wsabuf = {kMaxReceive, datagram->buffer};
        datagram->peerLength = sizeof datagram->peer;
        rc = pal::WSARecvFrom(s, &datagram->wsabuf, 1, &atOnce, &flags,
                              datagram->peer.AsSockaddr(), &datagram->peerLength,
                              &datagram->head.overlapped, nullptr);
      } else if (!fullReceive_.load(std::memory_order_relaxed)) {
        PrepareHead(readyRecord_, rySocketController::OP_RECV_READY, this, connection);
        pal::WSABUF none{0, nullptr};
        rc = pal::WSARecv(s, &none, 1, &atOnce, &flags, &readyRecord_.overlapped, nullptr);
      } else {
        stream = controller->recvPool.Pop();
        PrepareHead(stream->head, rySocketController::OP_RECV, this, connection);
        const int size = ReceiveSizeNow();
        stream->wsabuf = {static_cast<pal::u_long>(size), stream->buffer};
        rc = pal::WSARecv(s, &stream->wsabuf, 1, &atOnce, &flags, &stream->head.overlapped,
                          nullptr);
      }
    }
    if (InFlight(rc)) return true;  // the record is the system's now: not touched again here
    const int error = pal::WSAGetLastError();
    receives.Decrement();
    if (datagram != nullptr) controller->ioPool.Push(datagram);
    if (stream != nullptr) controller->recvPool.Push(stream);
    UnholdNotLast();  // the caller holds the socket
    if (kind == kDatagram && error == pal::WSAEMSGSIZE) continue;
    break;
  }
  // A stream refused its next receive (reset by the peer between two receives, say): it can
  // never receive again, so it closes rather than staying open and deaf. Not when the refusal
  // is of a handle that has gone meanwhile: the socket has closed, or is on a new connection.
  if (kind == kStream && !Abandoned() && Connection() == connection) sckClose();
  return false;
}

void rySocket::CompleteReceive(bool ok, std::uint32_t bytes, char* buffer, const ryAddress* peer,
                               int error, std::uint32_t connection, const ryAddress* remote) {
  // A receive of an earlier connection (the socket closed, and may have connected again, since
  // it was posted) delivers nothing, closes nothing and is not posted again: the connection the
  // socket has now has a receive of its own.
  //
  // This receive is counted down last, after the next one is posted: a close on another thread
  // waits for the count to fall, so it returns only once this completion has finished with the
  // socket (and the socket is never without a counted receive in between).
  // A stream that drains after its close takes nothing more either.
  const auto current = [&] { return !Abandoned() && Connection() == connection && !draining_.load(); };
  const auto repost = [&] { Repost(connection); };
  bool flushLater = false;  // a stream delivery's sends wait for the next receive's post
  if (!ok || bytes == 0) {
    if (current() && kind == kStream) {
      if (ok) {
        // The peer closed its sending side: nothing more comes, but what this side still has
        // to say may go out (OnPeerShutdown decides how the socket ends).
        PeerShutdown();
      } else {
        sckClose();  // reset, or failed: the connection has gone
      }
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
    NoteActivity();
    if (peer != nullptr) {
      const ryAddress from = *peer;  // a datagram's own sender
      OnReceive(buffer, static_cast<int>(bytes), &from);
    } else {
      // A stream's bytes in pieces of at most kMaxReceive, in order; what the notifications
      // send meanwhile goes out together afterwards. A piece that closed the socket (or began
      // a new connection) ends the delivery.
      // A full receive says more is likely waiting: the next one takes a buffer at once.
      fullReceive_.store(bytes >= static_cast<std::uint32_t>(ReceiveSizeNow()), std::memory_order_relaxed);
      ryAddress from;
      if (remote != nullptr) {
        from = *remote;
      } else {
        // A connect on another thread may be replacing it (see sckConnect).
        std::lock_guard<std::mutex> guard(postLock_);
        from = remoteAddress;
      }
      const rySocket* const outer = corking;
      corking = this;
      for (std::uint32_t at = 0; at < bytes && current();) {
        const std::uint32_t piece = std::min<std::uint32_t>(bytes - at, kMaxReceive);
        OnReceive(buffer + at, static_cast<int>(piece), &from);
        at += piece;
      }
      corking = outer;
      // The sends are left to the post of the next receive, so that both are made under one
      // hold of postLock_. A stream that holds its receive for a full queue and finds no room
      // for it sends them here instead, and the completion that makes room posts the receive.
      flushLater = true;
    }
  }
  // Not when the notification closed the socket (and perhaps connected it again).
  if (current() && !(peer == nullptr && holdReceivesWhileFull.load(std::memory_order_relaxed) &&
                     !RoomForReceive() && HoldReceive(connection))) {
    Flushed flushed;
    Repost(connection, flushLater ? &flushed : nullptr);
    // The sends go out here when the post did not take them (it found the socket closed, or a
    // class's own sckReceive did not post through this one).
    if (flushed.taken) {
      FinishFlush(flushed);
    } else if (flushLater) {
      FlushSends();
    }
  } else if (flushLater) {
    FlushSends();
  }
  receives.Decrement();
}

void rySocket::Repost(std::uint32_t connection, Flushed* flush) {
  const Reposting outer = reposting;
  reposting = {this, connection, flush};
  sckReceive();
  reposting = outer;
}

bool rySocket::RoomForReceive() const noexcept {
  const std::int32_t queued = queuedBytes.load(std::memory_order_relaxed);
  const int size = ReceiveSizeNow();
  return queued == 0 || queued + size <= sendQueueLimit.load(std::memory_order_relaxed);
}

bool rySocket::HoldReceive(std::uint32_t connection) {
  rySocketController* const controller = rySocketController::Instance();
  std::lock_guard<std::mutex> guard(postLock_);
  if (Connection() != connection || handle.load() == 0) return true;  // gone: nothing to post
  // Looked at again under the lock that the send completions take: one that made room since
  // then has not seen the receive held, so it is posted now.
  if (RoomForReceive()) return false;
  receiveHeld_ = true;
  lastSent_ = pal::timeGetTime();
  const unsigned stall = sendStallMs.load(std::memory_order_relaxed);
  if (stall != pal::INFINITE && controller != nullptr) WatchLocked(*controller, lastSent_ + stall);
  return true;
}

void rySocket::CompleteReady(bool ok, int error, std::uint32_t connection) {
  rySocketController* const controller = rySocketController::Instance();
  if (!ok || controller == nullptr) {
    CompleteReceive(false, 0, nullptr, nullptr, error, connection);
    return;
  }
  // Readable: a buffer now, and the receive into it, which the system finishes at once (then
  // it is delivered here, as a completion of its own would be) or, when the readiness has gone
  // meanwhile, parks with its buffer until data comes.
  StreamRecord* record = nullptr;
  int rc = pal::SOCKET_ERROR;
  pal::DWORD atOnce = 0;
  ryAddress from;  // for a delivery here, read under the same hold of the lock as the post
  {
    std::lock_guard<std::mutex> guard(postLock_);
    const pal::SOCKET s = handle.load();
    if (Connection() == connection && s != 0 && !draining_.load()) {
      from = remoteAddress;
      receives.Increment();
      Hold();
      record = controller->recvPool.Pop();
      PrepareHead(record->head, rySocketController::OP_RECV, this, connection);
      const int size = ReceiveSizeNow();
      record->wsabuf = {static_cast<pal::u_long>(size), record->buffer};
      pal::DWORD flags = pal::kRecvSkipPortOnSuccess;
      rc = pal::WSARecv(s, &record->wsabuf, 1, &atOnce, &flags, &record->head.overlapped, nullptr);
    }
  }
  if (record == nullptr) {
    receives.Decrement();  // the connection has gone, or closed: nothing more is received
    return;
  }
  if (rc == 0) {
    // Received at once: this thread delivers it, and the receive it counted is this one's.
    CompleteReceive(true, atOnce, record->buffer, nullptr, 0, connection, &from);
    std::memset(record->buffer, 0, atOnce);
    controller->recvPool.Push(record);
    UnholdNotLast();  // never the last: the zero-byte receive's dispatch holds the socket
    receives.Decrement();  // the zero-byte receive
    return;
  }
  if (InFlight(rc)) {
    receives.Decrement();  // the zero-byte receive; the parked one is counted and held
    return;
  }
  const int refused = pal::WSAGetLastError();
  receives.Decrement();
  controller->recvPool.Push(record);
  UnholdNotLast();  // never the last: the dispatch holds the socket
  CompleteReceive(false, 0, nullptr, nullptr, refused, connection);
}

void rySocket::PeerShutdown() { OnPeerShutdown(); }

void rySocket::OnPeerShutdown() {
  // An exchange, ordered with Release's read of the flag: a reference dropped at the same
  // moment is seen here, or that Release sees the flag and looks again itself.
  closeWhenSent_.exchange(kWhenDone, std::memory_order_acq_rel);
  CloseIfReady();
}

void rySocket::CloseWhenSent() {
  closeWhenSent_.store(kWhenSent);
  CloseIfReady();
}

bool rySocket::ReadyToCloseLocked() const {
  const int when = closeWhenSent_.load();
  return when != kNone && sendHead_ == nullptr && inFlight_ == nullptr &&
         sendsWaitingForRoom.load() == 0 && (when == kWhenSent || RefCount() <= 0);
}

void rySocket::CloseIfReady() {
  CallHold hold(this);
  {
    // Otherwise what ends the wait looks again: the send completion that empties the queue, a
    // sender that stops waiting for room, the Release of the last extra reference.
    std::lock_guard<std::mutex> guard(postLock_);
    if (!ReadyToCloseLocked()) return;
    closeWhenSent_.store(kNone);
  }
  sckClose();
}

// ---- sending -----------------------------------------------------------------------------------

bool rySocket::sckSend(const char* data, int length, const ryAddress* to, unsigned timeoutMs) {
  return PostSend(data, length, nullptr, 0, to, timeoutMs, false);
}

bool rySocket::sckSendPair(const char* head, int headLength, const char* body, int bodyLength,
                           const ryAddress* to, unsigned timeoutMs) {
  return PostSend(head, headLength, body, bodyLength, to, timeoutMs, true);
}

bool rySocket::PostSend(const char* head, int headLength, const char* body, int bodyLength,
                        const ryAddress* to, unsigned timeoutMs, bool pair) {
  if (!open.load()) return false;
  if (pair && kind == kDatagram && to == nullptr) return false;
  // A send from the delivery of this stream's own data needs no hold of its own: the delivery
  // holds the socket until its notifications have returned (a 16 KB echo makes 24 such sends).
  if (corking == this) return PostStreamPiece(head, headLength, body, bodyLength, to, timeoutMs);
  CallHold hold(this);
  if (kind == kDatagram) return PostDatagram(head, headLength, body, bodyLength, to);
  return PostStreamPiece(head, headLength, body, bodyLength, to, timeoutMs);
}

// Copies head and body into a record's buffer; false when a part is negative or the whole is
// longer than a send takes. Each part is checked on its own, so that a negative part cannot hide
// behind a valid total.
static bool FitsOneSend(int headLength, int bodyLength) {
  return headLength >= 0 && bodyLength >= 0 && headLength + bodyLength <= rySocket::kMaxSend;
}

static void CopyParts(Record* record, const char* head, int headLength, const char* body,
                      int bodyLength) {
  if (headLength > 0) std::memcpy(record->buffer, head, static_cast<std::size_t>(headLength));
  if (bodyLength > 0) {
    std::memcpy(record->buffer + headLength, body, static_cast<std::size_t>(bodyLength));
  }
  record->wsabuf = {static_cast<pal::u_long>(headLength + bodyLength), record->buffer};
  record->next = nullptr;
  record->pack = nullptr;
  record->pieces = 1;
}

// Appends head and body to the stream send queued last, when it is still queued and its pieces
// go to `to`: into its record's buffer while they fit, then into a pack (so a pack always holds
// more than a record could, and a queue of small pieces takes no more memory than before). False
// when the piece needs a record of its own.
static bool AppendToTail(rySocketController& controller, Record* tail, const char* head,
                         int headLength, const char* body, int bodyLength, const ryAddress& to) {
  if (tail->pieces == Record::kPieces || !(tail->peer == to)) return false;
  const int queued = static_cast<int>(tail->wsabuf.len);
  const int total = headLength + bodyLength;
  if (queued + total > rySendPack::kBytes) return false;
  if (tail->pack == nullptr && queued + total > static_cast<int>(sizeof tail->buffer)) {
    rySendPack* const pack = controller.packPool.Pop();
    std::memcpy(pack->bytes, tail->buffer, static_cast<std::size_t>(queued));
    std::memset(tail->buffer, 0, static_cast<std::size_t>(queued));  // see DropPiecesLocked
    tail->pack = pack;
    tail->wsabuf.buf = pack->bytes;
  }
  char* const at = tail->wsabuf.buf + queued;
  if (headLength > 0) std::memcpy(at, head, static_cast<std::size_t>(headLength));
  if (bodyLength > 0) std::memcpy(at + headLength, body, static_cast<std::size_t>(bodyLength));
  if (tail->pieces == 1) tail->lengths[0] = static_cast<std::uint16_t>(queued);
  tail->lengths[tail->pieces++] = static_cast<std::uint16_t>(total);
  tail->wsabuf.len = static_cast<pal::u_long>(queued + total);
  return true;
}

bool rySocket::WaitForRoom(std::unique_lock<std::mutex>& lock, std::int32_t bytes,
                           unsigned timeoutMs, std::uint32_t connection) {
  const auto fits = [&] {
    const std::int32_t queued = queuedBytes.load(std::memory_order_relaxed);
    return queued == 0 || queued + bytes <= sendQueueLimit.load(std::memory_order_relaxed);
  };
  if (fits()) return true;
  // Inside a notification a wait would hold up a worker loop, and the completions that make
  // room may need that very loop: fail at once.
  if (rySocketController::OnWorkerThread()) {
    pal::WSASetLastError(pal::WSAEWOULDBLOCK);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  sendsWaitingForRoom.fetch_add(1);
  struct Counted {
    std::atomic<int>& count;
    ~Counted() { count.fetch_sub(1); }
  } counted{sendsWaitingForRoom};
  while (!fits()) {
    if (!open.load() || Connection() != connection) {
      pal::WSASetLastError(pal::WSAENOTCONN);
      return false;
    }
    if (timeoutMs == pal::INFINITE) {
      sendRoom_.wait(lock);
    } else if (sendRoom_.wait_until(lock, deadline) == std::cv_status::timeout && !fits()) {
      pal::WSASetLastError(pal::WSAETIMEDOUT);
      return false;
    }
  }
  return open.load() && Connection() == connection;
}

bool rySocket::PostStreamPiece(const char* head, int headLength, const char* body,
                               int bodyLength, const ryAddress* to, unsigned timeoutMs) {
  if (!FitsOneSend(headLength, bodyLength)) return false;
  const int total = headLength + bodyLength;
  rySocketController* const controller = rySocketController::Instance();
  if (controller == nullptr) return false;
  int error = 0;
  {
    std::unique_lock<std::mutex> lock(postLock_);
    const std::uint32_t connection = Connection();
    if (!WaitForRoom(lock, total, timeoutMs, connection)) {
      // A close that waited for this sender may happen now.
      if (closeWhenSent_.load() == kNone) return false;
      lock.unlock();
      const int why = pal::WSAGetLastError();
      CloseIfReady();
      pal::WSASetLastError(why);
      return false;
    }
    if (handle.load() == 0) return false;
    ryAddress peer;
    if (to != nullptr) {
      peer = *to;
    } else {
      peer.Clear();
    }
    // Pieces queued one after another during a delivery are packed together; the queue's tail
    // is never in flight (the gathered send takes its pieces off the queue).
    if (corking != this || sendTail_ == nullptr ||
        !AppendToTail(*controller, sendTail_, head, headLength, body, bodyLength, peer)) {
      Record* record = controller->ioPool.Pop();
      PrepareHead(record->head, rySocketController::OP_SEND, this, connection);
      CopyParts(record, head, headLength, body, bodyLength);
      record->peer = peer;
      if (sendTail_ != nullptr) {
        sendTail_->next = record;
      } else {
        sendHead_ = record;
      }
      sendTail_ = record;
    }
    sends.Increment();
    queuedBytes.fetch_add(total, std::memory_order_relaxed);
    // The send in flight posts it when it completes; a delivery on this thread when it ends.
    if (inFlight_ != nullptr || corking == this) return true;
    error = PostQueuedLocked();
  }
  if (error == 0) return true;
  if (ConnectionGone(error)) CloseLater();
  pal::WSASetLastError(error);
  return false;
}

void rySocket::CloseLater() {
  open.store(false);  // no send or receive is taken from now on
  rySocketController* const controller = rySocketController::Instance();
  if (controller == nullptr) return;
  Record* record = controller->ioPool.Pop();
  PrepareHead(record->head, rySocketController::OP_CLOSE, this, Connection());
  Hold();  // given back by the dispatch
  if (!pal::PostQueuedCompletionStatus(controller->completionPort, 0,
                                       reinterpret_cast<pal::ULONG_PTR>(this),
                                       &record->head.overlapped)) {
    controller->ioPool.Push(record);  // the port has gone: the layer is stopping
    UnholdNotLast();  // the caller holds the socket
  }
}

void rySocket::CompleteCloseLater(std::uint32_t connection) {
  // Not when the socket has closed (and perhaps connected again) meanwhile.
  if (!Abandoned() && Connection() == connection) sckClose();
}

int rySocket::PostQueuedLocked(Record** finishedHere) {
  const pal::SOCKET s = handle.load();
  if (s == 0) {
    DropPiecesLocked(sendHead_);
    sendHead_ = sendTail_ = nullptr;
    return pal::WSAENOTSOCK;
  }
  // The first pieces, up to what one send takes, leave the queue for the send.
  Record* const first = sendHead_;
  Record* last = first;
  pal::DWORD count = 1;
  if (first->next != nullptr) {
    gather_ = rySocketController::Instance()->gatherPool.Pop();
    gather_->buffers[0] = first->wsabuf;
    while (last->next != nullptr && count < pal::kMaxSendBuffers) {
      last = last->next;
      gather_->buffers[count++] = last->wsabuf;
    }
  }
  sendHead_ = last->next;
  if (sendHead_ == nullptr) sendTail_ = nullptr;
  last->next = nullptr;
  inFlight_ = first;
  // The pieces are the connection's: the queue is dropped whenever the handle goes.
  first->head.connection = Connection();
  std::memset(&first->head.overlapped, 0, sizeof first->head.overlapped);
  Hold();  // given back by the completion's dispatch
  pal::DWORD atOnce = 0;
  const pal::DWORD flags = finishedHere != nullptr ? pal::kSendSkipPortOnSuccess : 0;
  const int rc = pal::WSASend(s, count == 1 ? &first->wsabuf : gather_->buffers, count, &atOnce, flags,
                              &first->head.overlapped, nullptr);
  const int error = rc == 0 ? 0 : pal::WSAGetLastError();
  // The system is done with the buffers of a send that finished at once or was refused.
  if (error != pal::WSA_IO_PENDING) ReleaseGatherLocked();
  if (rc == 0 && finishedHere != nullptr) {
    *finishedHere = first;  // sent already, and no completion comes: the caller's to finish
    return 0;
  }
  if (rc == 0 || error == pal::WSA_IO_PENDING) return 0;  // the completion takes the pieces back
  // Refused at once: the connection cannot take them, nor what is queued after them.
  inFlight_ = nullptr;
  DropPiecesLocked(first);
  DropPiecesLocked(sendHead_);
  sendHead_ = sendTail_ = nullptr;
  UnholdNotLast();  // the caller holds the socket
  sendRoom_.notify_all();
  return error;
}

void rySocket::ReleaseGatherLocked() {
  if (gather_ == nullptr) return;
  rySocketController::Instance()->gatherPool.Push(gather_);
  gather_ = nullptr;
}

void rySocket::DropPiecesLocked(Record* first, bool counted) {
  rySocketController* const controller = rySocketController::Instance();
  while (first != nullptr) {
    Record* const next = first->next;
    const std::uint32_t length = first->wsabuf.len;
    // queuedBytes first: whoever sees no send counted sees their bytes gone too.
    if (counted) queuedBytes.fetch_sub(static_cast<std::int32_t>(length), std::memory_order_relaxed);
    for (int piece = first->pieces; piece > 0; --piece) sends.Decrement();
    // Wiped: see the dispatch in net/controller.cpp.
    if (rySendPack* const pack = first->pack) {
      std::memset(pack->bytes, 0, length);
      controller->packPool.Push(pack);
      first->pack = nullptr;
    } else {
      std::memset(first->buffer, 0, length);
    }
    controller->ioPool.Push(first);
    first = next;
  }
}

void rySocket::FlushSends() {
  Flushed flushed;
  {
    std::lock_guard<std::mutex> guard(postLock_);
    FlushSendsLocked(flushed);
  }
  FinishFlush(flushed);
}

void rySocket::FlushSendsLocked(Flushed& flushed) {
  flushed.taken = true;
  if (sendHead_ == nullptr || inFlight_ != nullptr) return;
  flushed.error = PostQueuedLocked(&flushed.finished);
  // A drain (the notification closed the socket) whose sends were refused ends here.
  if (flushed.error != 0 && draining_.load()) {
    flushed.cut = TakeHandleLocked();
    flushed.cut.cut = true;
  }
}

void rySocket::FinishFlush(const Flushed& flushed) {
  CloseTaken(flushed.cut);
  if (flushed.finished != nullptr) {
    // Gone out at once: completed here, while its pieces are still in the cache, rather than
    // by a second trip through the port. Its activity is the delivery's, stamped as it began.
    CompleteSend(flushed.finished, true, 0, true);
    UnholdNotLast();  // the send's own hold; the delivery holds the socket
    return;
  }
  if (ConnectionGone(flushed.error)) sckClose();
}

bool rySocket::PostDatagram(const char* head, int headLength, const char* body, int bodyLength,
                            const ryAddress* to) {
  if (sends.Count() > kSendsInFlight) {
    // Inside a notification the completions that end the wait may need this very loop.
    if (rySocketController::OnWorkerThread()) {
      pal::WSASetLastError(pal::WSAEWOULDBLOCK);
      return false;
    }
    if (!sends.Wait(kSendsInFlight, pal::INFINITE)) return false;
  }
  if (to == nullptr) return false;
  if (!FitsOneSend(headLength, bodyLength)) return false;
  const int total = headLength + bodyLength;
  rySocketController* const controller = rySocketController::Instance();
  if (controller == nullptr) return false;
  Record* record = controller->ioPool.Pop();
  CopyParts(record, head, headLength, body, bodyLength);
  record->peer = *to;
  sends.Increment();
  queuedBytes.fetch_add(total);
  Hold();
  int rc = pal::SOCKET_ERROR;
  {
    std::lock_guard<std::mutex> guard(postLock_);
    PrepareHead(record->head, rySocketController::OP_SEND, this, Connection());
    const pal::SOCKET s = handle.load();
    if (s != 0) {
      pal::DWORD atOnce = 0;
      rc = pal::WSASendTo(s, &record->wsabuf, 1, &atOnce, 0, record->peer.AsSockaddr(),
                          sizeof record->peer, &record->head.overlapped, nullptr);
    } else {
      pal::WSASetLastError(pal::WSAENOTSOCK);
    }
  }
  if (InFlight(rc)) return true;
  const int error = pal::WSAGetLastError();
  queuedBytes.fetch_sub(total);
  sends.Decrement();
  std::memset(record->buffer, 0, static_cast<std::size_t>(total));
  controller->ioPool.Push(record);
  if (ConnectionGone(error)) CloseLater();
  UnholdNotLast();  // the caller holds the socket
  pal::WSASetLastError(error);
  return false;
}

void rySocket::CompleteSend(Record* record, bool ok, std::uint32_t bytes, bool stamped) {
  rySocketController* const controller = rySocketController::Instance();
  if (kind == kDatagram) {
    if (ok && bytes > 0 && !Abandoned()) {
      const ryAddress to = record->peer;
      OnSent(static_cast<int>(bytes), &to);
    }
    // Settled however the send ended; the datagram's whole length leaves queuedBytes.
    queuedBytes.fetch_sub(static_cast<std::int32_t>(record->wsabuf.len));
    sends.Decrement();
    std::memset(record->buffer, 0, record->wsabuf.len);
    controller->ioPool.Push(record);
    return;
  }
  // A stream's gathered send, then those that finished at once here after it (a bounded number
  // of them, so that threads that keep a socket's queue full cannot hold this worker: past it the
  // next send's completion goes through the port, behind the other sockets' work).
  constexpr int kFinishedHere = 8;
  Record* next = CompleteStreamSend(record, ok, true, stamped);
  for (int round = 1; next != nullptr; ++round) {
    Record* const done = next;
    next = CompleteStreamSend(done, true, round < kFinishedHere, false);
    UnholdNotLast();  // that send's own hold; the caller holds the socket
  }
}

Record* rySocket::CompleteStreamSend(Record* record, bool ok, bool finishHere, bool stamped) {
  // `record` heads the send's pieces (inFlight_), which nothing else touches until this step
  // sets inFlight_ back to null.
  const std::uint32_t connection = record->head.connection;
  // A send that a close let go on is told to no one: the application closed the socket.
  const bool current = !Abandoned() && Connection() == connection && !draining_.load();
  const bool sent = ok && Connection() == connection;
  if (sent) {
    // The send's bytes have gone out: they leave queuedBytes before OnSent runs, so that OnSent
    // can send the next piece into a queue that was at its bound.
    std::int32_t bytes = 0;
    for (const Record* piece = record; piece != nullptr; piece = piece->next) {
      bytes += static_cast<std::int32_t>(piece->wsabuf.len);
    }
    queuedBytes.fetch_sub(bytes, std::memory_order_relaxed);
  }
  if (sent && current) {
    if (!stamped) NoteActivity();
    // Each piece told in order; sends made meanwhile queue behind the rest.
    const auto told = [&] { return !Abandoned() && !draining_.load(); };
    for (Record* piece = record; piece != nullptr && told(); piece = piece->next) {
      const ryAddress to = piece->peer;
      if (piece->pieces > 1) {
        for (int i = 0; i < piece->pieces && told(); ++i) {
          if (piece->lengths[i] != 0) OnSent(piece->lengths[i], &to);
        }
      } else if (piece->wsabuf.len != 0) {
        OnSent(static_cast<int>(piece->wsabuf.len), &to);
      }
    }
  }
  int error = 0;
  bool closeNow = false;
  bool resume = false;
  bool unwatch = false;
  Record* finished = nullptr;
  TakenHandle drained;
  {
    std::lock_guard<std::mutex> guard(postLock_);
    inFlight_ = nullptr;
    ReleaseGatherLocked();
    DropPiecesLocked(record, !sent);  // gone out, or failed: either way done with
    if (ok && sendHead_ != nullptr && Connection() == connection) {
      error = PostQueuedLocked(finishHere ? &finished : nullptr);
    }
    // A drain ends when the queue has gone out (the system's close then ends the stream after
    // its last byte), or when a send failed (the rest is cut: the close resets).
    if (draining_.load() && Connection() == connection &&
        (!ok || error != 0 || (sendHead_ == nullptr && inFlight_ == nullptr))) {
      drained = TakeHandleLocked();
      drained.cut = drained.cut || !ok || error != 0;
    }
    // A receive held back for the full queue: this completion is progress, and once there is
    // room again the receive goes out (and the stall is no longer watched).
    if (receiveHeld_ && Connection() == connection && !draining_.load()) {
      lastSent_ = pal::timeGetTime();
      if (RoomForReceive()) {
        receiveHeld_ = false;
        resume = true;
        unwatch = watched_;
        watched_ = false;
      }
    }
    closeNow = ReadyToCloseLocked();
    if (closeNow) closeWhenSent_.store(kNone);
    sendRoom_.notify_all();
  }
  CloseTaken(drained);
  if (unwatch) {
    if (rySocketController* const controller = rySocketController::Instance()) controller->Unwatch(this, connection);
  }
  if (resume) Repost(connection);
  if (finished != nullptr) return finished;
  // A send that failed on the socket's present connection (reset, or the peer gone entirely)
  // ends the connection: nothing queued after it could go out either.
  if (!current) return nullptr;
  if (!ok || ConnectionGone(error) || closeNow) sckClose();
  return nullptr;
}
