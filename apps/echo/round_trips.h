// Timing round trips: the clock and the percentiles, shared by ryecho's client and the echo
// benchmark.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ryecho {

// CLOCK_MONOTONIC in nanoseconds.
inline std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The q-quantile (0..1) of times in nanoseconds, in microseconds; 0 when there are none.
// Reorders the times.
inline double PercentileUs(std::vector<std::uint32_t>& ns, double q) {
  if (ns.empty()) return 0;
  const auto at = static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1));
  std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(at), ns.end());
  return ns[at] / 1000.0;
}

}  // namespace ryecho
