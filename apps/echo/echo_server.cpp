#include "apps/echo/echo_server.h"

#include <netinet/tcp.h>

#include <algorithm>

namespace ryecho {

EchoConnection::EchoConnection(pal::SOCKET handle) : ryTCP(0, handle) {
  holdReceivesWhileFull = true;
  sendStallMs = kStallMs;
  const int on = 1;
  pal::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void EchoConnection::OnConnect(int error, const char* data, int length) {
  first_ = data;
  firstLength_ = length;
  ryTCP::OnConnect(error, data, length);  // opens: OnOpen, then the first receive
  first_ = nullptr;
  firstLength_ = 0;
}

// The first data goes back here, once the socket is open but before its first receive is
// posted: so it cannot be overtaken by an echo of data that came after it.
void EchoConnection::OnOpen(int) {
  if (firstLength_ > 0) Echo(first_, firstLength_);
}

void EchoConnection::OnData(const char* data, int length, const ryAddress*) { Echo(data, length); }

// OnData brings up to 1401 bytes and a send takes at most 1400, so an echo may be two sends.
// They join the socket's send queue in order and neither waits. The queue has room for the echo
// of the whole receive (the layer holds receives back until it has); a send that fails all the
// same drops the connection with a reset.
void EchoConnection::Echo(const char* data, int length) {
  while (length > 0) {
    const int piece = std::min(length, kMaxSend);
    if (!sckSend(data, piece, nullptr, kSendWaitMs)) {
      sckAbort();
      return;
    }
    data += piece;
    length -= piece;
  }
}

bool EchoListener::Listen() {
  for (int i = 0; i < kAcceptsInFlight; ++i)
    if (!sckListen()) return false;
  return true;
}

}  // namespace ryecho
