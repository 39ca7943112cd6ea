// The load generator's completion-port engine: the same closed loops on the platform's port, one
// port per thread so that all completions of a connection come to the thread that owns it (no
// lock). A connection keeps one receive in flight all the time and one send while it has
// something to write.
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <cstring>

#include "bench/echo/load_job.h"
#include "bench/echo/sockets.h"
#include "pal/winsock.h"

namespace echo_bench {
namespace {

constexpr std::size_t kBuffer = 65536;

struct PortOp {
  pal::OVERLAPPED overlapped;  // first: its address is the operation's
  bool send;
  std::size_t index;
  pal::WSABUF wsabuf;
};

struct Connection {
  pal::SOCKET socket = 0;
  PortOp receive{}, send{};
  bool sending = false;
  std::vector<char> buffer = std::vector<char>(kBuffer);
};

class PortJob {
 public:
  explicit PortJob(LoadJob& job) : job_(job), connections_(job.streams.size()) {}

  ~PortJob() {
    for (Connection& c : connections_)
      if (c.socket != 0) pal::closesocket(c.socket);
    if (port_ != nullptr) {  // what closing aborted names our records: take it off first
      pal::DWORD bytes;
      pal::ULONG_PTR key;
      pal::LPOVERLAPPED done;
      while (pal::GetQueuedCompletionStatus(port_, &bytes, &key, &done, 0) || done != nullptr) {
      }
      pal::CloseHandle(port_);
    }
    if (started_) pal::WSACleanup();
  }

  void Run() {
    pal::WSADATA data;
    if (pal::WSAStartup(2, &data) != 0) return (void)job_.Fail("WSAStartup failed");
    started_ = true;
    port_ = pal::CreateIoCompletionPort(pal::INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (port_ == nullptr) return (void)job_.Fail("no completion port");
    const sockaddr_in server = Loopback(job_.spec->port);
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      Connection& c = connections_[i];
      c.socket = pal::socket(AF_INET, SOCK_STREAM, 0);
      if (c.socket == pal::INVALID_SOCKET) {
        c.socket = 0;
        return (void)job_.Fail("socket failed");
      }
      // A plain connect that waits (FIONBIO 0), then non-blocking for the overlapped calls.
      pal::u_long off = 0, on = 1;
      if (pal::ioctlsocket(c.socket, FIONBIO, &off) != 0 ||
          pal::connect(c.socket, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 ||
          pal::ioctlsocket(c.socket, FIONBIO, &on) != 0 ||
          pal::CreateIoCompletionPort(c.socket, port_, i, 0) == nullptr)
        return (void)job_.Fail("connect failed, error " + std::to_string(pal::WSAGetLastError()));
      SetNoDelay(static_cast<int>(c.socket));
      c.receive.index = c.send.index = i;
      c.send.send = true;
      if (!PostReceive(c) || !PostSend(i)) return;
    }
    while (!job_.Stopped()) {
      pal::DWORD bytes = 0;
      pal::ULONG_PTR key = 0;
      pal::LPOVERLAPPED done = nullptr;
      const bool ok = pal::GetQueuedCompletionStatus(port_, &bytes, &key, &done, 50);
      if (NowNs() >= job_.tally.windowEnd) break;
      if (done == nullptr) continue;
      auto* op = reinterpret_cast<PortOp*>(done);
      if (!ok) return (void)job_.Fail("an operation failed, error " +
                                       std::to_string(pal::GetLastError()));
      Connection& c = connections_[op->index];
      if (op->send) {
        c.sending = false;
        job_.streams[op->index].Wrote(bytes);
      } else {
        if (bytes == 0) return (void)job_.Fail("the server closed a connection");
        if (const char* wrong = job_.streams[op->index].Received(
                reinterpret_cast<unsigned char*>(c.buffer.data()), bytes, job_.tally))
          return (void)job_.Fail(wrong);
        if (!PostReceive(c)) return;
      }
      if (!PostSend(op->index)) return;
    }
    job_.CountStalled();
  }

 private:
  bool PostReceive(Connection& c) {
    std::memset(&c.receive.overlapped, 0, sizeof c.receive.overlapped);
    c.receive.wsabuf = {static_cast<pal::u_long>(kBuffer), c.buffer.data()};
    pal::DWORD bytes = 0, flags = 0;
    if (pal::WSARecv(c.socket, &c.receive.wsabuf, 1, &bytes, &flags, &c.receive.overlapped,
                     nullptr) == 0 ||
        pal::WSAGetLastError() == pal::WSA_IO_PENDING)
      return true;
    return job_.Fail("WSARecv failed, error " + std::to_string(pal::WSAGetLastError()));
  }

  // Starts the next send unless one is in flight or there is nothing to write yet.
  bool PostSend(std::size_t i) {
    Connection& c = connections_[i];
    const unsigned char* data;
    std::uint32_t length;
    if (c.sending || !job_.streams[i].NextWrite(data, length)) return true;
    std::memset(&c.send.overlapped, 0, sizeof c.send.overlapped);
    c.send.wsabuf = {length, reinterpret_cast<char*>(const_cast<unsigned char*>(data))};
    pal::DWORD bytes = 0;
    if (pal::WSASend(c.socket, &c.send.wsabuf, 1, &bytes, 0, &c.send.overlapped, nullptr) == 0 ||
        pal::WSAGetLastError() == pal::WSA_IO_PENDING) {
      c.sending = true;
      return true;
    }
    return job_.Fail("WSASend failed, error " + std::to_string(pal::WSAGetLastError()));
  }

  LoadJob& job_;
  std::vector<Connection> connections_;
  pal::HANDLE port_ = nullptr;
  bool started_ = false;
};

}  // namespace

void RunPortJob(LoadJob& job) { PortJob(job).Run(); }

}  // namespace echo_bench
