// channel_endpoints_bench: one-way message throughput of the framework's channel endpoints
// (ryIPC::Server reading, ryIPC::Client writing) beside the channel layout's plain functions
// (ryChannel::Create / Open / Read / Write / WaitForSpace) on the same kind of channel.
//
// For every mode (two threads of one process, or two processes made with fork) and every
// message size (1 and 3000 bytes), the two ways run in turns, several rounds each, and the
// table gives the median messages/s of each way and the median of the ratios of neighbouring
// rounds. The endpoints add nothing to
// the channel's work, so the ratio should stay within 10 % of 1.
//
// One round: the writer sends as fast as the channel takes them, waiting for space when it is
// full; the reader counts messages from the first one for a set time, then raises the stop flag
// and drains the channel until the writer has gone. Both sides block in the kernel when they
// must wait, as the harness does.
//
// The reader and the writer are pinned to two fixed processors (the first two the process may
// use), the same for both ways, so that where the scheduler happens to put them does not decide
// the comparison.
//
// Usage: channel_endpoints_bench [seconds-per-round [rounds]]   (defaults 0.5 and 7)
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/string.h"
#include "ipc/channel.h"
#include "ipc/endpoint.h"
#include "pal/thread.h"

namespace {

constexpr std::uint32_t kReadCapacity = 4096;
constexpr std::uint32_t kWriteBufferBytes = 12000;
constexpr pal::DWORD kPollMs = 50;  // how often a blocked side looks at the stop flag

double NowSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What the two sides of one round share; in an anonymous shared mapping, so the same atomics
// serve threads and forked processes (lock-free atomics are address-free).
struct Control {
  std::atomic<int> stop{0};
  std::atomic<int> writerDone{0};
  std::atomic<int> writerFailed{0};
};
static_assert(std::atomic<int>::is_always_lock_free);

// A reader and a writer of one way of using the channel.
class Way {
 public:
  virtual ~Way() = default;
  virtual const char* Name() const = 0;
  // Creates the channel; false when it could not. Name() of the channel for the writer.
  virtual bool CreateReader() = 0;
  virtual const char* ChannelName() const = 0;
  virtual std::uint32_t Read(void* buffer, pal::DWORD timeout) = 0;
  virtual void CloseReader() = 0;
  // Runs a writer on the named channel until the stop flag rises.
  virtual void RunWriter(const char* name, std::uint32_t size, Control& c) = 0;
};

template <class Writer>
void WriteUntilStopped(Writer& w, std::uint32_t size, Control& c) {
  static thread_local unsigned char buffer[kWriteBufferBytes] = {};
  while (c.stop.load(std::memory_order_relaxed) == 0) {
    if (w.Write(buffer, size) == 0) w.WaitForSpace(kPollMs);
  }
}

// The channel layout's plain functions.
class RawWay final : public Way {
 public:
  const char* Name() const override { return "plain functions"; }
  bool CreateReader() override {
    static std::atomic<std::uint32_t> counter{100000};  // apart from ryIPC::Server's names
    ryChannel::FormatBaseName(name_, sizeof name_, pal::GetCurrentProcessId(),
                              pal::GetCurrentThreadId(), counter.fetch_add(1) + 1);
    ryChannel::ObjectNames names;
    if (!names.Build(name_)) return false;
    return ryChannel::Create(reader_, names.Refs()) == ryChannel::Step::Done;
  }
  const char* ChannelName() const override { return name_; }
  std::uint32_t Read(void* buffer, pal::DWORD timeout) override {
    return ryChannel::Read(reader_, buffer, kReadCapacity, timeout);
  }
  void CloseReader() override { ryChannel::Close(reader_); }
  void RunWriter(const char* name, std::uint32_t size, Control& c) override {
    struct Writer {
      ryChannel::Endpoint e;
      std::uint32_t Write(const void* d, std::uint32_t n) { return ryChannel::Write(e, d, n); }
      bool WaitForSpace(pal::DWORD t) { return ryChannel::WaitForSpace(e, t); }
    } w;
    ryChannel::ObjectNames names;
    if (!names.Build(name) || ryChannel::Open(w.e, names.Refs()) != ryChannel::Step::Done) {
      c.writerFailed.store(1);
    } else {
      WriteUntilStopped(w, size, c);
    }
    ryChannel::Close(w.e);
  }

 private:
  char name_[ryChannel::kMaxBaseNameLength + 1] = {};
  ryChannel::Endpoint reader_;
};

// The framework's endpoint classes.
class EndpointWay final : public Way {
 public:
  const char* Name() const override { return "ryIPC endpoints"; }
  bool CreateReader() override {
    server_ = std::make_unique<ryIPC::Server>();
    name_ = server_->GetName();
    return server_->View() != nullptr;
  }
  const char* ChannelName() const override { return name_.c_str(); }
  std::uint32_t Read(void* buffer, pal::DWORD timeout) override {
    return server_->Read(buffer, kReadCapacity, timeout);
  }
  void CloseReader() override { server_.reset(); }
  void RunWriter(const char* name, std::uint32_t size, Control& c) override {
    ryIPC::Client client(name);
    if (client.View() == nullptr) {
      c.writerFailed.store(1);
      return;
    }
    WriteUntilStopped(client, size, c);
  }

 private:
  std::unique_ptr<ryIPC::Server> server_;
  ryString name_;
};

enum class Mode { Threads, Processes };

// The processors the reader and the writer run on; -1 when the process may use fewer than two.
int readerCpu = -1;
int writerCpu = -1;

void PickProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    if (readerCpu < 0) {
      readerCpu = cpu;
    } else {
      writerCpu = cpu;
      return;
    }
  }
  readerCpu = -1;
}

// Pins the calling thread; nothing happens when no processors were picked.
void PinTo(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);  // 0: the calling thread
}

// One round; messages per second, or a negative value when the round failed.
double RunRound(Way& way, Mode mode, std::uint32_t size, double seconds) {
  void* shared = mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return -1;
  Control& c = *new (shared) Control;
  if (!way.CreateReader()) {
    way.CloseReader();
    munmap(shared, sizeof(Control));
    return -1;
  }
  const std::string name = way.ChannelName();
  std::thread thread;
  pid_t child = -1;
  if (mode == Mode::Threads) {
    thread = std::thread([&] {
      PinTo(writerCpu);
      way.RunWriter(name.c_str(), size, c);
      c.writerDone.store(1, std::memory_order_release);
    });
  } else {
    std::fflush(stdout);
    child = fork();
    if (child == 0) {
      PinTo(writerCpu);
      way.RunWriter(name.c_str(), size, c);
      c.writerDone.store(1, std::memory_order_release);
      _exit(0);
    }
  }

  static unsigned char buffer[kReadCapacity];
  std::uint64_t messages = 0;
  double start = 0, elapsed = 0;
  bool failed = child < 0 && mode == Mode::Processes;
  while (!failed) {
    const std::uint32_t n = way.Read(buffer, kPollMs);
    if (n == 0) {
      if (c.writerFailed.load() != 0 || c.writerDone.load() != 0) failed = true;
      continue;
    }
    const double now = NowSeconds();
    if (messages == 0) start = now;
    ++messages;
    if (now - start >= seconds) {
      elapsed = now - start;
      break;
    }
  }
  c.stop.store(1, std::memory_order_relaxed);
  // Drain until the writer has gone, so that it never waits on a reader that left.
  while (c.writerDone.load(std::memory_order_acquire) == 0) way.Read(buffer, kPollMs);
  if (thread.joinable()) thread.join();
  if (child > 0) waitpid(child, nullptr, 0);
  way.CloseReader();
  munmap(shared, sizeof(Control));
  if (failed || elapsed <= 0) return -1;
  return static_cast<double>(messages - 1) / elapsed;  // the first message starts the clock
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  if (seconds <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [seconds-per-round [rounds]]\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  PickProcessors();
  PinTo(readerCpu);
  if (readerCpu >= 0) std::printf("reader on processor %d, writer on processor %d\n", readerCpu, writerCpu);
  RawWay raw;
  EndpointWay endpoints;
  std::printf("%-10s %6s %18s %18s %10s\n", "mode", "bytes", "plain msg/s", "ryIPC msg/s",
              "ryIPC/plain");
  bool allWithin = true;
  for (Mode mode : {Mode::Threads, Mode::Processes}) {
    for (std::uint32_t size : {1u, 3000u}) {
      std::vector<double> rawRates, endpointRates, ratios;
      for (int r = 0; r < rounds; ++r) {
        // In turns, so that a slow spell of the machine hits both ways alike; the ratio is taken
        // within each pair of neighbouring rounds, and the table gives the median of them.
        const double a = RunRound(raw, mode, size, seconds);
        const double b = RunRound(endpoints, mode, size, seconds);
        rawRates.push_back(a);
        endpointRates.push_back(b);
        ratios.push_back(a > 0 && b > 0 ? b / a : 0);
      }
      const double a = Median(rawRates), b = Median(endpointRates);
      const double ratio = Median(ratios);
      if (ratio < 0.9 || ratio > 1.1) allWithin = false;
      std::printf("%-10s %6u %18.0f %18.0f %10.3f\n", mode == Mode::Threads ? "threads" : "processes",
                  static_cast<unsigned>(size), a, b, ratio);
    }
  }
  std::printf("endpoints within 10%% of the plain functions: %s\n", allWithin ? "yes" : "no");
  return 0;
}
