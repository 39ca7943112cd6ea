// The echo server on the socket layer: a listener whose accepted connections send back every
// byte they receive. It is the smallest complete server the layer allows, and the README's
// example of one.
//
// How the pieces fit: EchoListener accepts every connection (OnAccept) and makes an
// EchoConnection for it (NewConnection); the listener's tree of children holds each connection
// until it closes. The layer calls OnConnect on the new connection with the first data that came
// with the accept, then OnData with everything after, on its worker threads, one call at a time
// per connection.
#pragma once

#include "net/socket.h"

namespace ryecho {

class EchoConnection final : public ryTCP {
 public:
  // Turns Nagle's algorithm off: an echo of more than 1400 bytes goes out as two sends, and the
  // second must not wait for the peer's (delayed) acknowledgement of the first.
  explicit EchoConnection(pal::SOCKET handle);

  // The time-out of each echo send. The echo is sent from inside OnData, where a send never
  // waits; the connection holds its receives back while its queue lacks room for the echo of
  // a whole receive (holdReceivesWhileFull), so a peer that reads slowly is served at its own
  // pace and an echo never finds the queue full.
  static constexpr unsigned kSendWaitMs = 10000;
  // A peer that takes nothing of its echo for this long while receiving is held back is dropped
  // (with a reset), well within the send time-out, and no worker thread is held meanwhile.
  static constexpr unsigned kStallMs = 2000;

  void OnConnect(int error, const char* data, int length) override;
  void OnOpen(int) override;
  void OnData(const char* data, int length, const ryAddress* from) override;

 private:
  // Sends data back in pieces the layer takes; closes the connection when it cannot.
  void Echo(const char* data, int length);

  // The first data of the accept, between OnConnect and the OnOpen it calls.
  const char* first_ = nullptr;
  int firstLength_ = 0;
};

class EchoListener final : public ryTCP {
 public:
  // Binds port (0: any free port) on all interfaces; listen with Listen.
  explicit EchoListener(int port) : ryTCP(port, 0) {}

  // Accepts waiting for their first data at a time. A client that connects and stays silent
  // holds one until the layer drops it after a few seconds; with several, the others still get
  // in meanwhile.
  static constexpr int kAcceptsInFlight = 16;

  // Starts listening with kAcceptsInFlight accepts. False when listen failed.
  bool Listen();

  bool OnAccept(const char*, int, const ryAddress*) override { return true; }
  rySocket* NewConnection(pal::SOCKET handle) override {
    auto* connection = new EchoConnection(handle);
    connection->idleTimeoutMs = connectionIdleMs;
    return connection;
  }

  // The idle time-out of each connection it accepts (idleTimeoutMs; pal::INFINITE: none): a
  // connection on which nothing is received or echoed for that long is closed.
  unsigned connectionIdleMs = pal::INFINITE;
};

}  // namespace ryecho
