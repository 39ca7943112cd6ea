// The load generator's epoll engine: plain non-blocking sockets, one epoll per thread, level
// triggered; EPOLLOUT is armed only while a message is left half written. The messages a
// connection may start at once (depth of them at first, then as many as have come back) go out
// in one sendmsg.
#include <sys/epoll.h>

#include "bench/echo/load_job.h"
#include "bench/echo/sockets.h"

namespace echo_bench {
namespace {

// Runs one LoadJob on the calling thread. Index i means the same connection in job_.streams, fds_,
// out_ and the epoll event's u64, so an event leads straight to its stream.
class EpollJob {
 public:
  static constexpr int kMaxPieces = 64;

  // The -1 entries mark sockets not opened yet, so the destructor can clean up after a Run that
  // ended halfway through connecting.
  explicit EpollJob(LoadJob& job) : job_(job), fds_(job.streams.size(), -1), out_(fds_.size()) {}

  ~EpollJob() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
    if (epfd_ >= 0) close(epfd_);
  }

  void Run() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) return (void)job_.Fail(Errno("epoll_create1"));
    const sockaddr_in server = Loopback(job_.spec->port);
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      // Left blocking until connect returns, so that no connection is still in progress when the
      // first messages go out.
      fds_[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fds_[i] < 0 ||
          connect(fds_[i], reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
        return (void)job_.Fail(Errno("connect"));
      fcntl(fds_[i], F_SETFL, fcntl(fds_[i], F_GETFL) | O_NONBLOCK);
      SetNoDelay(fds_[i]);
      epoll_event event{EPOLLIN, {.u64 = i}};
      epoll_ctl(epfd_, EPOLL_CTL_ADD, fds_[i], &event);
    }
    for (std::size_t i = 0; i < fds_.size(); ++i)
      if (!Pump(i)) return;
    std::vector<unsigned char> scratch(65536);
    epoll_event events[256];
    while (!job_.Stopped()) {
      // The 50 ms timeout lets the loop notice a stop or the end of the window even when no reply
      // arrives.
      const int n = epoll_wait(epfd_, events, 256, 50);
      if (NowNs() >= job_.tally.windowEnd) break;
      for (int e = 0; e < n; ++e) {
        const std::size_t i = events[e].data.u64;
        if ((events[e].events & EPOLLIN) && !Receive(i, scratch)) return;
        // Needed after either event: replies may allow new messages, and EPOLLOUT means there is
        // room for the rest of an old one.
        if (!Pump(i)) return;
      }
    }
    job_.CountStalled();
  }

 private:
  bool Receive(std::size_t i, std::vector<unsigned char>& scratch) {
    for (;;) {
      const ssize_t got = read(fds_[i], scratch.data(), scratch.size());
      if (got == 0) return job_.Fail("the server closed a connection");
      // EAGAIN and EINTR end the turn without failing the job; level triggering reports unread
      // bytes again.
      if (got < 0) return errno == EAGAIN || errno == EINTR || job_.Fail(Errno("read"));
      if (const char* wrong = job_.streams[i].Received(scratch.data(),
                                                       static_cast<std::size_t>(got), job_.tally))
        return job_.Fail(wrong);
      // A short read means the socket was drained just now: 16384 bytes into the 65536-byte
      // scratch take one read, without a second that would only give EAGAIN.
      if (static_cast<std::size_t>(got) < scratch.size()) return true;
    }
  }

  bool Pump(std::size_t i) {
    Stream& s = job_.streams[i];
    iovec pieces[kMaxPieces];
    while (const int count = s.Pending(pieces, kMaxPieces)) {
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t put = sendmsg(fds_[i], &message, MSG_NOSIGNAL);  // EPIPE, never SIGPIPE
      if (put < 0) {
        if (errno == EAGAIN) break;
        if (errno == EINTR) continue;
        return job_.Fail(Errno("write"));
      }
      s.Wrote(static_cast<std::uint64_t>(put));
    }
    // Calls epoll_ctl only when the state changes, which spares a system call on most pumps.
    if (s.Unfinished() != out_[i]) {
      out_[i] = s.Unfinished();
      // EPOLL_CTL_MOD replaces the whole mask, so EPOLLIN has to be given again.
      epoll_event event{EPOLLIN | (out_[i] ? EPOLLOUT : 0u), {.u64 = i}};
      epoll_ctl(epfd_, EPOLL_CTL_MOD, fds_[i], &event);
    }
    return true;
  }

  LoadJob& job_;
  int epfd_ = -1;
  // Must stay declared before out_, whose initializer takes its size.
  std::vector<int> fds_;
  std::vector<bool> out_;  // EPOLLOUT armed
};

}  // namespace

void RunEpollJob(LoadJob& job) { EpollJob(job).Run(); }

}  // namespace echo_bench
