// The line client: framing received bytes into lines, sending text in pieces, connecting.
#include "telnet/telnet.h"

#include <cstring>
#include <utility>

namespace ryTelnet {

bool TCPString::SendText(const char* text) {
  if (text == nullptr) return false;
  std::size_t left = std::strlen(text);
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
  const LineFramer::Result result =
      framer_.Feed(data, length, [this](const char* line) { OnLine(line); });
  // Past the bound: a peer that never ends its line is not read any further.
  if (result == LineFramer::Result::kOverflow) sckClose();
}

bool Client::Connect(ryString address) {
  StartNewStream();
  return sckConnect(std::move(address), nullptr, 0);
}

}  // namespace ryTelnet
