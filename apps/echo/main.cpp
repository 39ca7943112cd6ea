// ryecho: an echo server and an echo load client on the socket layer.
//
//   ryecho server [PORT]
//   ryecho client HOST:PORT [--connections C] [--messages N] [--size BYTES]
//
// The server prints "listening on PORT" first, then echoes every byte on every connection until
// SIGINT or SIGTERM, when it closes its connections and exits 0. The client prints one line of
// messages/s and p50/p99 round trip, and exits 1 when a connection fails or a byte comes back
// wrong. Bad arguments, a port in use and a refused connection give one line on standard error
// and exit 2 (arguments) or 1.
#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "apps/echo/echo_client.h"
#include "apps/echo/echo_server.h"

namespace {

constexpr const char* kUsage =
    "usage: ryecho server [PORT]\n"
    "       ryecho client HOST:PORT [--connections C] [--messages N] [--size BYTES]\n"
    "\n"
    "server  listens on PORT (default 0: any free port), prints \"listening on PORT\" and\n"
    "        echoes every byte on every connection until Ctrl-C or SIGTERM.\n"
    "client  opens C connections (default 1) to HOST:PORT, sends N messages (default 1000)\n"
    "        of BYTES bytes (default 32) on each, waiting for each echo, checks every byte\n"
    "        and prints messages/s and the p50/p99 round trip.\n";

int Fail(int status, const std::string& what) {
  std::fprintf(stderr, "ryecho: %s\n", what.c_str());
  return status;
}

// A decimal number in [low, high]; false for anything else (signs, spaces, trailing text).
bool Number(const char* text, long low, long high, long& value) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtol(text, &end, 10);
  return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// The signals that stop the server, blocked in every thread (the layer's worker threads
// inherit the mask) so that only the main thread's sigwait takes them.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int Server(int argc, char** argv) {
  long port = 0;
  if (argc > 3) return Fail(2, "too many arguments (see ryecho --help)");
  if (argc == 3 && !Number(argv[2], 0, 65535, port))
    return Fail(2, std::string("bad port '") + argv[2] + "'");
  const sigset_t stop = StopSignals();

  auto* listener = new ryecho::EchoListener(static_cast<int>(port));
  if (listener->handle == 0) {
    const bool inUse = pal::WSAGetLastError() == pal::WSAEADDRINUSE;
    listener->Release();
    return Fail(1, "cannot listen on port " + std::to_string(port) +
                       (inUse ? ": the port is in use" : ""));
  }
  if (!listener->Listen()) {
    listener->Release();
    return Fail(1, "cannot listen on port " + std::to_string(port));
  }
  std::printf("listening on %u\n", ntohs(listener->localAddress.port));
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  listener->sckClose();  // closes every connection first
  listener->Release();
  return 0;
}

// HOST:PORT with HOST a name or a dotted address, resolved here (the layer wants dotted text).
bool Resolve(const std::string& text, std::string& address, std::string& why) {
  const std::size_t colon = text.rfind(':');
  long port = 0;
  if (colon == std::string::npos || colon == 0 ||
      !Number(text.c_str() + colon + 1, 1, 65535, port)) {
    why = "bad address '" + text + "' (want HOST:PORT)";
    return false;
  }
  const std::string host = text.substr(0, colon);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    why = "cannot resolve host '" + host + "'";
    return false;
  }
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, dotted,
            sizeof dotted);
  freeaddrinfo(found);
  address = std::string(dotted) + ":" + std::to_string(port);
  return true;
}

int Client(int argc, char** argv) {
  if (argc < 3) return Fail(2, "client wants HOST:PORT (see ryecho --help)");
  ryecho::ClientOptions options;
  long value = 0;
  for (int i = 3; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return Fail(2, flag + " wants a value");
    const char* text = argv[i + 1];
    if (flag == "--connections" && Number(text, 1, 100000, value))
      options.connections = static_cast<int>(value);
    else if (flag == "--messages" && Number(text, 1, 1000000000, value))
      options.messages = static_cast<std::uint32_t>(value);
    else if (flag == "--size" && Number(text, 1, 100000000, value))
      options.size = static_cast<std::uint32_t>(value);
    else if (flag == "--connections" || flag == "--messages" || flag == "--size")
      return Fail(2, "bad value '" + std::string(text) + "' for " + flag);
    else
      return Fail(2, "unknown option '" + flag + "' (see ryecho --help)");
  }
  std::string why;
  if (!Resolve(argv[2], options.address, why)) return Fail(2, why);

  const ryecho::ClientResult r = ryecho::RunClient(options);
  if (!r.ok) return Fail(1, r.error);
  std::printf("%d connections, %u messages of %u bytes each: %.0f messages/s, p50 %.1f us, "
              "p99 %.1f us\n",
              options.connections, options.messages, options.size,
              static_cast<double>(r.messages) / r.seconds, r.p50Us, r.p99Us);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return Fail(2, "want a mode: server or client (see ryecho --help)");
  const std::string mode = argv[1];
  if (mode == "--help" || mode == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  try {
    if (mode == "server") return Server(argc, argv);
    if (mode == "client") return Client(argc, argv);
  } catch (const char* text) {  // the layer could not start its sockets
    return Fail(1, text);
  } catch (const std::bad_alloc&) {
    return Fail(1, "out of memory");
  } catch (const std::exception& e) {
    return Fail(1, e.what());
  }
  return Fail(2, "unknown mode '" + mode + "' (see ryecho --help)");
}
