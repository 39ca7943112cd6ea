// The thread pool against its peers, in one run: Boost.Asio's thread_pool (post) when Boost is
// installed, and a std::thread started per job.
//
//   hand-off   time from handing a job over to the job starting, on a worker that has been
//              idle (blocked) for a while; median and tail over many samples
//   cycles     hand a job over and wait until it has finished, again and again: jobs per second
//
// The pool is measured twice: with the caller waiting on the job's signal at once (its wait
// spins briefly before it sleeps), and with the caller yielding its processor first.
//
// Run a release build: threadpool_bench [seconds per cycle test, default 1]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if RY_HAVE_BOOST_ASIO
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#endif

#include "pal/handle.h"
#include "threadpool/thread_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Samples are taken in rounds that visit the contenders in turn, so that a change in the
// machine's load during the run falls on all of them alike.
constexpr int kLatencyRounds = 8;
constexpr int kSamplesPerRound = 400;
// How long a worker rests before each hand-off sample, so that it is really asleep.
constexpr auto kRest = std::chrono::microseconds(200);

struct Latency {
  double median = 0, p90 = 0, p99 = 0;
};

Latency Summarise(std::vector<std::int64_t>& ns) {
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return ns[static_cast<size_t>(q * (ns.size() - 1))] / 1000.0; };
  return {at(0.5), at(0.9), at(0.99)};
}

// One contender: submit(job) hands `job` over; waitDone() returns when it has finished;
// rest() returns once the worker is idle and has rested.
struct Contender {
  std::string name;
  std::function<void(void (*)(void*), void*)> submit;
  std::function<void()> waitDone;
  std::function<void()> rest;
};

struct StartProbe {
  std::atomic<std::int64_t> startedAt{0};
  static void Job(void* self) { static_cast<StartProbe*>(self)->startedAt.store(NowNs()); }
};

void MeasureHandOff(Contender& c, std::vector<std::int64_t>& samples) {
  StartProbe probe;
  for (int i = 0; i < kSamplesPerRound + 20; ++i) {
    c.rest();
    const std::int64_t t0 = NowNs();
    c.submit(&StartProbe::Job, &probe);
    c.waitDone();
    if (i >= 20) samples.push_back(probe.startedAt.load() - t0);  // the first ones warm up
  }
}

std::atomic<long> g_ran{0};
void Nothing(void*) { g_ran.fetch_add(1, std::memory_order_relaxed); }

double MeasureCycles(Contender& c, double seconds) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  long cycles = 0;
  const long ranBefore = g_ran.load();
  while (Clock::now() < until) {
    for (int i = 0; i < 100; ++i) {
      c.submit(&Nothing, nullptr);
      c.waitDone();
    }
    cycles += 100;
  }
  const long ran = g_ran.load() - ranBefore;
  if (ran != cycles) std::printf("  (%s: %ld of %ld jobs ran)\n", c.name.c_str(), ran, cycles);
  return cycles / std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- the framework's pool ----------------------------------------------------------------

struct PoolContender {
  // The job as a member function of a small holder (one job is in flight at a time).
  struct Call {
    void (*entry)(void*) = nullptr;
    void* context = nullptr;
    void Run() { entry(context); }
  } call;
  ryThreadPool::ThreadSignal* signal = nullptr;
  // The woken worker is usually placed on the caller's processor. A caller whose wait spins
  // before it sleeps keeps that processor for the length of the spin; yielding first hands it
  // to the worker at once (the Asio contender's wait does the same). Both are measured.
  bool yieldBeforeWait = false;
  void Submit(void (*entry)(void*), void* context) {
    call.entry = entry;
    call.context = context;
    signal = ryThreadPool::Instance()->Run(ryDelegate::Member<&Call::Run>(&call), 0);
  }
  void WaitDone() {
    if (yieldBeforeWait) std::this_thread::yield();
    pal::WaitForSingleObject(signal->Event(), pal::INFINITE);
    signal->Release();
    signal = nullptr;
  }
  // Waits until a worker is idle (the signal is set a moment before the worker turns idle), and
  // makes one first if none is alive.
  void Rest() {
    for (;;) {
      if (ryThreadPool::LiveThreads().Count() == 0) {
        Submit(&Nothing, nullptr);
        WaitDone();
      }
      const auto until = Clock::now() + std::chrono::milliseconds(10);
      while (ryThreadPool::Instance()->IdleWorkers(0) < 1 && Clock::now() < until) {
        std::this_thread::yield();
      }
      if (ryThreadPool::Instance()->IdleWorkers(0) >= 1) break;
    }
    std::this_thread::sleep_for(kRest);
  }
};

// ---- a std::thread per job ---------------------------------------------------------------

struct ThreadPerJob {
  std::thread thread;
  void Submit(void (*entry)(void*), void* context) { thread = std::thread(entry, context); }
  void WaitDone() { thread.join(); }
  void Rest() { std::this_thread::sleep_for(kRest); }
};

#if RY_HAVE_BOOST_ASIO
// ---- Boost.Asio's thread_pool, one thread ------------------------------------------------

struct AsioContender {
  boost::asio::thread_pool pool{1};
  std::atomic<std::uint32_t> done{0};
  void Submit(void (*entry)(void*), void* context) {
    done.store(0, std::memory_order_relaxed);
    boost::asio::post(pool, [this, entry, context] {
      entry(context);
      done.store(1, std::memory_order_release);
      done.notify_one();
    });
  }
  void WaitDone() { done.wait(0, std::memory_order_acquire); }
  void Rest() { std::this_thread::sleep_for(kRest); }
  ~AsioContender() { pool.join(); }
};
#endif

template <class T>
Contender Wrap(const char* name, T& impl) {
  return Contender{name, [&impl](void (*e)(void*), void* c) { impl.Submit(e, c); },
                   [&impl] { impl.WaitDone(); }, [&impl] { impl.Rest(); }};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  PoolContender pool;
  PoolContender poolYielding;
  poolYielding.yieldBeforeWait = true;
  ThreadPerJob perJob;
  std::vector<Contender> contenders;
  contenders.push_back(Wrap("ryThreadPool::Run", pool));
  contenders.push_back(Wrap("  caller yields, waits", poolYielding));
#if RY_HAVE_BOOST_ASIO
  AsioContender asio;
  contenders.push_back(Wrap("asio::thread_pool post", asio));
#endif
  contenders.push_back(Wrap("std::thread per job", perJob));

  std::printf("%-24s %12s %12s %12s %16s\n", "", "hand-off", "p90", "p99", "Run+wait");
  std::printf("%-24s %12s %12s %12s %16s\n", "", "median us", "us", "us", "cycles/s");
  std::vector<std::vector<std::int64_t>> samples(contenders.size());
  for (int round = 0; round < kLatencyRounds; ++round) {
    for (size_t i = 0; i < contenders.size(); ++i) MeasureHandOff(contenders[i], samples[i]);
  }
  for (size_t i = 0; i < contenders.size(); ++i) {
    const Latency l = Summarise(samples[i]);
    const double rate = MeasureCycles(contenders[i], seconds);
    std::printf("%-24s %12.2f %12.2f %12.2f %16.0f\n", contenders[i].name.c_str(), l.median, l.p90,
                l.p99, rate);
    std::fflush(stdout);
  }
#if !RY_HAVE_BOOST_ASIO
  std::printf("(Boost not found: the Asio pool was left out)\n");
#endif
  return 0;
}
