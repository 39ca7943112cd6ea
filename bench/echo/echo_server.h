// One echo server under test. Each runs in this process on its own threads, listens on a free
// port of 127.0.0.1 and sends back every byte it receives on every connection until Stop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace echo_bench {

class EchoServer {
 public:
  virtual ~EchoServer() = default;
  // Short name, used in the table and the ratio columns.
  virtual const char* Name() const = 0;
  // Starts `threads` threads serving connections; false (with why) when it cannot listen.
  virtual bool Start(int threads, std::string& why) = 0;
  // The port it listens on, once started.
  virtual std::uint16_t Port() const = 0;
  // Closes the listener and every connection and joins its threads.
  virtual void Stop() = 0;
  // Waits (bounded) until the connections of the last run have gone, so that one cell's
  // leftovers do not slow down the next. Nothing for servers that drop a connection at once.
  virtual void Settle() {}
};

// One factory per server, each defined in the file that holds that server.
std::unique_ptr<EchoServer> MakeEpollServer();
std::unique_ptr<EchoServer> MakePortServer();
std::unique_ptr<EchoServer> MakePortLayerLimitsServer();
std::unique_ptr<EchoServer> MakeFrameworkServer();
#if RY_HAVE_BOOST_ASIO
std::unique_ptr<EchoServer> MakeAsioSharedServer();
std::unique_ptr<EchoServer> MakeAsioPerThreadServer();
#endif

}  // namespace echo_bench
