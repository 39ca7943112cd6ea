// The connection storm (see load_generator.h): every thread opens its share of the connections
// in one burst once all threads are ready, on plain non-blocking sockets and one epoll each.
#include <sys/epoll.h>

#include <algorithm>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "apps/echo/round_trips.h"
#include "bench/echo/load_generator.h"
#include "bench/echo/sockets.h"

namespace echo_bench {
namespace {

using ryecho::NowNs;

struct StormJob {
  const StormSpec* spec;
  std::vector<int> ids;  // this thread's connections
  std::vector<std::int64_t> firstEchoNs;
  int late = 0, failed = 0;
  bool wrongBytes = false;
  std::string error;
};

// The byte at `at` of connection `id`'s message.
unsigned char Pattern(int id, std::size_t at) {
  return static_cast<unsigned char>(at * 7 + static_cast<std::size_t>(id) * 13 + 1);
}

class StormThread {
 public:
  explicit StormThread(StormJob& job) : job_(job), conns_(job.ids.size()) {}

  ~StormThread() {
    const linger reset{1, 0};
    for (Conn& c : conns_) {
      if (c.fd < 0) continue;
      setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(c.fd);
    }
    if (epfd_ >= 0) close(epfd_);
  }

  void Run(std::barrier<>& start) {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    const std::size_t size = static_cast<std::size_t>(job_.spec->size);
    message_.resize(size);
    std::string noSocket;
    for (Conn& c : conns_) {
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c.fd < 0 && noSocket.empty()) noSocket = Errno("socket");
    }
    start.arrive_and_wait();
    if (epfd_ < 0) return Fail(conns_.size(), Errno("epoll_create1"));
    const sockaddr_in server = Loopback(job_.spec->port);
    std::size_t open = 0;
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      Conn& c = conns_[i];
      if (c.fd < 0) {
        Fail(1, noSocket);
        continue;
      }
      c.startNs = NowNs();
      if (connect(c.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
          errno != EINPROGRESS) {
        Drop(c, Errno("connect"));
        continue;
      }
      epoll_event event{EPOLLOUT, {.u64 = i}};
      epoll_ctl(epfd_, EPOLL_CTL_ADD, c.fd, &event);
      ++open;
    }
    const std::int64_t end = NowNs() + static_cast<std::int64_t>(job_.spec->seconds * 1e9);
    std::vector<unsigned char> scratch(65536);
    epoll_event events[256];
    std::size_t waiting = open;
    while (waiting > 0) {
      const std::int64_t left = end - NowNs();
      if (left <= 0) break;
      const int n = epoll_wait(epfd_, events, 256, static_cast<int>(std::min<std::int64_t>(left / 1000000 + 1, 100)));
      for (int e = 0; e < n; ++e) {
        const std::size_t i = events[e].data.u64;
        Conn& c = conns_[i];
        if (c.done) continue;
        if (c.sent) {
          Receive(c, i, scratch);
        } else {
          Send(c, i);
        }
        if (c.done) --waiting;
      }
    }
    job_.late += static_cast<int>(waiting);  // never answered in time
  }

 private:
  struct Conn {
    int fd = -1;
    std::int64_t startNs = 0;
    bool sent = false, done = false;
    std::size_t got = 0;
  };

  void Fail(std::size_t count, std::string why) {
    job_.failed += static_cast<int>(count);
    job_.late += static_cast<int>(count);
    if (job_.error.empty()) job_.error = std::move(why);
  }
  void Drop(Conn& c, std::string why) {
    Fail(1, std::move(why));
    c.done = true;
  }
  void Wrong(Conn& c, const char* why) {
    job_.wrongBytes = true;
    Drop(c, why);
  }

  // Connected (or failed to): sends the one message.
  void Send(Conn& c, std::size_t i) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      errno = error;
      return Drop(c, Errno("connect"));
    }
    SetNoDelay(c.fd);
    for (std::size_t b = 0; b < message_.size(); ++b) message_[b] = Pattern(job_.ids[i], b);
    // A fresh connection's send buffer takes a small message whole; one that does not is a
    // server that has stopped reading, which a storm does not measure.
    const ssize_t put = send(c.fd, message_.data(), message_.size(), MSG_NOSIGNAL);
    if (put != static_cast<ssize_t>(message_.size())) return Drop(c, Errno("send"));
    c.sent = true;
    epoll_event event{EPOLLIN, {.u64 = i}};
    epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &event);
  }

  // Reads what has come of the echo; done once it is whole (or the connection failed).
  void Receive(Conn& c, std::size_t i, std::vector<unsigned char>& scratch) {
    const std::size_t size = message_.size();
    for (;;) {
      const ssize_t got = read(c.fd, scratch.data(), scratch.size());
      if (got == 0) return Drop(c, "the server closed a connection before its echo");
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        return Drop(c, Errno("read"));
      }
      for (ssize_t b = 0; b < got; ++b, ++c.got) {
        if (c.got >= size) return Wrong(c, "the server sent bytes nobody asked for");
        if (scratch[static_cast<std::size_t>(b)] != Pattern(job_.ids[i], c.got))
          return Wrong(c, "a wrong byte came back");
      }
      if (c.got == size) {
        const std::int64_t took = NowNs() - c.startNs;
        job_.firstEchoNs.push_back(took);
        if (took > static_cast<std::int64_t>(job_.spec->lateMs * 1e6)) ++job_.late;
        c.done = true;
        epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
        return;
      }
    }
  }

  StormJob& job_;
  int epfd_ = -1;
  std::vector<Conn> conns_;
  std::vector<unsigned char> message_;
};

}  // namespace

StormResult RunStorm(const StormSpec& spec) {
  const int threads = std::max(1, std::min(spec.threads, spec.connections));
  std::vector<StormJob> jobs(static_cast<std::size_t>(threads));
  for (StormJob& job : jobs) job.spec = &spec;
  for (int i = 0; i < spec.connections; ++i) jobs[static_cast<std::size_t>(i % threads)].ids.push_back(i);
  std::barrier<> start(threads);
  std::vector<std::thread> running;
  for (StormJob& job : jobs) running.emplace_back([&job, &start] { StormThread(job).Run(start); });
  for (auto& t : running) t.join();

  StormResult result;
  result.connections = spec.connections;
  std::vector<std::int64_t> all;
  bool wrongBytes = false;
  for (StormJob& job : jobs) {
    wrongBytes = wrongBytes || job.wrongBytes;
    all.insert(all.end(), job.firstEchoNs.begin(), job.firstEchoNs.end());
    result.late += job.late;
    result.failed += job.failed;
    if (result.error.empty()) result.error = job.error;
  }
  result.answered = static_cast<int>(all.size());
  std::sort(all.begin(), all.end());
  auto at = [&all](double q) {
    return all.empty() ? 0.0 : all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))] / 1e6;
  };
  result.p50Ms = at(0.50);
  result.p99Ms = at(0.99);
  result.maxMs = all.empty() ? 0.0 : all.back() / 1e6;
  // A storm the server answers late, or with connections it refused or reset, is a result (the
  // counts say so); one it answers with wrong bytes is not.
  result.ok = !wrongBytes;
  return result;
}

}  // namespace echo_bench
