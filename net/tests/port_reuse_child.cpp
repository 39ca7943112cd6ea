// Run in a network namespace of its own (unshare -rn): loopback with only 100 local ports, then
// clients of the layer that connect, are echoed one byte and close first, back to back, so that
// each leaves its local port in TIME_WAIT. With every port taken that way a client that bound
// port 0 before connecting would be refused at once; one whose port the system picks as it
// connects is not. Prints "refused N" and "cycles N"; exits 2 when the namespace could not be set up.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "net/socket.h"

namespace {

bool LoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

bool FewPorts() {
  std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
  if (f == nullptr) return false;
  const bool written = std::fputs("40000 40099\n", f) >= 0;
  return std::fclose(f) == 0 && written;
}

// A client that notes its echo.
class Client final : public ryTCP {
 public:
  Client() : ryTCP(0, 0) {}
  void OnData(const char*, int, const ryAddress*) override { echoed = true; }
  std::atomic<bool> echoed{false};
};

}  // namespace

int main() {
  if (!LoopbackUp() || !FewPorts()) return 2;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(5000);  // outside the local range
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    return 2;
  }
  // Echoes the first byte of each connection and waits for the client to close first.
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop.load()) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char byte = 0;
      if (::recv(c, &byte, 1, 0) == 1) ::send(c, &byte, 1, MSG_NOSIGNAL);
      while (::recv(c, &byte, 1, 0) > 0) {
      }
      ::close(c);
    }
  });
  constexpr int kCycles = 160;
  int refused = 0;
  int done = 0;
  for (int i = 0; i < kCycles; ++i) {
    auto* client = new Client;
    if (!client->sckConnect("127.0.0.1:5000", "x", 1)) {
      ++refused;
    } else if (client->WaitConnected(5000)) {
      ++done;
      // The echo, so that the server has seen the connection before the client closes.
      for (int wait = 0; wait < 2000 && !client->echoed.load(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    client->sckClose();
    client->Release();
    // The system may give a port in TIME_WAIT again once a second has passed since its last
    // segment: 100 ports carry somewhat under 100 connections a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  stop = true;
  ::shutdown(listener, SHUT_RDWR);
  const int wake = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(wake, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::close(wake);
  server.join();
  ::close(listener);
  std::printf("refused %d\ncycles %d\n", refused, done);
  return 0;
}
