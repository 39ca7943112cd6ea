// asio_echo_server: Boost.Asio's echo server (asio_echo.h) as a process of its own, so that it
// can be measured beside ryecho's server by one independent load client (separate.py).
//
//   asio_echo_server [--threads N] [--mode shared|per-thread] [--port P]
//
// N defaults to the processors this process may run on; P to 0 (any free port of 127.0.0.1).
// Prints "listening on PORT" first, then echoes until SIGINT or SIGTERM, when it closes every
// connection and exits 0. Bad arguments exit 2, a port that cannot be listened on 1.

#include <string>

#include "bench/echo/asio_echo.h"
#include "bench/echo/command_line.h"
#include "bench/echo/program.h"
#include "bench/echo/sockets.h"

int main(int argc, char** argv) {
  long threads = echo_bench::Processors(), port = 0;
  bool perThread = false;
  echo_bench::CommandLine line("asio_echo_server",
                               "usage: asio_echo_server [--threads N] [--mode shared|per-thread] [--port P]\n");
  line.Number("--threads", 1, 1024, threads);
  line.Number("--port", 0, 65535, port);
  line.Option("--mode", "shared or per-thread", [&perThread](const char* value) {
    const std::string mode = value;
    perThread = mode == "per-thread";
    return perThread || mode == "shared";
  });
  if (const int status = line.Parse(argc, argv); status != echo_bench::CommandLine::kRun) return status;

  echo_bench::RaiseDescriptorLimit();  // one descriptor per connection, for the storms
  echo_bench::StopSignals stop;        // before the threads start
  echo_bench::AsioEcho server(perThread);
  return echo_bench::ServeUntilStopped("asio_echo_server", server, threads, port, stop);
}
