// The echo server written directly on the platform's completion port: what a server on the port
// costs without the socket layer above it.
//
// N threads wait on one port. The listener keeps several AcceptEx in flight, each asking for no
// first data so that a connection is taken at once. A connection has exactly one operation in
// flight at a time, like the Asio session: a receive, then sends of what came, then the next
// receive. Two forms:
//   port     receives of up to 16 KB, sent back in one send (what the peers do);
//   port1k4  receives of up to 1401 bytes and sends of at most 1400, one at a time: the socket
//            layer's own limits, without the layer, so the table shows what the limits cost
//            apart from what the layer costs. A receive of 0 bytes (the peer closed) or any failed completion closes
// it; since nothing else of it is in flight then, it is freed on the spot.
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "bench/echo/echo_server.h"
#include "pal/winsock.h"

namespace echo_bench {
namespace {

constexpr std::size_t kBuffer = 16384;
constexpr int kAccepts = 16;
constexpr pal::DWORD kAddressRoom = sizeof(sockaddr_in) + 16;
constexpr pal::ULONG_PTR kStopKey = ~pal::ULONG_PTR{0};

enum class Kind { Accept, Receive, Send };

struct Connection;

// The OVERLAPPED comes first, so the address the port hands back is the operation's.
struct Operation {
  pal::OVERLAPPED overlapped;
  Kind kind;
  Connection* connection;  // null for an accept
  pal::SOCKET acceptSocket;
  char addresses[2 * kAddressRoom];
};

struct Connection {
  pal::SOCKET socket;
  Operation op;
  pal::WSABUF wsabuf;
  pal::DWORD sent = 0, received = 0;  // of the echo under way
  char buffer[kBuffer];
};

class PortServer final : public EchoServer {
 public:
  PortServer(const char* name, pal::DWORD receiveBytes, pal::DWORD sendBytes)
      : name_(name), receiveBytes_(receiveBytes), sendBytes_(sendBytes) {}
  const char* Name() const override { return name_; }
  std::uint16_t Port() const override { return port_; }

  bool Start(int threads, std::string& why) override {
    pal::WSADATA data;
    if (pal::WSAStartup(2, &data) != 0) {
      why = "WSAStartup failed";
      return false;
    }
    started_ = true;
    completionPort_ = pal::CreateIoCompletionPort(pal::INVALID_HANDLE_VALUE, nullptr, 0, 0);
    listener_ = pal::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof a;
    if (completionPort_ == nullptr || listener_ == pal::INVALID_SOCKET ||
        pal::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        pal::listen(listener_, pal::WSA_SOMAXCONN) != 0 ||
        pal::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
        pal::CreateIoCompletionPort(listener_, completionPort_, 0, 0) == nullptr) {
      why = "cannot listen, error " + std::to_string(pal::WSAGetLastError());
      Stop();
      return false;
    }
    port_ = ntohs(a.sin_port);
    for (Operation& accept : accepts_) {
      if (!PostAccept(accept)) {
        why = "AcceptEx failed, error " + std::to_string(pal::WSAGetLastError());
        Stop();
        return false;
      }
    }
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
    return true;
  }

  void Stop() override {
    for (std::size_t i = 0; i < threads_.size(); ++i)
      pal::PostQueuedCompletionStatus(completionPort_, 0, kStopKey, nullptr);
    for (auto& t : threads_) t.join();
    threads_.clear();
    // Closing aborts what is parked; those completions name our records, so they are taken off
    // the port before the records go.
    if (listener_ != pal::INVALID_SOCKET) pal::closesocket(listener_);
    listener_ = pal::INVALID_SOCKET;
    for (Operation& accept : accepts_) {
      if (accept.acceptSocket != 0) pal::closesocket(accept.acceptSocket);
      accept.acceptSocket = 0;
    }
    for (Connection* c : connections_) pal::closesocket(c->socket);
    if (completionPort_ != nullptr) {
      pal::DWORD bytes;
      pal::ULONG_PTR key;
      pal::LPOVERLAPPED done;
      while (pal::GetQueuedCompletionStatus(completionPort_, &bytes, &key, &done, 0) ||
             done != nullptr) {
      }
      pal::CloseHandle(completionPort_);
      completionPort_ = nullptr;
    }
    for (Connection* c : connections_) delete c;
    connections_.clear();
    if (started_) pal::WSACleanup();
    started_ = false;
  }

  ~PortServer() override { Stop(); }

 private:
  bool PostAccept(Operation& op) {
    std::memset(&op.overlapped, 0, sizeof op.overlapped);
    op.kind = Kind::Accept;
    op.connection = nullptr;
    op.acceptSocket = pal::socket(AF_INET, SOCK_STREAM, 0);
    if (op.acceptSocket == pal::INVALID_SOCKET) {
      op.acceptSocket = 0;
      return false;
    }
    // Tied now, once: the connection it becomes does its receives and sends through this port.
    if (pal::CreateIoCompletionPort(op.acceptSocket, completionPort_, 0, 0) == nullptr) {
      pal::closesocket(op.acceptSocket);
      op.acceptSocket = 0;
      return false;
    }
    pal::DWORD bytes = 0;
    if (pal::AcceptEx(listener_, op.acceptSocket, op.addresses, 0, kAddressRoom, kAddressRoom,
                      &bytes, &op.overlapped) ||
        pal::WSAGetLastError() == pal::WSA_IO_PENDING)
      return true;
    pal::closesocket(op.acceptSocket);
    op.acceptSocket = 0;
    return false;
  }

  void Run() {
    for (;;) {
      pal::DWORD bytes = 0;
      pal::ULONG_PTR key = 0;
      pal::LPOVERLAPPED done = nullptr;
      const bool ok =
          pal::GetQueuedCompletionStatus(completionPort_, &bytes, &key, &done, pal::INFINITE);
      if (done == nullptr) {
        if (ok && key == kStopKey) return;
        continue;
      }
      auto* op = reinterpret_cast<Operation*>(done);
      switch (op->kind) {
        case Kind::Accept:
          Accepted(*op, ok);
          break;
        case Kind::Receive:
          op->connection->received = bytes;
          op->connection->sent = 0;
          if (!ok || bytes == 0 || !Send(*op->connection)) Drop(op->connection);
          break;
        case Kind::Send: {
          Connection& c = *op->connection;
          c.sent += bytes;
          if (!ok || !(c.sent < c.received ? Send(c) : Receive(c))) Drop(&c);
          break;
        }
      }
    }
  }

  void Accepted(Operation& op, bool ok) {
    const pal::SOCKET s = op.acceptSocket;
    op.acceptSocket = 0;
    if (ok) {
      auto* c = new Connection;
      c->socket = s;
      const int one = 1;
      ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      {
        std::lock_guard<std::mutex> hold(lock_);
        connections_.insert(c);
      }
      if (!Receive(*c)) Drop(c);  // tied to the port before its AcceptEx
    } else if (s != 0) {
      pal::closesocket(s);
    }
    if (listener_ != pal::INVALID_SOCKET) PostAccept(op);
  }

  bool Receive(Connection& c) {
    std::memset(&c.op.overlapped, 0, sizeof c.op.overlapped);
    c.op.kind = Kind::Receive;
    c.op.connection = &c;
    c.wsabuf = {receiveBytes_, c.buffer};
    pal::DWORD bytes = 0, flags = 0;
    return pal::WSARecv(c.socket, &c.wsabuf, 1, &bytes, &flags, &c.op.overlapped, nullptr) == 0 ||
           pal::WSAGetLastError() == pal::WSA_IO_PENDING;
  }

  // Sends the next piece of what the last receive brought.
  bool Send(Connection& c) {
    std::memset(&c.op.overlapped, 0, sizeof c.op.overlapped);
    c.op.kind = Kind::Send;
    c.op.connection = &c;
    c.wsabuf = {std::min(c.received - c.sent, sendBytes_), c.buffer + c.sent};
    pal::DWORD bytes = 0;
    return pal::WSASend(c.socket, &c.wsabuf, 1, &bytes, 0, &c.op.overlapped, nullptr) == 0 ||
           pal::WSAGetLastError() == pal::WSA_IO_PENDING;
  }

  void Drop(Connection* c) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      connections_.erase(c);
    }
    pal::closesocket(c->socket);
    delete c;
  }

  const char* name_;
  const pal::DWORD receiveBytes_, sendBytes_;
  bool started_ = false;
  pal::HANDLE completionPort_ = nullptr;
  pal::SOCKET listener_ = pal::INVALID_SOCKET;
  std::uint16_t port_ = 0;
  Operation accepts_[kAccepts] = {};
  std::vector<std::thread> threads_;
  std::mutex lock_;  // guards connections_
  std::unordered_set<Connection*> connections_;
};

}  // namespace

std::unique_ptr<EchoServer> MakePortServer() {
  return std::make_unique<PortServer>("port", kBuffer, kBuffer);
}
std::unique_ptr<EchoServer> MakePortLayerLimitsServer() {
  return std::make_unique<PortServer>("port1k4", 1401, 1400);
}

}  // namespace echo_bench
