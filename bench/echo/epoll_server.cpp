// The plain epoll echo server (epoll_echo.h) as echo_bench's server "epoll".
#include "bench/echo/echo_server.h"
#include "bench/echo/epoll_echo.h"

namespace echo_bench {
namespace {

class EpollServer final : public EchoServer {
 public:
  const char* Name() const override { return "epoll"; }
  std::uint16_t Port() const override { return server_.Port(); }
  bool Start(int threads, std::string& why) override { return server_.Start(threads, 0, why); }
  void Stop() override { server_.Stop(); }

 private:
  EpollEcho server_;
};

}  // namespace

std::unique_ptr<EchoServer> MakeEpollServer() { return std::make_unique<EpollServer>(); }

}  // namespace echo_bench
