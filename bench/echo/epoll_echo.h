// The plain epoll echo server, shared by echo_bench (in its own process) and epoll_echo_server
// (a process of its own): N threads, each with its own epoll instance. The listening socket is in
// every instance with EPOLLEXCLUSIVE, so a new connection wakes one thread; that thread accepts
// everything pending and deals the connections out round-robin to the threads' epolls, where
// they stay. A connection reads up to the receive size (16 KB by default, what the framework's
// stream receive takes) into its thread's buffer and writes it back at once; when the socket
// takes only part, the rest is kept with the connection, which stops reading and waits for
// EPOLLOUT until it is gone. So an idle connection holds no buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace echo_bench {

class EpollEcho {
 public:
  static constexpr std::size_t kDefaultReceive = 16384;

  explicit EpollEcho(std::size_t receiveSize = kDefaultReceive) : receiveSize_(receiveSize) {}
  ~EpollEcho() { Stop(); }
  EpollEcho(const EpollEcho&) = delete;
  EpollEcho& operator=(const EpollEcho&) = delete;

  // Listens on 127.0.0.1:port (0: any free port) and starts `threads` threads serving it; false
  // (with why) when it cannot listen.
  bool Start(int threads, std::uint16_t port, std::string& why);
  // The port it listens on, once started.
  std::uint16_t Port() const { return port_; }
  // Closes the listener and every connection and joins the threads; nothing when not started.
  void Stop();

 private:
  struct Connection;
  struct Loop {
    std::vector<char> buffer;  // what one read takes
    int epfd = -1;
    int wake = -1;
    std::thread thread;
    std::mutex lock;  // guards connections: the accepting thread adds, the owner removes
    std::unordered_set<Connection*> connections;
  };

  void Run(Loop& loop);
  void AcceptAll();
  bool Serve(Loop& loop, Connection& c, std::uint32_t events);
  void Drop(Loop& loop, Connection* c);

  const std::size_t receiveSize_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<Loop> loops_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace echo_bench
