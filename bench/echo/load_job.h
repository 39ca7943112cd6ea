// One thread's share of the load: its connections' streams, what it collects, and the flag that
// stops every thread once one of them has failed. Each engine runs a job on its own sockets.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "bench/echo/load_generator.h"
#include "bench/echo/stream.h"

namespace echo_bench {

struct LoadJob {
  const LoadSpec* spec;
  std::atomic<bool>* failed;
  std::vector<Stream> streams;
  Tally tally;
  std::string error;
  int stalled = 0;

  bool Fail(std::string why) {
    if (error.empty()) error = std::move(why);
    failed->store(true, std::memory_order_relaxed);
    return false;
  }
  bool Stopped() const { return failed->load(std::memory_order_relaxed); }
  void CountStalled() {
    for (const Stream& s : streams)
      if (s.Stalled(tally)) ++stalled;
  }
};

// Plain sockets and one epoll per thread.
void RunEpollJob(LoadJob& job);
// The platform's completion port, one per thread (built when the platform has one).
void RunPortJob(LoadJob& job);

}  // namespace echo_bench
