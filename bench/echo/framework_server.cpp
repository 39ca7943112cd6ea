// The framework's echo server: ryecho's own listener (apps/echo), a ryTCP whose children echo.
// The socket layer runs its own worker loops: as many as echo_bench set with
// rySocketController::SetWorkerLoops before the first socket (the table's thread count).
#include <netinet/in.h>

#include <chrono>
#include <thread>

#include "apps/echo/echo_server.h"
#include "bench/echo/echo_server.h"

namespace echo_bench {
namespace {

class FrameworkServer final : public EchoServer {
 public:
  const char* Name() const override { return "ry"; }
  std::uint16_t Port() const override { return port_; }

  bool Start(int, std::string& why) override {
    listener_ = new ryecho::EchoListener(0);
    if (listener_->handle == 0 || !listener_->Listen()) {
      why = "cannot listen";
      Stop();
      return false;
    }
    port_ = ntohs(listener_->localAddress.port);
    return true;
  }

  void Settle() override {
    // A connection of the last run may still be sending to its closed peer; it goes once its
    // sends have failed.
    for (int i = 0; i < 30000 && listener_ != nullptr && listener_->children.Size() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void Stop() override {
    if (listener_ == nullptr) return;
    listener_->sckClose();  // closes every connection too
    listener_->Release();
    listener_ = nullptr;
  }

  ~FrameworkServer() override { Stop(); }

 private:
  ryecho::EchoListener* listener_ = nullptr;
  std::uint16_t port_ = 0;
};

}  // namespace

std::unique_ptr<EchoServer> MakeFrameworkServer() { return std::make_unique<FrameworkServer>(); }

}  // namespace echo_bench
