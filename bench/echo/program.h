// What the echo benchmark's programs share: the processors they may run on, and (for the servers
// that run as processes of their own) serving until the signal that stops them.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace echo_bench {

// The processors this process may run on (its affinity mask, as taskset sets it); at least 1.
inline int Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

// SIGINT and SIGTERM, blocked from construction on so that only Wait takes them: made before the
// server's threads start (they inherit the mask).
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  // Returns once one of them has come.
  void Wait() {
    int signal = 0;
    sigwait(&set_, &signal);
  }

 private:
  sigset_t set_;
};

// A server process's life once its command line is read: starts `server` (Start(threads, port,
// why)) with `stop` already made, prints "listening on PORT", echoes until SIGINT or SIGTERM, and
// stops it. 0, or 1 when it cannot listen (said on standard error).
template <class Server>
int ServeUntilStopped(const char* program, Server& server, long threads, long port, StopSignals& stop) {
  std::string why;
  if (!server.Start(static_cast<int>(threads), static_cast<std::uint16_t>(port), why)) {
    std::fprintf(stderr, "%s: cannot listen on port %ld: %s\n", program, port, why.c_str());
    return 1;
  }
  std::printf("listening on %u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  stop.Wait();
  server.Stop();
  return 0;
}

}  // namespace echo_bench
