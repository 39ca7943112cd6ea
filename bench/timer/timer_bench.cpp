// The completion port's timer store against Boost.Asio's steady_timer, in one run:
//
//   start+cancel   arm a timer a second ahead and cancel it, again and again, beside a number of
//                  other armed timers; per second. The store is driven as a shard will drive it:
//                  its lock taken for the start and again for the cancel, and the cancel-once
//                  state machine beside it. Asio: expires_after + async_wait + cancel on one
//                  io_context, its cancelled handlers run by poll() every 256 starts.
//                  The same through the port's public calls (SetPortTimer, CancelPortTimer) on
//                  a real completion port.
//   lateness       2 000 timers with random deadlines within a second, armed at once, each
//                  firing taken by one thread that waits for nothing else (GetQueuedCompletionStatus
//                  on the port; io_context::run for Asio): p50, p99 and worst of firing time less
//                  deadline, on CLOCK_MONOTONIC. Never early on the port (counted if it were).
//   bytes/timer    what arming 1 000 000 timers costs, divided by 1 000 000: resident memory
//                  grown by (the store alone; Asio), and for the port's timers also what the
//                  process holds for them (heap in use and the chunks the timers are carved from).
//
// Contenders alternate in rounds so that a change in the machine's load falls on all alike.
// Run a release build: timer_bench [seconds per measurement, default 1]
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if RY_HAVE_BOOST_ASIO
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#endif

#include "pal/port_timer.h"
#include "port_timer.h"
#include "timer_slab.h"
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

std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

constexpr int kLateTimers = 2000;

// Firing time less deadline, in nanoseconds, of one run of kLateTimers timers.
struct Lateness {
  std::vector<std::int64_t> ns;
  int early = 0;
  void Add(std::int64_t late) {
    if (late < 0) ++early;
    ns.push_back(late);
  }
  void Join(const Lateness& other) {
    ns.insert(ns.end(), other.ns.begin(), other.ns.end());
    early += other.early;
  }
  double Us(double quantile) {
    if (ns.empty()) return 0;
    std::sort(ns.begin(), ns.end());
    const auto at = std::min(ns.size() - 1, static_cast<std::size_t>(quantile * static_cast<double>(ns.size())));
    return static_cast<double>(ns[at]) / 1000.0;
  }
};

// Random delays within a second, the same for every contender of a round.
std::vector<std::int64_t> Delays(unsigned seed) {
  std::minstd_rand random(seed);
  std::vector<std::int64_t> delaysUs(kLateTimers);
  for (auto& d : delaysUs) d = 1000 + static_cast<std::int64_t>(random() % 999'000);
  return delaysUs;
}

Lateness PortLateness(const std::vector<std::int64_t>& delaysUs) {
  pal::HANDLE port = pal::CreateIoCompletionPort(pal::INVALID_HANDLE_VALUE, nullptr, 0, 1);
  std::vector<pal::OVERLAPPED> blocks(kLateTimers);
  std::vector<std::int64_t> deadlines(kLateTimers);
  std::vector<pal::PPORT_TIMER> timers(kLateTimers);
  for (int i = 0; i < kLateTimers; ++i) timers[i] = pal::CreatePortTimer(port, 1, &blocks[i]);
  Lateness lateness;
  std::thread waiter([&] {
    for (int got = 0; got < kLateTimers; ++got) {
      pal::DWORD bytes = 0;
      pal::ULONG_PTR key = 0;
      pal::LPOVERLAPPED overlapped = nullptr;
      if (!pal::GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, 10'000)) return;
      const std::int64_t now = NowNs();
      lateness.Add(now - deadlines[static_cast<std::size_t>(overlapped - blocks.data())]);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the waiter asleep in its wait
  for (int i = 0; i < kLateTimers; ++i) {
    deadlines[i] = NowNs() + delaysUs[i] * 1000;
    pal::SetPortTimer(timers[i], static_cast<pal::ULONGLONG>(delaysUs[i]), 0);
  }
  waiter.join();
  for (pal::PPORT_TIMER t : timers) pal::ClosePortTimer(t);
  pal::CloseHandle(port);
  return lateness;
}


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

double PortRate(double seconds, std::size_t background) {
  pal::HANDLE port = pal::CreateIoCompletionPort(pal::INVALID_HANDLE_VALUE, nullptr, 0, 1);
  std::vector<pal::PPORT_TIMER> others(background);
  for (std::size_t i = 0; i < background; ++i) {
    others[i] = pal::CreatePortTimer(port, 1, nullptr);
    pal::SetPortTimer(others[i], 1'000'000 + i % 100'000, 0);
  }
  std::vector<pal::PPORT_TIMER> timers(256);
  for (auto& t : timers) t = pal::CreatePortTimer(port, 1, nullptr);
  std::uint64_t i = 0;
  const double rate = Rate(seconds, [&](int n) {
    for (int k = 0; k < n; ++k, ++i) {
      pal::PPORT_TIMER t = timers[i % timers.size()];
      pal::SetPortTimer(t, 1'000'000, 0);
      pal::CancelPortTimer(t);
    }
  });
  for (pal::PPORT_TIMER t : timers) pal::ClosePortTimer(t);
  for (pal::PPORT_TIMER t : others) pal::ClosePortTimer(t);
  pal::CloseHandle(port);
  return rate;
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

// The heap the allocator has handed out, chunk headers and mapped blocks included: freed memory
// that stays resident from earlier measurements does not hide what is allocated now.
std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// What 1 000 000 timers made by CreatePortTimer and armed on a port cost, per timer: what the
// process holds for them (the heap in use, the store's slots among it, plus the chunks the
// port's timers are carved from), and the resident memory it grew by.
struct PortBytes {
  double held = 0;
  double resident = 0;
};

PortBytes PortBytesPerTimer() {
  pal::HANDLE port = pal::CreateIoCompletionPort(pal::INVALID_HANDLE_VALUE, nullptr, 0, 1);
  std::vector<pal::PPORT_TIMER> timers(kMillion);
  const std::size_t heapBefore = HeapInUse();
  const std::size_t mappedBefore = pal::detail::TimerSlab::MappedBytes();
  const std::size_t residentBefore = ResidentBytes();
  for (std::size_t i = 0; i < kMillion; ++i) {
    timers[i] = pal::CreatePortTimer(port, 1, nullptr);
    pal::SetPortTimer(timers[i], 1'000'000 + (i * 7919) % 1'000'000, 0);
  }
  PortBytes bytes;
  bytes.held = static_cast<double>(HeapInUse() - heapBefore + pal::detail::TimerSlab::MappedBytes() - mappedBefore) /
               static_cast<double>(kMillion);
  bytes.resident = static_cast<double>(ResidentBytes() - residentBefore) / static_cast<double>(kMillion);
  for (pal::PPORT_TIMER t : timers) pal::ClosePortTimer(t);
  pal::CloseHandle(port);
  return bytes;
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

Lateness AsioLateness(const std::vector<std::int64_t>& delaysUs) {
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
  std::vector<std::int64_t> deadlines(kLateTimers);
  Lateness lateness;
  for (int i = 0; i < kLateTimers; ++i) timers.push_back(std::make_unique<boost::asio::steady_timer>(io));
  // Keeps run() waiting while the timers are armed from this thread.
  auto idle = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::atomic<int> fired{0};
  for (int i = 0; i < kLateTimers; ++i) {
    deadlines[i] = NowNs() + delaysUs[i] * 1000;
    timers[i]->expires_after(std::chrono::microseconds(delaysUs[i]));
    timers[i]->async_wait([&, i](const boost::system::error_code&) {
      lateness.Add(NowNs() - deadlines[i]);
      fired.fetch_add(1, std::memory_order_relaxed);
    });
  }
  idle.reset();
  runner.join();
  return lateness;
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
    double port = 0;
    double asio = 0;
    for (int r = 0; r < kRounds; ++r) {
      store = std::max(store, StoreRate(seconds, background));
      port = std::max(port, PortRate(seconds, background));
#if RY_HAVE_BOOST_ASIO
      asio = std::max(asio, AsioRate(seconds, background));
#endif
    }
    const auto ratio = [&](double rate) {
      return asio > 0 ? std::to_string(rate / asio).substr(0, 4) + "x" : std::string("");
    };
    std::printf("%-12zu %-28s %16.0f %8s\n", background, "port timer store", store, ratio(store).c_str());
    std::printf("%-12zu %-28s %16.0f %8s\n", background, "port timer (Set+Cancel)", port, ratio(port).c_str());
    if (asio > 0) std::printf("%-12zu %-28s %16.0f %8s\n", background, "asio steady_timer", asio, "1.00x");
  }

  Lateness portLate;
  Lateness asioLate;
  for (int r = 0; r < kRounds; ++r) {
    const std::vector<std::int64_t> delays = Delays(static_cast<unsigned>(r) + 1);
    portLate.Join(PortLateness(delays));
#if RY_HAVE_BOOST_ASIO
    asioLate.Join(AsioLateness(delays));
#endif
  }
  std::printf("\nfiring lateness, %d rounds of %d timers within 1 s, one idle waiting thread\n", kRounds, kLateTimers);
  std::printf("%-28s %10s %10s %10s %8s\n", "contender", "p50 us", "p99 us", "max us", "early");
  std::printf("%-28s %10.1f %10.1f %10.1f %8d\n", "port timer (GQCS)", portLate.Us(0.5), portLate.Us(0.99),
              portLate.Us(1.0), portLate.early);
  if (!asioLate.ns.empty()) {
    std::printf("%-28s %10.1f %10.1f %10.1f %8d\n", "asio steady_timer (run)", asioLate.Us(0.5), asioLate.Us(0.99),
                asioLate.Us(1.0), asioLate.early);
  }
  std::printf("\n%-28s %8s\n", "1 000 000 armed", "bytes/timer");
  std::printf("%-28s %8zu   (node and state %zu in the caller's timer, slot 16 in the store)\n",
              "port timer store", StoreBytesPerTimer(), sizeof(Timer));
  const PortBytes portBytes = PortBytesPerTimer();
  std::printf("%-28s %8.2f   (held: heap and timer chunks; the timer %zu, its slot 16, the store's room to grow)\n",
              "port timer (CreatePortTimer)", portBytes.held, sizeof(pal::detail::PortTimer));
  std::printf("%-28s %8.2f   (resident memory grown by)\n", "port timer (CreatePortTimer)", portBytes.resident);
#if RY_HAVE_BOOST_ASIO
  std::printf("%-28s %8zu   (sizeof steady_timer %zu)\n", "asio steady_timer", AsioBytesPerTimer(),
              sizeof(boost::asio::steady_timer));
#else
  std::printf("Boost.Asio: not installed, not measured\n");
#endif
  return 0;
}
