// The load generator (see load_generator.h): splits the connections over the threads, runs one
// job per thread on the chosen engine, and gathers the figures.
#include "bench/echo/load_generator.h"

#include <algorithm>
#include <thread>

#include "apps/echo/round_trips.h"
#include "bench/echo/load_job.h"

namespace echo_bench {

using ryecho::PercentileUs;

// Each thread works on its own LoadJob and shares only the read-only spec and the failed flag, so
// the tallies need no lock and are merged after every thread has joined.
LoadResult RunLoad(const LoadSpec& spec) {
  LoadResult result;
  std::atomic<bool> failed{false};
  // No thread is left without a connection: 8 threads for 3 connections become 3, and the floor of
  // 1 keeps the modulo below valid.
  const int threads = std::max(1, std::min(spec.threads, spec.connections));
  // The window is fixed before any connection opens, so connecting uses up warm-up time.
  const std::int64_t windowStart = NowNs() + static_cast<std::int64_t>(spec.warmupSeconds * 1e9);
  std::vector<LoadJob> jobs(static_cast<std::size_t>(threads));
  for (LoadJob& job : jobs) {
    job.spec = &spec;
    job.failed = &failed;
    job.tally.windowStart = windowStart;
    job.tally.windowEnd = windowStart + static_cast<std::int64_t>(spec.seconds * 1e9);
    job.tally.latencies.reserve(1 << 16);
  }
  // Dealt out in turn: 5 connections over 2 threads give 3 and 2. The id is unique across threads
  // and seeds the stream's byte pattern.
  for (int i = 0; i < spec.connections; ++i)
    jobs[static_cast<std::size_t>(i % threads)].streams.emplace_back(
        i, static_cast<std::uint32_t>(spec.size), spec.depth);
  std::vector<std::thread> running;
  for (LoadJob& job : jobs)
    running.emplace_back([&job] { job.spec->onPort ? RunPortJob(job) : RunEpollJob(job); });
  for (auto& t : running) t.join();

  std::vector<std::uint32_t> all;
  int stalled = 0;
  for (LoadJob& job : jobs) {
    // The first error in job order is kept, not the earliest in time.
    if (!job.error.empty() && result.error.empty()) result.error = job.error;
    all.insert(all.end(), job.tally.latencies.begin(), job.tally.latencies.end());
    stalled += job.stalled;
  }
  if (result.error.empty() && stalled > 0)
    result.error = std::to_string(stalled) + " connection(s) stalled for over a second";
  result.ok = result.error.empty();
  result.messages = all.size();
  result.messagesPerSecond = static_cast<double>(result.messages) / spec.seconds;
  result.p50Us = PercentileUs(all, 0.50);
  result.p99Us = PercentileUs(all, 0.99);
  return result;
}

}  // namespace echo_bench
