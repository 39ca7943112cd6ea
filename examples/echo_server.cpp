// An echo server: every byte a client sends comes back to it, in order.
//   echo_server [PORT]      prints "listening on PORT"; Ctrl-C or SIGTERM stops it
#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/ref.h"
#include "net/socket.h"

class EchoConnection final : public ryTCP {
 public:
  explicit EchoConnection(pal::SOCKET handle) : ryTCP(0, handle) {}

  // A connection is accepted with its first data, which comes here and not to OnData. The
  // base class opens the socket: it calls OnOpen, then posts the first receive.
  void OnConnect(int error, const char* data, int length) override {
    first_ = data, firstLength_ = length;
    ryTCP::OnConnect(error, data, length);
    first_ = nullptr, firstLength_ = 0;
  }
  // Open, and no receive posted yet: nothing received later can overtake the first data.
  void OnOpen(int) override { Echo(first_, firstLength_); }
  // Everything after the first data: 1 to 1401 bytes, valid during the call.
  void OnData(const char* data, int length, const ryAddress*) override { Echo(data, length); }

 private:
  void Echo(const char* data, int length) {
    while (length > 0) {  // a send carries at most kMaxSend (1400) bytes
      const int piece = std::min(length, kMaxSend);
      if (!sckSend(data, piece, nullptr, 10000)) return (void)sckClose();
      data += piece, length -= piece;
    }
  }

  const char* first_ = nullptr;
  int firstLength_ = 0;
};

class EchoListener final : public ryTCP {
 public:
  explicit EchoListener(int port) : ryTCP(port, 0) {}  // binds the port (0: any free port)
  bool OnAccept(const char*, int, const ryAddress*) override { return true; }
  rySocket* NewConnection(pal::SOCKET h) override { return new EchoConnection(h); }
};

int main(int argc, char** argv) {
  // Block the stop signals before the layer starts its threads, so that only sigwait takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto listener = ryMakeRef<EchoListener>(argc > 1 ? std::atoi(argv[1]) : 7000);
  for (int i = 0; i < 16; ++i) {  // each call keeps one more accept in flight
    if (!listener->sckListen()) return 1;
  }
  std::printf("listening on %u\n", ntohs(listener->localAddress.port));
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  listener->sckClose();  // closes every connection first
}  // the holder releases the listener
