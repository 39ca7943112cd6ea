// channel_latency_bench: one-way latency between two processes, measured from outside: the
// writer stamps each message with the monotonic clock just before it sends it, the reader
// takes the clock as soon as it has the message, and the difference is the latency. A message
// goes every --gap microseconds (50 by default), so a reader that sleeps when idle sleeps
// between messages and pays a wake-up for each, as it would in a real program.
//
// Systems, in one run and alternating: the channel with a reader that sleeps at once (its
// in-order read on the filled event), the channel with a reader that spins briefly before it
// sleeps (SetSpin), a pipe, a UNIX socket (SOCK_SEQPACKET), and a bare eventfd wake-up (the
// writer puts the stamp in shared memory and writes the eventfd; the reader reads the eventfd:
// the cost of one system wake-up, no data path at all), and a bare cache-line hand-off (the
// writer puts the stamp in shared memory and raises a sequence word that the reader spins on:
// the floor under any transport through shared memory, what moving one line between the two
// processors costs here). Sizes 64 B to 4 KB; the two processes on one CPU, and on two.
//
//   channel_latency_bench [--messages N] [--gap US] [--spin US] [--cpus A,B] [--only PREFIX]
//                         [--apart-only]
//
// --only keeps the rows whose system's name starts with PREFIX ("cache" for the floor alone,
// to compare pairs of CPUs quickly); --apart-only leaves out the rows with both sides on one CPU.
//
// Each row gives p50, p99, p99.9 and the largest latency in microseconds over N messages (the
// first 1% are a warm-up and not counted), and what took the two processes off their CPUs
// meanwhile: their involuntary context switches (the guest's scheduler ran something else) and
// the steal time of their CPUs in milliseconds (the host ran something else: on a virtual
// machine a descheduled processor shows only there). A tail that these count is descheduling,
// not the transport. After the table, each CPU's own interruptions: a loop that only reads the
// clock on that CPU for as long as a row takes, counting the gaps between two readings longer
// than 2 us (an interrupt, the guest's timer tick, the host taking the processor away). A
// message in flight when such a gap opens is late by the gap: this is the tail that no
// transport can avoid.
#include <fcntl.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipc/channel.h"

namespace {

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepUntil(std::int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

void Pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// One system: made before the fork, each side using its own end after it.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::string Name() const = 0;
  virtual bool Setup() = 0;
  virtual void InWriter() {}
  virtual void InReader() {}
  virtual bool Send(const unsigned char* data, std::uint32_t size) = 0;
  virtual bool Receive(unsigned char* buffer, std::uint32_t size) = 0;
  virtual void Teardown() = 0;
};

class Channel final : public Transport {
 public:
  explicit Channel(std::uint32_t spinUs) : spinUs_(spinUs) {}
  std::string Name() const override {
    return spinUs_ == 0 ? "channel" : "channel, spin " + std::to_string(spinUs_) + " us";
  }
  bool Setup() override {
    static std::uint32_t counter = 1;
    char base[ryChannel::kMaxBaseNameLength + 1];
    ryChannel::FormatBaseName(base, sizeof base, getpid(), getpid(), ++counter);
    return names_.Build(base) && ryChannel::Create(reader_, names_.Refs()) == ryChannel::Step::Done;
  }
  void InWriter() override { ryChannel::Open(writer_, names_.Refs()); }
  void InReader() override { ryChannel::SetSpin(reader_, spinUs_); }
  bool Send(const unsigned char* data, std::uint32_t size) override {
    while (!ryChannel::WriteMessage(writer_, data, size)) {
      if (!ryChannel::WaitForSpace(writer_, 1000)) return false;
    }
    return true;
  }
  bool Receive(unsigned char* buffer, std::uint32_t size) override {
    std::uint32_t n = 0;
    return ryChannel::ReadMessageInOrder(reader_, buffer, size, 5000, n) && n == size;
  }
  void Teardown() override {
    ryChannel::Close(writer_);
    ryChannel::Close(reader_);
  }

 private:
  std::uint32_t spinUs_;
  ryChannel::ObjectNames names_;
  ryChannel::Endpoint reader_, writer_;
};

// A pipe or a UNIX socket pair: two descriptors, each side closing the other's.
class Descriptors final : public Transport {
 public:
  explicit Descriptors(bool socket) : socket_(socket) {}
  std::string Name() const override { return socket_ ? "UNIX socket (seqpacket)" : "pipe"; }
  bool Setup() override {
    if (socket_) return socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) == 0;
    if (pipe2(fds_, O_CLOEXEC) != 0) return false;
    fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
    return true;
  }
  void InWriter() override { close(fds_[0]); }
  void InReader() override { close(fds_[1]); }
  bool Send(const unsigned char* data, std::uint32_t size) override {
    return write(fds_[1], data, size) == static_cast<ssize_t>(size);
  }
  bool Receive(unsigned char* buffer, std::uint32_t size) override {
    std::uint32_t got = 0;
    while (got < size) {  // a pipe may hand a message over in pieces
      const ssize_t n = read(fds_[0], buffer + got, size - got);
      if (n <= 0) return false;
      got += static_cast<std::uint32_t>(n);
      if (socket_) break;
    }
    return got == size;
  }
  void Teardown() override { close(fds_[0]); }

 private:
  bool socket_;
  int fds_[2] = {-1, -1};
};

// The bare wake-up: the stamps go through shared memory (one slot per message, so that two
// wake-ups that the reader takes together keep their own stamps), only the eventfd (a
// semaphore: one read per write) through the kernel.
class Wakeup final : public Transport {
 public:
  static constexpr std::size_t kSlots = 1 << 16;
  std::string Name() const override { return "eventfd wake-up (no data)"; }
  bool Setup() override {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE);
    void* p = mmap(nullptr, kSlots * sizeof(std::int64_t), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (fd_ < 0 || p == MAP_FAILED) return false;
    stamps_ = static_cast<std::int64_t*>(p);
    sent_ = received_ = 0;
    return true;
  }
  bool Send(const unsigned char* data, std::uint32_t) override {
    std::int64_t stamp;
    std::memcpy(&stamp, data, sizeof stamp);
    std::atomic_ref<std::int64_t>(stamps_[sent_++ % kSlots]).store(stamp, std::memory_order_release);
    const std::uint64_t one = 1;
    return write(fd_, &one, sizeof one) == sizeof one;
  }
  bool Receive(unsigned char* buffer, std::uint32_t) override {
    std::uint64_t count;
    if (read(fd_, &count, sizeof count) != sizeof count) return false;
    const std::int64_t stamp =
        std::atomic_ref<std::int64_t>(stamps_[received_++ % kSlots]).load(std::memory_order_acquire);
    std::memcpy(buffer, &stamp, sizeof stamp);
    return true;
  }
  void Teardown() override {
    close(fd_);
    munmap(stamps_, kSlots * sizeof(std::int64_t));
  }

 private:
  int fd_ = -1;
  std::int64_t* stamps_ = nullptr;
  std::size_t sent_ = 0, received_ = 0;
};

// The floor: one line from the writer's processor to the reader's. The reader spins on the
// sequence word (pausing) and never sleeps; on one CPU it gives the processor away between
// looks, or the writer would get none.
class HandOff final : public Transport {
 public:
  explicit HandOff(bool yield) : yield_(yield) {}
  std::string Name() const override { return "cache-line hand-off (floor)"; }
  bool Setup() override {
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    line_ = static_cast<Line*>(p);
    sent_ = received_ = 0;
    return true;
  }
  bool Send(const unsigned char* data, std::uint32_t) override {
    // One message at a time, as the other systems queue theirs: the reader has taken the last
    // (it says so on a line of its own) before the next goes. With a message every 50 us it
    // normally has.
    std::atomic_ref<std::uint64_t> taken(line_[1].sequence);
    const std::int64_t give_up = NowNs() + 5000000000;
    while (taken.load(std::memory_order_acquire) != sent_) {
      if (yield_) sched_yield();
      else __builtin_ia32_pause();
      if (NowNs() > give_up) return false;
    }
    std::int64_t stamp;
    std::memcpy(&stamp, data, sizeof stamp);
    std::atomic_ref<std::int64_t>(line_->stamp).store(stamp, std::memory_order_relaxed);
    std::atomic_ref<std::uint64_t>(line_->sequence).store(++sent_, std::memory_order_release);
    return true;
  }
  bool Receive(unsigned char* buffer, std::uint32_t) override {
    std::atomic_ref<std::uint64_t> sequence(line_->sequence);
    const std::int64_t give_up = NowNs() + 5000000000;
    while (sequence.load(std::memory_order_acquire) == received_) {
      if (yield_) sched_yield();
      else __builtin_ia32_pause();
      if (NowNs() > give_up) return false;
    }
    const std::int64_t stamp = std::atomic_ref<std::int64_t>(line_->stamp).load(std::memory_order_relaxed);
    std::memcpy(buffer, &stamp, sizeof stamp);
    std::atomic_ref<std::uint64_t>(line_[1].sequence).store(++received_, std::memory_order_release);
    return true;
  }
  void Teardown() override { munmap(line_, 4096); }
  void SetYield(bool yield) { yield_ = yield; }

 private:
  // line_[0]: the stamp and the messages sent; line_[1].sequence: the messages taken.
  struct alignas(64) Line {
    std::int64_t stamp;
    std::uint64_t sequence;
  };
  bool yield_;
  Line* line_ = nullptr;
  std::uint64_t sent_ = 0, received_ = 0;
};

struct Options {
  std::uint32_t messages = 20000;
  std::int64_t gapUs = 50;
  std::uint32_t spinUs = 100;
  int cpuA = -1, cpuB = -1;
  std::string only;  // a prefix of the systems' names; empty: all
  bool apartOnly = false;
};

// The steal time of one CPU so far, in milliseconds (/proc/stat counts it in ticks of 1/100 s
// on every Linux that has it); 0 where it cannot be read.
double StealMs(int cpu) {
  std::ifstream in("/proc/stat");
  const std::string want = "cpu" + std::to_string(cpu);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name != want) continue;
    unsigned long long v[8] = {};
    for (auto& x : v) fields >> x;
    return static_cast<double>(v[7]) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return 0;
}

struct Taken {
  long switches = 0;   // involuntary context switches of the reader and the writer
  double stealMs = 0;  // steal time of their CPUs
};

// Runs one case: the writer in a child, the reader here. Latencies in nanoseconds, sorted;
// empty when the case failed.
std::vector<std::int64_t> RunCase(Transport& t, std::uint32_t size, int readerCpu, int writerCpu,
                                  const Options& o, Taken& taken) {
  std::vector<std::int64_t> latencies;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const double stealBefore = StealMs(readerCpu) + (writerCpu != readerCpu ? StealMs(writerCpu) : 0);
  if (!t.Setup()) return latencies;
  // Both sides start at a time agreed before the fork, a little ahead.
  const std::int64_t start = NowNs() + 20000000;
  const pid_t child = fork();
  if (child == 0) {
    Pin(writerCpu);
    prctl(PR_SET_TIMERSLACK, 1);
    t.InWriter();
    std::vector<unsigned char> message(size, 0x5A);
    for (std::uint32_t i = 0; i < o.messages; ++i) {
      SleepUntil(start + static_cast<std::int64_t>(i) * o.gapUs * 1000);
      const std::int64_t stamp = NowNs();
      std::memcpy(message.data(), &stamp, sizeof stamp);
      if (!t.Send(message.data(), size)) _exit(1);
    }
    t.Teardown();
    _exit(0);
  }
  Pin(readerCpu);
  t.InReader();
  std::vector<unsigned char> buffer(size);
  latencies.reserve(o.messages);
  bool ok = true;
  for (std::uint32_t i = 0; i < o.messages; ++i) {
    if (!t.Receive(buffer.data(), size)) {
      ok = false;
      break;
    }
    const std::int64_t now = NowNs();
    std::int64_t stamp;
    std::memcpy(&stamp, buffer.data(), sizeof stamp);
    if (i >= o.messages / 100) latencies.push_back(now - stamp);
  }
  int status = 0;
  rusage after{}, writer{};
  getrusage(RUSAGE_SELF, &after);
  wait4(child, &status, 0, &writer);
  taken.switches = after.ru_nivcsw - before.ru_nivcsw + writer.ru_nivcsw;
  taken.stealMs = StealMs(readerCpu) + (writerCpu != readerCpu ? StealMs(writerCpu) : 0) - stealBefore;
  t.Teardown();
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) latencies.clear();
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

// Spins on the clock on one CPU for durationNs and reports the gaps between two readings longer
// than 2 us: their number and the largest, in microseconds.
void ReportGaps(int cpu, std::int64_t durationNs) {
  Pin(cpu);
  const std::int64_t kGapNs = 2000;
  std::int64_t last = NowNs();
  const std::int64_t end = last + durationNs;
  long gaps = 0;
  std::int64_t largest = 0, total = 0;
  for (std::int64_t now = last; now < end; last = now) {
    now = NowNs();
    const std::int64_t gap = now - last;
    if (gap > kGapNs) {
      ++gaps;
      total += gap;
      largest = std::max(largest, gap);
    }
  }
  std::printf("CPU %d: %ld gaps over 2 us in %.2f s (%.0f per second), %.1f us of them in all, the "
              "largest %.1f us\n",
              cpu, gaps, static_cast<double>(durationNs) / 1e9,
              static_cast<double>(gaps) * 1e9 / static_cast<double>(durationNs),
              static_cast<double>(total) / 1000.0, static_cast<double>(largest) / 1000.0);
}

double At(const std::vector<std::int64_t>& v, double q) {
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  return static_cast<double>(v[i]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--apart-only") {
      o.apartOnly = true;
      --i;
      continue;
    }
    if (i + 1 < argc && a == "--messages") o.messages = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (a == "--gap") o.gapUs = std::strtol(argv[i + 1], nullptr, 10);
    else if (a == "--spin") o.spinUs = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (a == "--cpus") std::sscanf(argv[i + 1], "%d,%d", &o.cpuA, &o.cpuB);
    else if (a == "--only") o.only = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: %s [--messages N] [--gap US] [--spin US] [--cpus A,B] [--only PREFIX] [--apart-only]\n", argv[0]);
      return 2;
    }
  }
  if (o.messages < 200) o.messages = 200;
  if (o.cpuA < 0) {  // the first two CPUs this process may use
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    for (int c = 0; c < CPU_SETSIZE && o.cpuB < 0; ++c) {
      if (!CPU_ISSET(c, &set)) continue;
      (o.cpuA < 0 ? o.cpuA : o.cpuB) = c;
    }
    if (o.cpuB < 0) o.cpuB = o.cpuA;
  }
  std::vector<std::unique_ptr<Transport>> systems;
  systems.push_back(std::make_unique<Channel>(0));
  systems.push_back(std::make_unique<Channel>(o.spinUs));
  systems.push_back(std::make_unique<Descriptors>(false));
  systems.push_back(std::make_unique<Descriptors>(true));
  systems.push_back(std::make_unique<Wakeup>());
  auto handOff = std::make_unique<HandOff>(false);
  HandOff* floor = handOff.get();
  systems.push_back(std::move(handOff));
  std::printf("One-way latency in microseconds, a message every %lld us, %u messages per row "
              "(CPUs %d and %d)\n\n",
              static_cast<long long>(o.gapUs), o.messages, o.cpuA, o.cpuB);
  std::printf("| System | size | CPUs | p50 | p99 | p99.9 | max | switches | steal ms |\n"
              "|---|---:|---|---:|---:|---:|---:|---:|---:|\n");
  for (const bool apart : {true, false}) {
    if (!apart && o.apartOnly) continue;
    floor->SetYield(!apart || o.cpuA == o.cpuB);
    for (const std::uint32_t size : {64u, 512u, 4096u}) {
      for (auto& t : systems) {
        // These two carry no data: one row each.
        if ((t->Name().rfind("eventfd", 0) == 0 || t.get() == floor) && size != 64) continue;
        if (t->Name().rfind(o.only, 0) != 0) continue;
        Taken taken;
        const auto v = RunCase(*t, size, o.cpuA, apart ? o.cpuB : o.cpuA, o, taken);
        if (v.empty()) {
          std::printf("| %s | %u | %s | failed | | | | | |\n", t->Name().c_str(), size, apart ? "two" : "one");
          continue;
        }
        std::printf("| %s | %u | %s | %.2f | %.2f | %.2f | %.1f | %ld | %.0f |\n", t->Name().c_str(), size,
                    apart ? "two" : "one", At(v, 0.5), At(v, 0.99), At(v, 0.999), At(v, 1.0),
                    taken.switches, taken.stealMs);
        std::fflush(stdout);
      }
    }
  }
  std::printf("\n");
  const std::int64_t rowNs = static_cast<std::int64_t>(o.messages) * o.gapUs * 1000;
  ReportGaps(o.cpuA, rowNs);
  if (o.cpuB != o.cpuA) ReportGaps(o.cpuB, rowNs);
  return 0;
}
