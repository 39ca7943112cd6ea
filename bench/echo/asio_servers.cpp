// The Boost.Asio echo servers, in Asio's two usual forms:
//   asio1  one io_context run by N threads (every handler may run on any thread);
//   asioN  one io_context per thread, N threads, each running its own; the acceptor lives on
//          the first and deals new connections out to the contexts round-robin (the form that
//          scales best on Linux, since each context has its own epoll and its own queue).
// A session reads what is there (up to 16 KB) and writes it all back before reading again.
#if RY_HAVE_BOOST_ASIO
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <memory>
#include <thread>

#include "bench/echo/echo_server.h"

namespace echo_bench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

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
    asio::async_write(socket_, asio::buffer(buffer_.data(), n),
                      [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                        if (!error) self->Read();
                      });
  }
  tcp::socket socket_;
  std::array<char, 16384> buffer_;
};

class AsioServer : public EchoServer {
 public:
  // contexts: 1 for the shared form, N for the per-thread form.
  AsioServer(const char* name, bool perThread) : name_(name), perThread_(perThread) {}
  const char* Name() const override { return name_; }
  std::uint16_t Port() const override { return port_; }

  bool Start(int threads, std::string& why) override {
    const int contexts = perThread_ ? threads : 1;
    for (int i = 0; i < contexts; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(perThread_ ? 1 : threads));
      guards_.emplace_back(contexts_.back()->get_executor());
    }
    try {
      acceptor_ = std::make_unique<tcp::acceptor>(
          *contexts_[0], tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      port_ = acceptor_->local_endpoint().port();
    } catch (const std::exception& e) {
      why = e.what();
      return false;
    }
    Accept();
    for (int i = 0; i < threads; ++i) {
      asio::io_context& context = *contexts_[static_cast<std::size_t>(i % contexts)];
      threads_.emplace_back([&context] { context.run(); });
    }
    return true;
  }

  void Stop() override {
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    acceptor_.reset();
    guards_.clear();
    contexts_.clear();  // destroys the pending handlers and with them the sessions
  }

  ~AsioServer() override { Stop(); }

 private:
  void Accept() {
    asio::io_context& target = *contexts_[next_++ % contexts_.size()];
    acceptor_->async_accept(target, [this](boost::system::error_code error, tcp::socket socket) {
      if (error) return;
      socket.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(socket))->Read();
      Accept();
    });
  }

  const char* name_;
  bool perThread_;
  std::uint16_t port_ = 0;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;  // touched only by the accept handler, which runs one at a time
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
