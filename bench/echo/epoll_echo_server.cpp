// epoll_echo_server: the plain epoll echo server (epoll_echo.h) as a process of its own, so that
// it can be measured beside ryecho's server by one independent load client (separate.py).
//
//   epoll_echo_server [--threads N] [--receive BYTES] [--port P]
//
// N defaults to the processors this process may run on; BYTES (what one read takes) to 16384,
// the framework's stream receive; P to 0 (any free port of 127.0.0.1). Prints "listening on
// PORT" first, then echoes until SIGINT or SIGTERM, when it closes every connection and exits 0.
// Bad arguments exit 2, a port that cannot be listened on 1.

#include <signal.h>

#include "bench/echo/command_line.h"
#include "bench/echo/epoll_echo.h"
#include "bench/echo/program.h"
#include "bench/echo/sockets.h"

int main(int argc, char** argv) {
  long threads = echo_bench::Processors(), port = 0;
  long receive = static_cast<long>(echo_bench::EpollEcho::kDefaultReceive);
  echo_bench::CommandLine line("epoll_echo_server",
                               "usage: epoll_echo_server [--threads N] [--receive BYTES] [--port P]\n");
  line.Number("--threads", 1, 1024, threads);
  line.Number("--port", 0, 65535, port);
  line.Number("--receive", 1, 1 << 20, receive);
  if (const int status = line.Parse(argc, argv); status != echo_bench::CommandLine::kRun) return status;

  echo_bench::RaiseDescriptorLimit();
  echo_bench::StopSignals stop;  // before the threads start
  signal(SIGPIPE, SIG_IGN);
  echo_bench::EpollEcho server(static_cast<std::size_t>(receive));
  return echo_bench::ServeUntilStopped("epoll_echo_server", server, threads, port, stop);
}
