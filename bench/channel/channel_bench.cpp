// channel_bench: one-way message throughput of the shared-memory channel beside the usual local
// transports, in one run and one table.
//
// For every mode (two threads of one process, or two processes made with fork), every message
// size (1 and 3000 bytes) and every system (the channel, a pipe, a UNIX domain socket of
// SOCK_SEQPACKET, a POSIX message queue, and Boost.Interprocess message_queue when it was
// found), a writer sends fixed-size messages as fast as the system takes them for a set time
// and a reader takes them one by one. Each row gives messages/s, bytes/s, the ratio to the pipe
// of the same size and mode, and the share of one CPU the reader used; each row is the median of
// a few runs, which alternate between the systems.
//
// Every reader blocks in the kernel while it has nothing to read (the channel's reader sleeps on
// its filled event, the writer on its avail event), so nothing spins while idle.
//
// Counting: the writer sends data messages (first byte 0) until its time is up, then publishes
// how many it sent and sends one end message (first byte 1). The reader counts data messages
// until it has seen the end message and as many data messages as were sent: the channel
// delivers the newest message first, so the end message may overtake the last few data
// messages. The time runs from the writer's first send to the reader's last message.
#include <fcntl.h>
#include <mqueue.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ipc/channel.h"
#include "pal/thread.h"

#if RY_HAVE_BOOST_INTERPROCESS
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#endif

namespace {

constexpr unsigned char kData = 0;
constexpr unsigned char kEnd = 1;
constexpr std::uint32_t kBufferBytes = 8192;

std::int64_t NowNs(clockid_t clock = CLOCK_MONOTONIC) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A unique name per process and per case, so that runs side by side never meet.
std::string UniqueName(const char* prefix) {
  static std::atomic<unsigned> counter{0};
  return std::string(prefix) + std::to_string(getpid()) + "_" +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

// What the two sides of one case share. It lives in an anonymous shared mapping, so the same
// atomics serve threads and forked processes (lock-free atomics are address-free).
struct Control {
  std::atomic<std::int64_t> startNs{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<int> writerFailed{0};
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Receive results besides a byte count.
constexpr int kTimedOut = 0;  // nothing within the reader's check interval; look at the writer
constexpr int kBroken = -1;   // the transport failed or the writer went away

// One transport under test. Setup makes the object with its reading end, in the reader (the
// parent when forked); OpenWriter opens the writing end where the writer runs.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual const char* Name() const = 0;
  virtual bool Setup(std::string& why) = 0;
  virtual bool OpenWriter() = 0;
  // Blocks until the whole message is taken; false when the transport failed.
  virtual bool Send(const unsigned char* data, std::uint32_t size) = 0;
  virtual void CloseWriter() = 0;
  // Blocks for one message of `size` bytes (at most about a second, then kTimedOut).
  virtual int Receive(unsigned char* buffer, std::uint32_t size) = 0;
  // After fork: each process drops the end it does not use.
  virtual void InWriterProcess() {}
  virtual void InReaderProcess() {}
  // After both sides are done: closes the reading end and removes any name.
  virtual void Teardown() = 0;
};

// ---- the shared-memory channel ----------------------------------------------------------------
class ChannelTransport final : public Transport {
 public:
  const char* Name() const override { return "channel"; }
  bool Setup(std::string& why) override {
    static std::atomic<std::uint32_t> counter{1};
    char base[ryChannel::kMaxBaseNameLength + 1];
    ryChannel::FormatBaseName(base, sizeof base, pal::GetCurrentProcessId(),
                              pal::GetCurrentThreadId(),
                              counter.fetch_add(1, std::memory_order_relaxed) + 1);
    if (!names_.Build(base)) {
      why = "cannot build the channel's names";
      return false;
    }
    const ryChannel::Step step = ryChannel::Create(reader_, names_.Refs());
    if (step != ryChannel::Step::Done) {
      why = std::string("create failed at the ") + ryChannel::StepName(step);
      ryChannel::Close(reader_);
      return false;
    }
    return true;
  }
  bool OpenWriter() override {
    if (ryChannel::Open(writer_, names_.Refs()) == ryChannel::Step::Done) return true;
    ryChannel::Close(writer_);
    return false;
  }
  bool Send(const unsigned char* data, std::uint32_t size) override {
    while (ryChannel::Write(writer_, data, size) == 0) {
      if (!ryChannel::WaitForSpace(writer_, pal::INFINITE)) return false;
    }
    return true;
  }
  void CloseWriter() override { ryChannel::Close(writer_); }
  int Receive(unsigned char* buffer, std::uint32_t size) override {
    const std::uint32_t n = ryChannel::Read(reader_, buffer, size, 1000);
    return static_cast<int>(n);  // 0: time-out (messages here are never empty)
  }
  void Teardown() override { ryChannel::Close(reader_); }

 private:
  ryChannel::ObjectNames names_;
  ryChannel::Endpoint reader_;
  ryChannel::Endpoint writer_;
};

// ---- stream or datagram file descriptors (pipe, UNIX socket) ----------------------------------
class FdTransport : public Transport {
 public:
  bool OpenWriter() override { return true; }
  void CloseWriter() override { CloseFd(writeFd_); }
  void InWriterProcess() override { CloseFd(readFd_); }
  void InReaderProcess() override { CloseFd(writeFd_); }
  void Teardown() override {
    CloseFd(readFd_);
    CloseFd(writeFd_);
  }

 protected:
  static void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int readFd_ = -1;
  int writeFd_ = -1;
};

class PipeTransport final : public FdTransport {
 public:
  const char* Name() const override { return "pipe"; }
  bool Setup(std::string& why) override {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      why = Errno("pipe2");
      return false;
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
    return true;
  }
  // Messages of up to PIPE_BUF bytes are written whole; a read may still return part of one, so
  // the reader collects exactly one message's bytes.
  bool Send(const unsigned char* data, std::uint32_t size) override {
    std::uint32_t done = 0;
    while (done < size) {
      const ssize_t n = write(writeFd_, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::uint32_t>(n);
    }
    return true;
  }
  int Receive(unsigned char* buffer, std::uint32_t size) override {
    std::uint32_t done = 0;
    while (done < size) {
      const ssize_t n = read(readFd_, buffer + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return kBroken;  // 0: the writer closed its end
      done += static_cast<std::uint32_t>(n);
    }
    return static_cast<int>(done);
  }
};

class UnixSocketTransport final : public FdTransport {
 public:
  const char* Name() const override { return "unix-seqpacket"; }
  bool Setup(std::string& why) override {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
      why = Errno("socketpair");
      return false;
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
    return true;
  }
  bool Send(const unsigned char* data, std::uint32_t size) override {
    for (;;) {
      const ssize_t n = send(writeFd_, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n == static_cast<ssize_t>(size);
    }
  }
  int Receive(unsigned char* buffer, std::uint32_t size) override {
    for (;;) {
      const ssize_t n = recv(readFd_, buffer, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<int>(n) : kBroken;
    }
  }
};

// ---- POSIX message queue ----------------------------------------------------------------------
class PosixQueueTransport final : public Transport {
 public:
  // 10 messages is the limit an unprivileged user gets by default (fs.mqueue.msg_max).
  static constexpr long kMaxMessages = 10;
  static constexpr long kMessageBytes = 4096;

  const char* Name() const override { return "posix-mq"; }
  bool Setup(std::string& why) override {
    name_ = UniqueName("/ry_bench_mq_");
    mq_attr attr{};
    attr.mq_maxmsg = kMaxMessages;
    attr.mq_msgsize = kMessageBytes;
    reader_ = mq_open(name_.c_str(), O_CREAT | O_EXCL | O_RDONLY | O_CLOEXEC, 0600, &attr);
    if (reader_ == static_cast<mqd_t>(-1)) {
      why = Errno("mq_open");
      name_.clear();
      return false;
    }
    return true;
  }
  bool OpenWriter() override {
    writer_ = mq_open(name_.c_str(), O_WRONLY | O_CLOEXEC);
    return writer_ != static_cast<mqd_t>(-1);
  }
  bool Send(const unsigned char* data, std::uint32_t size) override {
    for (;;) {
      if (mq_send(writer_, reinterpret_cast<const char*>(data), size, 0) == 0) return true;
      if (errno != EINTR) return false;
    }
  }
  void CloseWriter() override {
    if (writer_ != static_cast<mqd_t>(-1)) mq_close(writer_);
    writer_ = static_cast<mqd_t>(-1);
  }
  int Receive(unsigned char* buffer, std::uint32_t size) override {
    (void)size;  // mq_receive needs room for the queue's largest message
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 1;
    for (;;) {
      const ssize_t n =
          mq_timedreceive(reader_, reinterpret_cast<char*>(buffer), kMessageBytes, nullptr, &until);
      if (n >= 0) return static_cast<int>(n);
      if (errno == EINTR) continue;
      return errno == ETIMEDOUT ? kTimedOut : kBroken;
    }
  }
  void InWriterProcess() override {
    if (reader_ != static_cast<mqd_t>(-1)) mq_close(reader_);
    reader_ = static_cast<mqd_t>(-1);
  }
  void Teardown() override {
    CloseWriter();
    if (reader_ != static_cast<mqd_t>(-1)) mq_close(reader_);
    reader_ = static_cast<mqd_t>(-1);
    if (!name_.empty()) mq_unlink(name_.c_str());
    name_.clear();
  }

 private:
  std::string name_;
  mqd_t reader_ = static_cast<mqd_t>(-1);
  mqd_t writer_ = static_cast<mqd_t>(-1);
};

#if RY_HAVE_BOOST_INTERPROCESS
// ---- Boost.Interprocess message_queue ---------------------------------------------------------
class BoostQueueTransport final : public Transport {
 public:
  // As many messages in flight as the channel has blocks.
  static constexpr std::size_t kMaxMessages = ryChannel::kUsableBlocks;
  static constexpr std::size_t kMessageBytes = 4096;
  using Queue = boost::interprocess::message_queue;

  const char* Name() const override { return "boost-mq"; }
  bool Setup(std::string& why) override {
    name_ = UniqueName("ry_bench_bmq_");
    try {
      reader_ = std::make_unique<Queue>(boost::interprocess::create_only, name_.c_str(),
                                        kMaxMessages, kMessageBytes);
    } catch (const std::exception& e) {
      why = std::string("message_queue: ") + e.what();
      name_.clear();
      return false;
    }
    return true;
  }
  bool OpenWriter() override {
    try {
      writer_ = std::make_unique<Queue>(boost::interprocess::open_only, name_.c_str());
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }
  bool Send(const unsigned char* data, std::uint32_t size) override {
    try {
      writer_->send(data, size, 0);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }
  void CloseWriter() override { writer_.reset(); }
  int Receive(unsigned char* buffer, std::uint32_t size) override {
    (void)size;
    Queue::size_type received = 0;
    unsigned priority = 0;
    try {
      const auto until = boost::posix_time::microsec_clock::universal_time() +
                         boost::posix_time::seconds(1);
      if (!reader_->timed_receive(buffer, kMessageBytes, received, priority, until)) {
        return kTimedOut;
      }
    } catch (const std::exception&) {
      return kBroken;
    }
    return static_cast<int>(received);
  }
  // The forked writer opens its own queue object; it leaves the reader's copy alone and ends
  // with _exit, so no destructor runs twice.
  void Teardown() override {
    writer_.reset();
    reader_.reset();
    if (!name_.empty()) Queue::remove(name_.c_str());
    name_.clear();
  }

 private:
  std::string name_;
  std::unique_ptr<Queue> reader_;
  std::unique_ptr<Queue> writer_;
};
#endif

// ---- one case ---------------------------------------------------------------------------------
enum class Mode { Threads, Processes };
const char* ModeName(Mode m) { return m == Mode::Threads ? "threads" : "processes"; }

// CPUs for the reader and the writer (--cpus R,W); -1 leaves the choice to the scheduler.
int gReaderCpu = -1;
int gWriterCpu = -1;

// Pins the calling thread to one CPU.
bool PinTo(int cpu) {
  if (cpu < 0) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;  // 0: the calling thread
}

struct Result {
  bool ok = false;
  std::string why;
  double seconds = 0;
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  double readerCpu = 0;  // reader's CPU time over elapsed time
};

// The writer's side of a case. Returns false when it could not open or send.
bool RunWriter(Transport& t, Control& c, std::uint32_t size, double seconds) {
  if (!t.OpenWriter()) {
    c.writerFailed.store(1, std::memory_order_release);
    return false;
  }
  std::vector<unsigned char> buffer(size, 0);
  buffer[0] = kData;
  const std::int64_t start = NowNs();
  // Relaxed: the reader reads it after the end message, which the transport orders.
  c.startNs.store(start, std::memory_order_relaxed);
  const std::int64_t deadline = start + static_cast<std::int64_t>(seconds * 1e9);
  std::uint64_t n = 0;
  bool ok = true;
  for (;;) {
    if ((n & 255) == 0 && NowNs() >= deadline) break;
    if (!t.Send(buffer.data(), size)) {
      ok = false;
      break;
    }
    ++n;
  }
  if (ok) {
    // Release: the reader loads it with acquire after seeing the end message.
    c.sent.store(n, std::memory_order_release);
    buffer[0] = kEnd;
    ok = t.Send(buffer.data(), size);
  }
  if (!ok) c.writerFailed.store(1, std::memory_order_release);
  t.CloseWriter();
  return ok;
}

// The reader's side; `writerGone` says whether the writer has ended (for the forked writer).
template <typename WriterGone>
Result RunReader(Transport& t, Control& c, std::uint32_t size, WriterGone writerGone) {
  Result r;
  std::vector<unsigned char> buffer(kBufferBytes);
  const std::int64_t cpuStart = NowNs(CLOCK_THREAD_CPUTIME_ID);
  bool ended = false;
  std::uint64_t sent = 0;
  for (;;) {
    const int n = t.Receive(buffer.data(), size);
    if (n == kBroken) {
      r.why = "the reader's receive failed";
      return r;
    }
    if (n == kTimedOut) {
      if (c.writerFailed.load(std::memory_order_acquire) != 0) {
        r.why = "the writer failed";
        return r;
      }
      if (writerGone()) {
        r.why = "the writer ended early";
        return r;
      }
      continue;
    }
    if (static_cast<std::uint32_t>(n) != size) {
      r.why = "a message of the wrong size arrived";
      return r;
    }
    if (buffer[0] == kEnd) {
      ended = true;
      sent = c.sent.load(std::memory_order_acquire);
    } else {
      ++r.messages;
      r.bytes += static_cast<std::uint32_t>(n);
    }
    if (ended && r.messages >= sent) break;
  }
  const std::int64_t end = NowNs();
  const std::int64_t cpuEnd = NowNs(CLOCK_THREAD_CPUTIME_ID);
  if (r.messages != sent) {
    r.why = "more messages arrived than were sent";
    return r;
  }
  r.seconds = static_cast<double>(end - c.startNs.load(std::memory_order_relaxed)) / 1e9;
  r.readerCpu = r.seconds > 0 ? static_cast<double>(cpuEnd - cpuStart) / 1e9 / r.seconds : 0;
  r.ok = r.seconds > 0;
  if (!r.ok) r.why = "no time elapsed";
  return r;
}

Result RunCase(Transport& t, Mode mode, std::uint32_t size, double seconds) {
  Result r;
  void* shared = mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    r.why = Errno("mmap");
    return r;
  }
  Control* c = new (shared) Control;
  if (!t.Setup(r.why)) {
    munmap(shared, sizeof(Control));
    return r;
  }
  if (mode == Mode::Threads) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
      PinTo(gWriterCpu);
      RunWriter(t, *c, size, seconds);
      done.store(true, std::memory_order_release);
    });
    r = RunReader(t, *c, size, [&] { return done.load(std::memory_order_acquire); });
    writer.join();
  } else {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
      r.why = Errno("fork");
    } else if (child == 0) {
      // The writer process: only the transport's writing end, then _exit (no destructors or
      // exit handlers of the parent's objects run here).
      t.InWriterProcess();
      PinTo(gWriterCpu);
      _exit(RunWriter(t, *c, size, seconds) ? 0 : 1);
    } else {
      t.InReaderProcess();
      int status = 0;
      bool reaped = false;
      r = RunReader(t, *c, size, [&] {
        if (!reaped && waitpid(child, &status, WNOHANG) == child) reaped = true;
        return reaped;
      });
      if (!reaped) {
        if (!r.ok) kill(child, SIGKILL);  // a reader that gave up must not leave it blocked
        waitpid(child, &status, 0);
      }
      if (r.ok && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        r.ok = false;
        r.why = "the writer process failed";
      }
    }
  }
  t.Teardown();
  c->~Control();
  munmap(shared, sizeof(Control));
  return r;
}

std::vector<std::unique_ptr<Transport>> MakeTransports() {
  std::vector<std::unique_ptr<Transport>> v;
  v.push_back(std::make_unique<PipeTransport>());  // first: the others are compared to it
  v.push_back(std::make_unique<ChannelTransport>());
  v.push_back(std::make_unique<UnixSocketTransport>());
  v.push_back(std::make_unique<PosixQueueTransport>());
#if RY_HAVE_BOOST_INTERPROCESS
  v.push_back(std::make_unique<BoostQueueTransport>());
#endif
  return v;
}


// The pipe always runs: the other rows are measured against it.
bool Wanted(const std::vector<std::string>& only, const char* name) {
  if (only.empty() || std::strcmp(name, "pipe") == 0) return true;
  for (const auto& o : only) {
    if (o == name) return true;
  }
  return false;
}

void Usage(const char* program) {
  std::printf(
      "usage: %s [--seconds S] [--repeat N] [--cpus R,W] [--only SYSTEM]...\n"
      "  Measures one-way messages of 1 and 3000 bytes between two threads and between two\n"
      "  processes through the channel, a pipe, a UNIX socket, a POSIX message queue and,\n"
      "  when built with it, Boost.Interprocess message_queue. S seconds per case (default 1);\n"
      "  each row is the median of N runs (default 3). --cpus pins the reader to CPU R and the\n"
      "  writer to CPU W (default: the scheduler places them).\n"
      "  --only limits the run to the named systems (channel, unix-seqpacket, posix-mq,\n"
      "  boost-mq); the pipe always runs, as the others are measured against it.\n",
      program);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1.0;
  int repeat = 3;
  std::vector<std::string> only;  // systems to run besides the pipe; empty: all
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      char* end = nullptr;
      seconds = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || !(seconds > 0) || seconds > 3600) {
        std::fprintf(stderr, "%s: --seconds needs a number of seconds above 0\n", argv[0]);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || n < 1 || n > 100) {
        std::fprintf(stderr, "%s: --repeat needs a count from 1 to 100\n", argv[0]);
        return 2;
      }
      repeat = static_cast<int>(n);
    } else if (std::strcmp(argv[i], "--cpus") == 0 && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%d,%d", &gReaderCpu, &gWriterCpu) != 2 || gReaderCpu < 0 ||
          gWriterCpu < 0 || gReaderCpu >= CPU_SETSIZE || gWriterCpu >= CPU_SETSIZE) {
        std::fprintf(stderr, "%s: --cpus needs two CPU numbers, reader,writer\n", argv[0]);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only.emplace_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage(argv[0]);
      return 0;
    } else {
      Usage(argv[0]);
      return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  if (!PinTo(gReaderCpu)) {
    std::fprintf(stderr, "%s: cannot run on CPU %d\n", argv[0], gReaderCpu);
    return 2;
  }

  auto transports = MakeTransports();
  std::printf("One-way messages, writer to reader: %.2f s per case, median of %d run%s%s.\n",
              seconds, repeat, repeat == 1 ? "" : "s",
              gReaderCpu >= 0 ? ", reader and writer pinned" : "");
  std::printf("%-15s %5s  %-9s  %14s  %12s  %8s  %7s\n", "system", "size", "mode", "messages/s",
              "MB/s", "vs pipe", "rd cpu");
  bool allOk = true;
  for (Mode mode : {Mode::Threads, Mode::Processes}) {
    for (std::uint32_t size : {1u, 3000u}) {
      // Runs of the systems alternate, so that a slow spell of the machine spreads over all.
      std::vector<std::vector<Result>> runs(transports.size());
      std::vector<std::string> failed(transports.size());
      for (int rep = 0; rep < repeat; ++rep) {
        for (std::size_t k = 0; k < transports.size(); ++k) {
          if (!Wanted(only, transports[k]->Name()) || !failed[k].empty()) continue;
          Result r = RunCase(*transports[k], mode, size, seconds);
          if (r.ok) {
            runs[k].push_back(r);
          } else {
            failed[k] = r.why;
          }
        }
      }
      double pipeRate = 0;
      for (std::size_t k = 0; k < transports.size(); ++k) {
        const char* name = transports[k]->Name();
        if (!Wanted(only, name)) continue;
        if (!failed[k].empty()) {
          allOk = false;
          std::printf("%-15s %5u  %-9s  unavailable: %s\n", name, size, ModeName(mode),
                      failed[k].c_str());
          continue;
        }
        auto rate = [](const Result& r) { return static_cast<double>(r.messages) / r.seconds; };
        std::sort(runs[k].begin(), runs[k].end(),
                  [&](const Result& a, const Result& b) { return rate(a) < rate(b); });
        const Result& r = runs[k][runs[k].size() / 2];
        const double byteRate = static_cast<double>(r.bytes) / r.seconds;
        if (std::strcmp(name, "pipe") == 0) pipeRate = rate(r);
        char ratio[16] = "-";
        if (pipeRate > 0) std::snprintf(ratio, sizeof ratio, "%.2f", rate(r) / pipeRate);
        std::printf("%-15s %5u  %-9s  %14.0f  %12.1f  %8s  %6.0f%%\n", name, size,
                    ModeName(mode), rate(r), byteRate / 1e6, ratio, r.readerCpu * 100.0);
      }
    }
  }
  return allOk ? 0 : 1;
}
