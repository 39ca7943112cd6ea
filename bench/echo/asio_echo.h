// Boost.Asio echo servers in Asio's two usual forms, shared by echo_bench (in its own process)
// and asio_echo_server (a process of its own):
//   shared      one io_context run by N threads (every handler may run on any thread);
//   per-thread  one io_context per thread, N threads, each running its own; the acceptor lives on
//               the first and deals new connections out to the contexts round-robin (the form
//               that scales best on Linux, since each context has its own epoll and its own queue).
// A session reads what is there (up to 16 KB) and writes it all back before reading again.
// This header needs no Boost: only asio_echo.cpp is compiled against it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace echo_bench {

class AsioEcho {
 public:
  explicit AsioEcho(bool perThread);
  ~AsioEcho();  // stops
  AsioEcho(const AsioEcho&) = delete;
  AsioEcho& operator=(const AsioEcho&) = delete;

  // Listens on 127.0.0.1:port (0: any free port) and starts `threads` threads serving it; false
  // (with why) when it cannot listen.
  bool Start(int threads, std::uint16_t port, std::string& why);
  // The port it listens on, once started.
  std::uint16_t Port() const;
  // Closes the listener and every connection and joins the threads; nothing when not started.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace echo_bench
