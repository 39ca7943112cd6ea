// The line client: framing received bytes into lines, sending text in pieces, connecting.
#include "telnet/telnet.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "net/controller.h"
#include "telnet/wipe.h"

namespace ryTelnet {

bool TCPString::SendText(const char* text) {
  if (text == nullptr) return false;
  const CallRef held(this);
  const std::size_t length = std::strlen(text);
  {
    std::unique_lock<std::mutex> guard(sendLock_);
    if (sending_ && rySocketController::OnWorkerThread()) {
      // A worker must not wait for the thread that sends (its sends may need this very loop
      // to complete): that thread sends this too, after what it has. Within the bound only: a
      // peer that stops reading and keeps asking for replies would fill the memory otherwise.
      if (queued_.size() >= kMaxQueuedTexts || length > kMaxQueuedBytes - queuedBytes_) {
        guard.unlock();
        Drop(Fault::kSendQueueFull);
        return false;
      }
      queued_.push_back(Queued{ryString(text), Connection()});
      queuedBytes_ += length;
      peakQueued_ = std::max(peakQueued_, queued_.size());
      return true;
    }
    // Any other thread waits its turn, so that it is held back by the socket as it should be.
    turn_.wait(guard, [this] { return !sending_; });
    sending_ = true;
  }
  const bool result = SendPieces(text, length);
  // Then what workers queued meanwhile, in order. The lock is let go while a text is sent.
  for (;;) {
    Queued next;
    {
      std::lock_guard<std::mutex> guard(sendLock_);
      if (queued_.empty()) {
        sending_ = false;
        break;
      }
      next = std::move(queued_.front());
      queued_.pop_front();
      queuedBytes_ -= next.text.Length();
    }
    // A text for a connection that has ended is not sent to the one after it (it may be a
    // password line). One that its connection does not take whole cannot be handed back to
    // its caller, who was told it was taken: the connection goes, rather than run on without
    // it.
    if (next.connection == Connection() && !SendPieces(next.text.c_str(), next.text.Length())) {
      Cut(next.connection);
    }
    ryWipe(next.text);
  }
  turn_.notify_one();
  return result;
}

std::size_t TCPString::QueuedTexts() const {
  std::lock_guard<std::mutex> guard(sendLock_);
  return queued_.size();
}

std::size_t TCPString::PeakQueuedTexts() const {
  std::lock_guard<std::mutex> guard(sendLock_);
  return peakQueued_;
}

void TCPString::Drop(Fault why) {
  // Stored before the close, so that whoever sees the close sees why (release; LastFault
  // acquires).
  fault_.store(why, std::memory_order_release);
  sckClose();
}

void TCPString::Cut(std::uint32_t connection) {
  // A connection that has ended, or is ending, carries nothing more anyway; that is not the
  // client's doing.
  if (Connection() == connection && open.load(std::memory_order_acquire)) Drop(Fault::kTextCut);
}

bool TCPString::QueueTakes(std::size_t length) const noexcept {
  const auto queued = static_cast<std::size_t>(
      std::max<std::int32_t>(0, queuedBytes.load(std::memory_order_relaxed)));
  const auto limit = static_cast<std::size_t>(
      std::max<std::int32_t>(0, sendQueueLimit.load(std::memory_order_relaxed)));
  // An empty queue always takes one piece.
  if (queued == 0 && length <= static_cast<std::size_t>(kSendPiece)) return true;
  return length <= limit && queued <= limit - length;
}

bool TCPString::SendPieces(const char* text, std::size_t left) {
  if (left == 0) return true;
  // A worker's send does not wait for room: a text that would not fit whole is refused whole
  // rather than cut where the queue filled.
  if (rySocketController::OnWorkerThread() && !QueueTakes(left)) {
    pal::WSASetLastError(pal::WSAEWOULDBLOCK);
    return false;
  }
  const std::uint32_t connection = Connection();
  for (bool first = true; left > 0; first = false) {
    const int piece = left < static_cast<std::size_t>(kSendPiece) ? static_cast<int>(left)
                                                                   : kSendPiece;
    if (!sckSend(text, piece, nullptr, pal::INFINITE)) {
      // Half a text must not stay on the wire with the next one glued to it.
      if (!first) Cut(connection);
      return false;
    }
    text += piece;
    left -= static_cast<std::size_t>(piece);
  }
  return true;
}

void TCPString::OnData(const char* data, int length, const ryAddress* from) {
  (void)from;
  // acquire: pairs with the release in StartNewStream, so a connect that the caller started
  // after its own earlier work is seen together with that work.
  if (newStream_.exchange(false, std::memory_order_acquire)) framer_.Reset();
  // The lines of this piece are of the connection it came on: once that has closed (and
  // perhaps a new one begun), the rest of them are not acted on.
  const std::uint32_t connection = Connection();
  const LineFramer::Result result = framer_.Feed(data, length, [this, connection](const char* line) {
    if (Connection() == connection) OnLine(line);
  });
  // Past the bound: a peer that never ends its line is not read any further.
  if (result == LineFramer::Result::kOverflow) Drop(Fault::kLineTooLong);
}

bool Client::Connect(ryString address) {
  StartNewStream();
  return sckConnect(std::move(address), nullptr, 0);
}

}  // namespace ryTelnet
