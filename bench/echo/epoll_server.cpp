// The raw epoll echo server: N threads, each with its own epoll instance. The listening socket is
// in every instance with EPOLLEXCLUSIVE, so a new connection wakes one thread; that thread
// accepts everything pending and deals the connections out round-robin to the threads' epolls,
// where they stay. A connection reads up to 16 KB and writes it back at once; when the socket
// takes only part, it stops reading and waits for EPOLLOUT until the rest is gone.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "bench/echo/echo_server.h"
#include "bench/echo/sockets.h"

namespace echo_bench {
namespace {

constexpr std::size_t kBuffer = 16384;

struct Connection {
  int fd;
  std::size_t pendingOffset = 0;  // unsent echo: buffer[pendingOffset, pendingEnd)
  std::size_t pendingEnd = 0;
  char buffer[kBuffer];
};

class EpollServer final : public EchoServer {
 public:
  const char* Name() const override { return "epoll"; }
  std::uint16_t Port() const override { return port_; }

  bool Start(int threads, std::string& why) override {
    listenFd_ = ListenLoopback(port_, why);
    if (listenFd_ < 0) return false;
    loops_ = std::vector<Loop>(static_cast<std::size_t>(threads));
    for (Loop& loop : loops_) {
      loop.epfd = epoll_create1(EPOLL_CLOEXEC);
      loop.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      epoll_event listenEvent{EPOLLIN | EPOLLEXCLUSIVE, {.ptr = &listenFd_}};
      epoll_event wakeEvent{EPOLLIN, {.ptr = &loop.wake}};
      if (loop.epfd < 0 || loop.wake < 0 ||
          epoll_ctl(loop.epfd, EPOLL_CTL_ADD, listenFd_, &listenEvent) != 0 ||
          epoll_ctl(loop.epfd, EPOLL_CTL_ADD, loop.wake, &wakeEvent) != 0) {
        why = Errno("epoll set-up");
        Stop();
        return false;
      }
    }
    for (Loop& loop : loops_) loop.thread = std::thread([this, &loop] { Run(loop); });
    return true;
  }

  void Stop() override {
    for (Loop& loop : loops_) {
      const std::uint64_t one = 1;
      if (loop.wake >= 0 && write(loop.wake, &one, sizeof one) < 0) {
      }
    }
    for (Loop& loop : loops_) {
      if (loop.thread.joinable()) loop.thread.join();
      for (Connection* c : loop.connections) {
        close(c->fd);
        delete c;
      }
      loop.connections.clear();
      if (loop.epfd >= 0) close(loop.epfd);
      if (loop.wake >= 0) close(loop.wake);
    }
    loops_.clear();
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
  }

  ~EpollServer() override { Stop(); }

 private:
  struct Loop {
    int epfd = -1;
    int wake = -1;
    std::thread thread;
    std::mutex lock;  // guards connections: the accepting thread adds, the owner removes
    std::unordered_set<Connection*> connections;
  };

  void Run(Loop& loop) {
    epoll_event events[256];
    for (;;) {
      const int n = epoll_wait(loop.epfd, events, 256, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      for (int i = 0; i < n; ++i) {
        void* what = events[i].data.ptr;
        if (what == &loop.wake) return;
        if (what == &listenFd_) {
          AcceptAll();
          continue;
        }
        auto* c = static_cast<Connection*>(what);
        if (!Serve(loop, *c, events[i].events)) Drop(loop, c);
      }
    }
  }

  void AcceptAll() {
    for (;;) {
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN: nothing left (another thread may have taken it)
      SetNoDelay(fd);
      auto* c = new Connection;
      c->fd = fd;
      Loop& target = loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
      {
        std::lock_guard<std::mutex> hold(target.lock);
        target.connections.insert(c);
      }
      epoll_event event{EPOLLIN | EPOLLRDHUP, {.ptr = c}};
      epoll_ctl(target.epfd, EPOLL_CTL_ADD, fd, &event);
    }
  }

  // False when the connection is finished (peer closed or an error).
  bool Serve(Loop& loop, Connection& c, std::uint32_t events) {
    if (c.pendingEnd != 0) {  // waiting for room to finish the last echo
      if (!Flush(c)) return false;
      if (c.pendingEnd != 0) return true;
      epoll_event event{EPOLLIN | EPOLLRDHUP, {.ptr = &c}};
      epoll_ctl(loop.epfd, EPOLL_CTL_MOD, c.fd, &event);
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return true;
    const ssize_t got = read(c.fd, c.buffer, kBuffer);
    if (got == 0) return false;
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    c.pendingOffset = 0;
    c.pendingEnd = static_cast<std::size_t>(got);
    if (!Flush(c)) return false;
    if (c.pendingEnd != 0) {
      epoll_event event{EPOLLOUT, {.ptr = &c}};
      epoll_ctl(loop.epfd, EPOLL_CTL_MOD, c.fd, &event);
    }
    return true;
  }

  // Writes what is pending; false on a broken connection.
  static bool Flush(Connection& c) {
    while (c.pendingOffset < c.pendingEnd) {
      // MSG_NOSIGNAL: a client that has gone fails the send (EPIPE) instead of killing the
      // whole benchmark with SIGPIPE.
      const ssize_t put =
          send(c.fd, c.buffer + c.pendingOffset, c.pendingEnd - c.pendingOffset, MSG_NOSIGNAL);
      if (put < 0) return errno == EAGAIN || errno == EINTR;
      c.pendingOffset += static_cast<std::size_t>(put);
    }
    c.pendingOffset = c.pendingEnd = 0;
    return true;
  }

  void Drop(Loop& loop, Connection* c) {
    {
      std::lock_guard<std::mutex> hold(loop.lock);
      loop.connections.erase(c);
    }
    close(c->fd);  // also takes it out of the epoll
    delete c;
  }

  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<Loop> loops_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace

std::unique_ptr<EchoServer> MakeEpollServer() { return std::make_unique<EpollServer>(); }

}  // namespace echo_bench
