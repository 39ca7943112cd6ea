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
    // password line).
    if (next.connection == Connection()) SendPieces(next.text.c_str(), next.text.Length());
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

bool TCPString::SendPieces(const char* text, std::size_t left) {
  while (left > 0) {
    const int piece = left < static_cast<std::size_t>(kSendPiece) ? static_cast<int>(left)
                                                                   : kSendPiece;
    if (!sckSend(text, piece, nullptr, pal::INFINITE)) return false;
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
