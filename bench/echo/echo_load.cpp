// echo_load: the echo benchmark's load generator (load_generator.h) as a program of its own, to
// drive an echo server that runs in another process (separate.py runs it against each server).
//
//   echo_load --port P [--connections C] [--size S] [--depth D] [--threads T]
//             [--seconds S] [--warmup S] [--load epoll|port]
//
// Drives 127.0.0.1:P with C connections (default 1) of messages of S bytes (default 32), D in
// flight per connection (default 1: a closed loop), on T threads (default: the processors this
// process may run on, at most C), checking every byte. After the warm-up (default 0.3 s) it
// measures for --seconds (default 1.5) and prints one line:
//   msg_per_s=R p50_us=X p99_us=Y messages=M connections=C size=S depth=D threads=T
// A refused or broken connection, a wrong byte or a stalled connection print
// "echo_load: failed: why" on standard error and exit 1; bad arguments exit 2.
//
//   echo_load --port P --storm C [--size S] [--threads T] [--seconds S]
//
// A connection storm instead (load_generator.h): C connections opened at once, each timed from
// its connect to its first echo, for at most --seconds (default 10); prints one line
//   late=L answered=A failed=F p50_ms=X p99_ms=Y max_ms=Z connections=C size=S threads=T
// where L counts the connections whose first echo took over a second or never came. Late and
// failed connections are a result (exit 0); a wrong byte exits 1.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/echo/command_line.h"
#include "bench/echo/load_generator.h"
#include "bench/echo/program.h"
#include "bench/echo/sockets.h"

namespace {

constexpr const char* kUsage =
    "usage: echo_load --port P [--connections C] [--size S] [--depth D] [--threads T]\n"
    "                 [--seconds S] [--warmup S] [--load epoll|port]\n"
    "       echo_load --port P --storm C [--size S] [--threads T] [--seconds S]\n";

bool Seconds(const char* text, double low, double& value) {
  errno = 0;
  char* end = nullptr;
  value = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && value >= low && value <= 3600;
}

}  // namespace

int main(int argc, char** argv) {
  echo_bench::LoadSpec spec;
  long port = 0, connections = spec.connections, size = spec.size, depth = spec.depth, threads = 0,
       storm = 0;
  bool havePort = false, secondsGiven = false;
  echo_bench::CommandLine line("echo_load", kUsage);
  line.Number("--port", 1, 65535, port, &havePort);
  line.Number("--connections", 1, 100000, connections);
  line.Number("--size", 1, 1 << 24, size);
  line.Number("--depth", 1, 1024, depth);
  line.Number("--threads", 1, 1024, threads);
  line.Number("--storm", 1, 100000, storm);
  line.Option("--seconds", "0.01..3600", [&](const char* text) {
    return secondsGiven = Seconds(text, 0.01, spec.seconds);
  });
  line.Option("--warmup", "0..3600", [&](const char* text) { return Seconds(text, 0, spec.warmupSeconds); });
  line.Option("--load", "epoll or port", [&](const char* text) {
    const std::string load = text;
    spec.onPort = load == "port";
    return spec.onPort || load == "epoll";
  });
  if (const int status = line.Parse(argc, argv); status != echo_bench::CommandLine::kRun) return status;
  if (!havePort) return line.Usage("--port is needed");
  spec.port = static_cast<std::uint16_t>(port);
  spec.connections = static_cast<int>(connections);
  spec.size = static_cast<int>(size);
  spec.depth = static_cast<int>(depth);
  spec.threads = static_cast<int>(threads);
  if (spec.threads == 0) spec.threads = echo_bench::Processors();

  signal(SIGPIPE, SIG_IGN);
  echo_bench::RaiseDescriptorLimit();
  if (storm > 0) {
    echo_bench::StormSpec stormSpec;
    stormSpec.port = spec.port;
    stormSpec.connections = static_cast<int>(storm);
    stormSpec.size = spec.size;
    stormSpec.threads = std::min(spec.threads, stormSpec.connections);
    if (secondsGiven) stormSpec.seconds = spec.seconds;
    const echo_bench::StormResult r = echo_bench::RunStorm(stormSpec);
    if (!r.ok) {
      std::fprintf(stderr, "echo_load: failed: %s\n", r.error.c_str());
      return 1;
    }
    if (r.failed > 0) std::fprintf(stderr, "echo_load: %d failed, the first: %s\n", r.failed, r.error.c_str());
    std::printf("late=%d answered=%d failed=%d p50_ms=%.1f p99_ms=%.1f max_ms=%.1f connections=%d "
                "size=%d threads=%d\n",
                r.late, r.answered, r.failed, r.p50Ms, r.p99Ms, r.maxMs, r.connections,
                stormSpec.size, stormSpec.threads);
    return 0;
  }
  spec.threads = std::min(spec.threads, spec.connections);
  const echo_bench::LoadResult r = echo_bench::RunLoad(spec);
  if (!r.ok) {
    std::fprintf(stderr, "echo_load: failed: %s\n", r.error.c_str());
    return 1;
  }
  std::printf("msg_per_s=%.0f p50_us=%.1f p99_us=%.1f messages=%llu connections=%d size=%d "
              "depth=%d threads=%d\n",
              r.messagesPerSecond, r.p50Us, r.p99Us, static_cast<unsigned long long>(r.messages),
              spec.connections, spec.size, spec.depth, spec.threads);
  return 0;
}
