// The completion port's timer store against Boost.Asio's steady_timer, in one run:
//
//   start+cancel   arm a timer a second ahead and cancel it, again and again, beside a number of
//                  other armed timers; per second. The store is driven as a shard will drive it:
//                  its lock taken for the start and again for the cancel, and the cancel-once
//                  state machine beside it. Asio: expires_after + async_wait + cancel on one
//                  io_context, its cancelled handlers run by poll() every 256 starts.
//   bytes/timer    resident memory grown by arming 1 000 000 timers, divided by 1 000 000:
//                  the timers' own objects and whatever the queue keeps for them.
//
// Contenders alternate in rounds so that a change in the machine's load falls on all alike.
// Run a release build: timer_bench [seconds per measurement, default 1]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#if RY_HAVE_BOOST_ASIO
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#endif

#include "timer_state.h"
#include "timer_store.h"

namespace {

using pal::detail::TimerNode;
using pal::detail::TimerState;
using pal::detail::TimerStore;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
constexpr std::size_t kMillion = 1'000'000;

// What a port's timer will hold of the store's machinery.
struct Timer : TimerNode {
  TimerState state;  // in the node's padding
};

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `batch` (which does `n` start+cancels) until `seconds` have passed; start+cancels per
// second.
template <class Batch>
double Rate(double seconds, Batch batch) {
  constexpr int n = 4096;
  std::uint64_t done = 0;
  const auto start = Clock::now();
  Clock::duration spent{};
  do {
    batch(n);
    done += n;
    spent = Clock::now() - start;
  } while (Seconds(spent) < seconds);
  return static_cast<double>(done) / Seconds(spent);
}

double StoreRate(double seconds, std::size_t background) {
  std::vector<Timer> others(background);
  std::vector<Timer> timers(256);
  std::mutex shardLock;  // the shard's lock, as the port takes it
  TimerStore store;
  std::uint64_t now = pal::detail::MonotonicUs();
  for (std::size_t i = 0; i < background; ++i) {
    others[i].state.Arm();
    store.Arm(others[i], now + 1'000'000 + i % 100'000);
  }
  std::uint64_t i = 0;
  return Rate(seconds, [&](int n) {
    for (int k = 0; k < n; ++k, ++i) {
      Timer& t = timers[i % timers.size()];
      {
        std::lock_guard<std::mutex> lock(shardLock);
        t.state.Arm();
        store.Arm(t, pal::detail::MonotonicUs() + 1'000'000);
      }
      std::lock_guard<std::mutex> lock(shardLock);
      if (t.state.Armed()) store.Remove(t);
      t.state.Cancel();
    }
  });
}

std::size_t StoreBytesPerTimer() {
  const std::size_t before = ResidentBytes();
  auto timers = std::make_unique<Timer[]>(kMillion);
  TimerStore store;
  const std::uint64_t now = pal::detail::MonotonicUs();
  for (std::size_t i = 0; i < kMillion; ++i) {
    timers[i].state.Arm();
    store.Arm(timers[i], now + 1'000'000 + (i * 7919) % 1'000'000);
  }
  return (ResidentBytes() - before) / kMillion;
}

#if RY_HAVE_BOOST_ASIO
double AsioRate(double seconds, std::size_t background) {
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::steady_timer>> others;
  for (std::size_t i = 0; i < background; ++i) {
    others.push_back(std::make_unique<boost::asio::steady_timer>(io));
    others.back()->expires_after(std::chrono::microseconds(1'000'000 + i % 100'000));
    others.back()->async_wait([](const boost::system::error_code&) {});
  }
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
  for (int k = 0; k < 256; ++k) timers.push_back(std::make_unique<boost::asio::steady_timer>(io));
  std::uint64_t i = 0;
  double rate = Rate(seconds, [&](int n) {
    for (int k = 0; k < n; ++k, ++i) {
      boost::asio::steady_timer& t = *timers[i % timers.size()];
      t.expires_after(std::chrono::seconds(1));
      t.async_wait([](const boost::system::error_code&) {});
      t.cancel();
      if (i % 256 == 255) io.poll();
    }
  });
  for (auto& t : others) t->cancel();
  io.poll();
  return rate;
}

std::size_t AsioBytesPerTimer() {
  const std::size_t before = ResidentBytes();
  boost::asio::io_context io;
  std::vector<boost::asio::steady_timer> timers;
  timers.reserve(kMillion);
  for (std::size_t i = 0; i < kMillion; ++i) {
    timers.emplace_back(io);
    timers.back().expires_after(std::chrono::microseconds(1'000'000 + (i * 7919) % 1'000'000));
    timers.back().async_wait([](const boost::system::error_code&) {});
  }
  std::size_t bytes = (ResidentBytes() - before) / kMillion;
  for (auto& t : timers) t.cancel();
  io.poll();
  return bytes;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::size_t backgrounds[] = {0, 100'000};
  std::printf("timer start+cancel per second (best of %d rounds of %.1f s) and bytes per armed timer\n", kRounds,
              seconds);
  std::printf("%-12s %-28s %16s %8s\n", "armed beside", "contender", "start+cancel/s", "ratio");
  for (std::size_t background : backgrounds) {
    double store = 0;
    double asio = 0;
    for (int r = 0; r < kRounds; ++r) {
      store = std::max(store, StoreRate(seconds, background));
#if RY_HAVE_BOOST_ASIO
      asio = std::max(asio, AsioRate(seconds, background));
#endif
    }
    std::printf("%-12zu %-28s %16.0f %8s\n", background, "port timer store", store, "");
    if (asio > 0) {
      std::printf("%-12zu %-28s %16.0f %7.2fx\n", background, "asio steady_timer", asio, store / asio);
    }
  }
  std::printf("\n%-28s %8s\n", "1 000 000 armed", "bytes/timer");
  std::printf("%-28s %8zu   (node and state %zu in the caller's timer, slot 16 in the store)\n",
              "port timer store", StoreBytesPerTimer(), sizeof(Timer));
#if RY_HAVE_BOOST_ASIO
  std::printf("%-28s %8zu   (sizeof steady_timer %zu)\n", "asio steady_timer", AsioBytesPerTimer(),
              sizeof(boost::asio::steady_timer));
#else
  std::printf("Boost.Asio: not installed, not measured\n");
#endif
  return 0;
}
