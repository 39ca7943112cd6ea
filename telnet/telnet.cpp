// The line client: framing received bytes into lines, sending text in pieces, connecting.
#include "telnet/telnet.h"

#include <cstring>
#include <utility>

#include "net/controller.h"
#include "telnet/wipe.h"

namespace ryTelnet {

bool TCPString::SendText(const char* text) {
  if (text == nullptr) return false;
  {
    std::unique_lock<std::mutex> guard(sendLock_);
    if (sending_ && rySocketController::OnWorkerThread()) {
      // A worker must not wait for the thread that sends (its sends may need this very loop
      // to complete): that thread sends this too, after what it has.
      queued_.emplace_back(text);
      return true;
    }
    // Any other thread waits its turn, so that it is held back by the socket as it should be.
    turn_.wait(guard, [this] { return !sending_; });
    sending_ = true;
  }
  bool result = SendPieces(text, std::strlen(text));
  // Then what workers queued meanwhile, in order. The lock is let go while a text is sent.
  for (;;) {
    ryString next;
    {
      std::lock_guard<std::mutex> guard(sendLock_);
      if (queued_.empty()) {
        sending_ = false;
        break;
      }
      next = std::move(queued_.front());
      queued_.pop_front();
    }
    SendPieces(next.c_str(), next.Length());
    ryWipe(next);  // it may have been a password line
  }
  turn_.notify_one();
  return result;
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
  if (result == LineFramer::Result::kOverflow) sckClose();
}

bool Client::Connect(ryString address) {
  StartNewStream();
  return sckConnect(std::move(address), nullptr, 0);
}

}  // namespace ryTelnet
