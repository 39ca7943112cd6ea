// Boost.Asio's two echo server forms (asio_echo.h) as echo_bench's servers: asio1 is the shared
// io_context, asioN one io_context per thread.
#if RY_HAVE_BOOST_ASIO
#include "bench/echo/asio_echo.h"
#include "bench/echo/echo_server.h"

namespace echo_bench {
namespace {

class AsioServer final : public EchoServer {
 public:
  AsioServer(const char* name, bool perThread) : name_(name), server_(perThread) {}
  const char* Name() const override { return name_; }
  std::uint16_t Port() const override { return server_.Port(); }
  bool Start(int threads, std::string& why) override { return server_.Start(threads, 0, why); }
  void Stop() override { server_.Stop(); }

 private:
  const char* name_;
  AsioEcho server_;
};

}  // namespace

std::unique_ptr<EchoServer> MakeAsioSharedServer() {
  return std::make_unique<AsioServer>("asio1", false);
}
std::unique_ptr<EchoServer> MakeAsioPerThreadServer() {
  return std::make_unique<AsioServer>("asioN", true);
}

}  // namespace echo_bench
#endif
