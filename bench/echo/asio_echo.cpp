// The Boost.Asio echo servers (see asio_echo.h).
#include "bench/echo/asio_echo.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <thread>
#include <vector>

namespace echo_bench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Only its pending handler owns a running session, through a shared_ptr. When an error or end of
// file starts no new operation, the last reference goes and the socket closes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : socket_(std::move(socket)) {}
  void Read() {
    socket_.async_read_some(asio::buffer(buffer_),
                            [self = shared_from_this()](boost::system::error_code error,
                                                        std::size_t n) {
                              if (!error) self->Write(n);
                            });
  }

 private:
  void Write(std::size_t n) {
    // async_write sends all n bytes before its handler runs, and only then does the next read
    // start. With one operation at a time, one buffer is enough and no strand is needed, even when
    // many threads run the context.
    asio::async_write(socket_, asio::buffer(buffer_.data(), n),
                      [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                        if (!error) self->Read();
                      });
  }
  tcp::socket socket_;
  std::array<char, 16384> buffer_;
};

}  // namespace

struct AsioEcho::Impl {
  bool perThread;
  std::uint16_t port = 0;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::size_t next = 0;  // touched only by the accept handler, which runs one at a time

  void Accept() {
    // With three contexts, connections go to 0, 1, 2, then 0 again. The new socket belongs to the
    // target, while the accept handler runs on the acceptor's context.
    asio::io_context& target = *contexts[next++ % contexts.size()];
    acceptor->async_accept(target, [this](boost::system::error_code error, tcp::socket socket) {
      if (error) return;
      socket.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(socket))->Read();
      Accept();
    });
  }
};

AsioEcho::AsioEcho(bool perThread) : impl_(std::make_unique<Impl>()) {
  impl_->perThread = perThread;
}

AsioEcho::~AsioEcho() { Stop(); }

std::uint16_t AsioEcho::Port() const { return impl_->port; }

bool AsioEcho::Start(int threads, std::uint16_t port, std::string& why) {
  Impl& s = *impl_;
  const int contexts = s.perThread ? threads : 1;
  for (int i = 0; i < contexts; ++i) {
    s.contexts.push_back(std::make_unique<asio::io_context>(s.perThread ? 1 : threads));
    // Without a guard, run() would return at once on a context that has no connection yet, and its
    // thread would end.
    s.guards.emplace_back(s.contexts.back()->get_executor());
  }
  try {
    s.acceptor = std::make_unique<tcp::acceptor>(
        *s.contexts[0], tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // Port 0 lets the system choose, so the real port is read back.
    s.port = s.acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    why = e.what();
    Stop();
    return false;
  }
  s.Accept();
  for (int i = 0; i < threads; ++i) {
    asio::io_context& context = *s.contexts[static_cast<std::size_t>(i % contexts)];
    s.threads.emplace_back([&context] { context.run(); });
  }
  return true;
}

// Stopping makes run() return in spite of the guards, and the join must come before anything a
// handler could use is destroyed. The acceptor and guards refer to contexts, so they go first. A
// second call finds nothing left to do.
void AsioEcho::Stop() {
  Impl& s = *impl_;
  for (auto& context : s.contexts) context->stop();
  for (auto& thread : s.threads) thread.join();
  s.threads.clear();
  s.acceptor.reset();
  s.guards.clear();
  s.contexts.clear();  // destroys the pending handlers and with them the sessions
}

}  // namespace echo_bench
