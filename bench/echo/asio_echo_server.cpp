// asio_echo_server: Boost.Asio's echo server (asio_echo.h) as a process of its own, so that it
// can be measured beside ryecho's server by one independent load client (separate.py).
//
//   asio_echo_server [--threads N] [--mode shared|per-thread] [--port P]
//
// N defaults to the processors this process may run on; P to 0 (any free port of 127.0.0.1).
// Prints "listening on PORT" first, then echoes until SIGINT or SIGTERM, when it closes every
// connection and exits 0. Bad arguments exit 2, a port that cannot be listened on 1.

#include <cstdio>
#include <cstring>
#include <string>

#include "apps/common/number_argument.h"
#include "bench/echo/asio_echo.h"
#include "bench/echo/program.h"
#include "bench/echo/sockets.h"

namespace {

constexpr const char* kUsage =
    "usage: asio_echo_server [--threads N] [--mode shared|per-thread] [--port P]\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "asio_echo_server: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long threads = echo_bench::Processors(), port = 0;
  bool perThread = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) return Usage(arg + " wants a value");
    const char* value = argv[++i];
    if (arg == "--threads") {
      if (!ryapp::DecimalIn(value, 1, 1024, threads)) return Usage("--threads wants 1..1024");
    } else if (arg == "--port") {
      if (!ryapp::DecimalIn(value, 0, 65535, port)) return Usage("--port wants 0..65535");
    } else if (arg == "--mode") {
      if (std::strcmp(value, "shared") == 0) perThread = false;
      else if (std::strcmp(value, "per-thread") == 0) perThread = true;
      else return Usage("--mode wants shared or per-thread");
    } else {
      return Usage("unknown option '" + arg + "'");
    }
  }

  echo_bench::RaiseDescriptorLimit();  // one descriptor per connection, for the storms

  echo_bench::StopSignals stop;  // before the threads start

  echo_bench::AsioEcho server(perThread);
  std::string why;
  if (!server.Start(static_cast<int>(threads), static_cast<std::uint16_t>(port), why)) {
    std::fprintf(stderr, "asio_echo_server: cannot listen on port %ld: %s\n", port, why.c_str());
    return 1;
  }
  std::printf("listening on %u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  stop.Wait();
  server.Stop();
  return 0;
}
