// The load generator (see load_generator.h).
//
// Every byte is checked: message k of a connection is a window of that connection's own pattern
// that starts at k mod 251, so a lost, repeated or reordered piece shows as a wrong byte.
// Times come from CLOCK_MONOTONIC, taken when a message's first byte is written and when its last
// echoed byte is read. Only messages whose echo ends inside the measured window count, so the
// warm-up (connections being accepted, buffers growing) stays out of the figures.
#include "bench/echo/load_generator.h"

#include <sys/epoll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "bench/echo/sockets.h"

namespace echo_bench {
namespace {

constexpr int kPatternShift = 251;

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Connection {
  int fd = -1;
  std::vector<unsigned char> pattern;  // size + kPatternShift bytes
  std::uint64_t sent = 0;              // messages whose sending has begun
  std::uint32_t sentBytes = 0;         // bytes of message `sent - 1` still to write are size - this
  std::uint64_t received = 0;          // messages whose echo is complete
  std::uint32_t receivedBytes = 0;     // bytes of message `received` seen so far
  std::vector<std::int64_t> startNs;   // per message in flight, indexed by number mod depth
  bool wantsOut = false;               // EPOLLOUT is armed
  std::int64_t lastDoneNs = 0;
};

struct Shared {
  const LoadSpec* spec;
  std::int64_t windowStart, windowEnd;
  std::atomic<bool> failed{false};
  std::atomic<bool> done{false};
};

class Worker {
 public:
  Worker(Shared& shared, std::vector<Connection*> connections)
      : shared_(shared), spec_(*shared.spec), connections_(std::move(connections)) {
    latencies_.reserve(1 << 16);
  }

  void Run() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) {
      Fail(Errno("epoll_create1"));
      return;
    }
    for (Connection* c : connections_) {
      epoll_event event{EPOLLIN, {.ptr = c}};
      epoll_ctl(epfd_, EPOLL_CTL_ADD, c->fd, &event);
      c->lastDoneNs = NowNs();
      if (!Pump(*c)) return;
    }
    std::vector<unsigned char> scratch(65536);
    epoll_event events[256];
    while (!shared_.failed.load(std::memory_order_relaxed)) {
      const int n = epoll_wait(epfd_, events, 256, 50);
      const std::int64_t now = NowNs();
      if (now >= shared_.windowEnd) break;
      for (int i = 0; i < n; ++i) {
        auto& c = *static_cast<Connection*>(events[i].data.ptr);
        if ((events[i].events & EPOLLIN) && !Receive(c, scratch)) return;
        if (!Pump(c)) return;
      }
    }
    for (Connection* c : connections_)
      if (shared_.windowEnd - c->lastDoneNs > 1000000000) ++stalled_;
  }

  ~Worker() {
    if (epfd_ >= 0) close(epfd_);
  }

  std::vector<std::uint32_t>& Latencies() { return latencies_; }
  std::uint64_t Counted() const { return counted_; }
  int Stalled() const { return stalled_; }
  const std::string& Error() const { return error_; }

 private:
  bool Fail(std::string why) {
    error_ = std::move(why);
    shared_.failed.store(true, std::memory_order_relaxed);
    return false;
  }

  // Reads what is there and checks it; false when the connection broke or a byte was wrong.
  bool Receive(Connection& c, std::vector<unsigned char>& scratch) {
    for (;;) {
      const ssize_t got = read(c.fd, scratch.data(), scratch.size());
      if (got == 0) return Fail("the server closed a connection");
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) return true;
        return Fail(Errno("read"));
      }
      const unsigned char* p = scratch.data();
      std::size_t left = static_cast<std::size_t>(got);
      while (left > 0) {
        if (c.received >= c.sent) return Fail("the server sent bytes nobody asked for");
        const std::uint32_t want = static_cast<std::uint32_t>(spec_.size) - c.receivedBytes;
        const std::uint32_t take = static_cast<std::uint32_t>(std::min<std::size_t>(want, left));
        const unsigned char* expected =
            c.pattern.data() + c.received % kPatternShift + c.receivedBytes;
        if (std::memcmp(p, expected, take) != 0) return Fail("a wrong byte came back");
        p += take;
        left -= take;
        c.receivedBytes += take;
        if (c.receivedBytes == static_cast<std::uint32_t>(spec_.size)) {
          const std::int64_t now = NowNs();
          const std::int64_t began =
              c.startNs[static_cast<std::size_t>(c.received % spec_.depth)];
          if (now >= shared_.windowStart && now < shared_.windowEnd) {
            latencies_.push_back(
                static_cast<std::uint32_t>(std::min<std::int64_t>(now - began, UINT32_MAX)));
            ++counted_;
          }
          c.lastDoneNs = now;
          c.receivedBytes = 0;
          ++c.received;
        }
      }
      if (static_cast<std::size_t>(got) < scratch.size()) return true;
    }
  }

  // Writes until `depth` messages are in flight or the socket is full, and arms EPOLLOUT only
  // while a message is left half written.
  bool Pump(Connection& c) {
    const auto size = static_cast<std::uint32_t>(spec_.size);
    for (;;) {
      if (c.sentBytes == size || c.sent == 0) {  // the last message is out: start the next?
        if (c.sent - c.received >= static_cast<std::uint64_t>(spec_.depth)) break;
        c.startNs[static_cast<std::size_t>(c.sent % spec_.depth)] = NowNs();
        ++c.sent;
        c.sentBytes = 0;
      }
      const unsigned char* from = c.pattern.data() + (c.sent - 1) % kPatternShift + c.sentBytes;
      const ssize_t put = write(c.fd, from, size - c.sentBytes);
      if (put < 0) {
        if (errno == EAGAIN) break;
        if (errno == EINTR) continue;
        return Fail(Errno("write"));
      }
      c.sentBytes += static_cast<std::uint32_t>(put);
    }
    const bool wantsOut = c.sentBytes != size && c.sent != 0;
    if (wantsOut != c.wantsOut) {
      c.wantsOut = wantsOut;
      epoll_event event{EPOLLIN | (wantsOut ? EPOLLOUT : 0u), {.ptr = &c}};
      epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &event);
    }
    return true;
  }

  Shared& shared_;
  const LoadSpec& spec_;
  std::vector<Connection*> connections_;
  int epfd_ = -1;
  std::vector<std::uint32_t> latencies_;
  std::uint64_t counted_ = 0;
  int stalled_ = 0;
  std::string error_;
};

double PercentileUs(std::vector<std::uint32_t>& ns, double q) {
  if (ns.empty()) return 0;
  const auto at = static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1));
  std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(at), ns.end());
  return ns[at] / 1000.0;
}

}  // namespace

LoadResult RunLoad(const LoadSpec& spec) {
  LoadResult result;
  std::vector<Connection> connections(static_cast<std::size_t>(spec.connections));
  auto closeAll = [&] {
    for (Connection& c : connections)
      if (c.fd >= 0) close(c.fd);
  };
  const sockaddr_in server = Loopback(spec.port);
  for (std::size_t i = 0; i < connections.size(); ++i) {
    Connection& c = connections[i];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd < 0 || connect(c.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
      result.error = Errno("connect");
      closeAll();
      return result;
    }
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    SetNoDelay(c.fd);
    c.pattern.resize(static_cast<std::size_t>(spec.size) + kPatternShift);
    for (std::size_t b = 0; b < c.pattern.size(); ++b)
      c.pattern[b] = static_cast<unsigned char>(b * 7 + i * 13 + (b >> 8));
    c.startNs.resize(static_cast<std::size_t>(spec.depth));
  }

  Shared shared;
  shared.spec = &spec;
  const int threads = std::max(1, std::min(spec.threads, spec.connections));
  std::vector<std::vector<Connection*>> shares(static_cast<std::size_t>(threads));
  for (std::size_t i = 0; i < connections.size(); ++i)
    shares[i % shares.size()].push_back(&connections[i]);
  const std::int64_t start = NowNs();
  shared.windowStart = start + static_cast<std::int64_t>(spec.warmupSeconds * 1e9);
  shared.windowEnd = shared.windowStart + static_cast<std::int64_t>(spec.seconds * 1e9);
  std::vector<std::unique_ptr<Worker>> workers;
  for (auto& share : shares) workers.push_back(std::make_unique<Worker>(shared, std::move(share)));
  std::vector<std::thread> running;
  for (auto& w : workers) running.emplace_back([&w] { w->Run(); });
  for (auto& t : running) t.join();
  closeAll();

  std::vector<std::uint32_t> all;
  int stalled = 0;
  for (auto& w : workers) {
    if (!w->Error().empty() && result.error.empty()) result.error = w->Error();
    all.insert(all.end(), w->Latencies().begin(), w->Latencies().end());
    result.messages += w->Counted();
    stalled += w->Stalled();
  }
  if (result.error.empty() && stalled > 0)
    result.error = std::to_string(stalled) + " connection(s) stalled for over a second";
  result.ok = result.error.empty();
  result.messagesPerSecond = static_cast<double>(result.messages) / spec.seconds;
  result.p50Us = PercentileUs(all, 0.50);
  result.p99Us = PercentileUs(all, 0.99);
  return result;
}

}  // namespace echo_bench
