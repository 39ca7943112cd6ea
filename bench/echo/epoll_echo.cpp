// The plain epoll echo server (see epoll_echo.h).
#include "bench/echo/epoll_echo.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "bench/echo/sockets.h"

namespace echo_bench {

struct EpollEcho::Connection {
  explicit Connection(int socket) : fd(socket) {}
  ~Connection() { close(fd); }  // also takes it out of its epoll
  int fd;
  std::vector<char> unsent;  // the part of the last echo the socket did not take yet

  // Writes data (or, with none, what is unsent); false on a broken connection. What the socket
  // does not take now stays in `unsent`.
  bool Flush(const char* data = nullptr, std::size_t length = 0) {
    if (data == nullptr) {
      data = unsent.data();
      length = unsent.size();
    }
    std::size_t done = 0;
    while (done < length) {
      // MSG_NOSIGNAL: a client that has gone fails the send (EPIPE) instead of killing the
      // whole process with SIGPIPE.
      const ssize_t put = send(fd, data + done, length - done, MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return false;
        break;
      }
      done += static_cast<std::size_t>(put);
    }
    if (data == unsent.data()) {
      unsent.erase(unsent.begin(), unsent.begin() + static_cast<std::ptrdiff_t>(done));
    } else {
      unsent.assign(data + done, data + length);
    }
    return true;
  }
};

bool EpollEcho::Start(int threads, std::uint16_t port, std::string& why) {
  port_ = port;
  listenFd_ = ListenLoopback(port_, why);
  if (listenFd_ < 0) return false;
  loops_ = std::vector<Loop>(static_cast<std::size_t>(threads < 1 ? 1 : threads));
  for (Loop& loop : loops_) {
    loop.buffer.resize(receiveSize_);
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

void EpollEcho::Stop() {
  for (Loop& loop : loops_) {
    const std::uint64_t one = 1;
    if (loop.wake >= 0 && write(loop.wake, &one, sizeof one) < 0) {
    }
  }
  for (Loop& loop : loops_) {
    if (loop.thread.joinable()) loop.thread.join();
    for (Connection* c : loop.connections) delete c;
    loop.connections.clear();
    if (loop.epfd >= 0) close(loop.epfd);
    if (loop.wake >= 0) close(loop.wake);
  }
  loops_.clear();
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
}

void EpollEcho::Run(Loop& loop) {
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

void EpollEcho::AcceptAll() {
  for (;;) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // A client that reset before it was taken: the next one may be there.
      if (errno == ECONNABORTED || errno == EINTR) continue;
      return;  // EAGAIN: nothing left (another thread may have taken it); EMFILE: no room
    }
    SetNoDelay(fd);
    auto* c = new Connection(fd);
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
bool EpollEcho::Serve(Loop& loop, Connection& c, std::uint32_t events) {
  if (!c.unsent.empty()) {  // waiting for room to finish the last echo
    if (!c.Flush()) return false;
    if (!c.unsent.empty()) return true;
    epoll_event event{EPOLLIN | EPOLLRDHUP, {.ptr = &c}};
    epoll_ctl(loop.epfd, EPOLL_CTL_MOD, c.fd, &event);
  }
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return true;
  const ssize_t got = read(c.fd, loop.buffer.data(), receiveSize_);
  if (got == 0) return false;
  if (got < 0) return errno == EAGAIN || errno == EINTR;
  if (!c.Flush(loop.buffer.data(), static_cast<std::size_t>(got))) return false;
  if (!c.unsent.empty()) {
    epoll_event event{EPOLLOUT, {.ptr = &c}};
    epoll_ctl(loop.epfd, EPOLL_CTL_MOD, c.fd, &event);
  }
  return true;
}

void EpollEcho::Drop(Loop& loop, Connection* c) {
  {
    std::lock_guard<std::mutex> hold(loop.lock);
    loop.connections.erase(c);
  }
  delete c;
}

}  // namespace echo_bench
