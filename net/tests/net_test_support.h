// Test support for the socket layer: bounded waits on real conditions, the other side of a
// connection as plain POSIX sockets on 127.0.0.1, descriptor counts, and a socket class that
// records what the layer tells it.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/controller.h"
#include "net/socket.h"
#include "net/socket_globals.h"
#include "platform/tests/plain_socket.h"

namespace rynet {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Polls cond every millisecond until it holds or timeoutMs has passed; says whether it held.
inline bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Open descriptors of this process.
inline int OpenFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n - 1;  // the directory's own descriptor
}

// For a test with many connections: lifts the descriptor limit to the hard one while it lives
// (65536 at most), and says how many descriptors are left to use under it, less a margin of 100.
class RaisedDescriptorLimit {
 public:
  RaisedDescriptorLimit() {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    rlimit limit = before_;
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > limit.rlim_cur) {
      limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 65536 : limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
    room_ = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536)) - OpenFds() - 100;
  }
  ~RaisedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &before_); }
  RaisedDescriptorLimit(const RaisedDescriptorLimit&) = delete;
  RaisedDescriptorLimit& operator=(const RaisedDescriptorLimit&) = delete;
  int Room() const { return room_; }

 private:
  rlimit before_{};
  int room_ = 0;
};

// A socket given up with Release when the holder goes.
struct Releaser {
  void operator()(ryObject* object) const {
    if (object != nullptr) object->Release();
  }
};
template <class T>
using Held = std::unique_ptr<T, Releaser>;

inline std::uint16_t HostPort(const ryAddress& a) { return ntohs(a.port); }

inline ryAddress Loopback(std::uint16_t port) {
  ryAddress a;
  a.family = AF_INET;
  a.port = htons(port);
  a.address = htonl(INADDR_LOOPBACK);
  return a;
}

inline std::string Target(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

using plain_socket::Fd;
using plain_socket::LocalPortOf;
using plain_socket::LoopbackIn;

// A blocking TCP client connected to 127.0.0.1:port (bound first to localPort when not 0).
inline Fd ConnectTo(std::uint16_t port, std::uint16_t localPort = 0) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (localPort != 0) {
    const int on = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local = LoopbackIn(localPort);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Fd();
  }
  sockaddr_in in = LoopbackIn(port);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return Fd();
  return fd;
}

// A listening TCP socket on 127.0.0.1 at a free port, written to *port.
inline Fd ListenOn(std::uint16_t* port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in in = LoopbackIn(0);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return Fd();
  if (::listen(fd.Get(), 64) != 0) return Fd();
  socklen_t length = sizeof in;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&in), &length);
  *port = ntohs(in.sin_port);
  return fd;
}

// A UDP socket on 127.0.0.1 at a free port, written to *port.
inline Fd UdpOn(std::uint16_t* port) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in in = LoopbackIn(0);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return Fd();
  socklen_t length = sizeof in;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&in), &length);
  *port = ntohs(in.sin_port);
  return fd;
}

inline bool SendAll(int fd, const void* data, std::size_t n) {
  const char* at = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t sent = ::send(fd, at, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    at += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads up to `want` bytes, waiting at most timeoutMs in all. Stops early at the end of the
// stream (then *ended is set) or at the deadline.
inline std::string Read(int fd, std::size_t want, int timeoutMs, bool* ended = nullptr) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (ended != nullptr) *ended = false;
  while (got.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, want - got.size()), 0);
    if (n <= 0) {
      if (ended != nullptr) *ended = true;
      break;
    }
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

// Whether the peer has closed the connection within timeoutMs (reading and dropping data).
inline bool SeesEnd(int fd, int timeoutMs) {
  bool ended = false;
  Read(fd, 1 << 20, timeoutMs, &ended);
  return ended;
}

// While it lives, the process can open no further descriptor: the limit is lowered to the lowest
// free one, and put back when it goes (or at Restore). The sanitizer runtimes open files of
// their own, so tests that use it do not run under them.
class NoSpareDescriptors {
 public:
  NoSpareDescriptors() {
    if (::getrlimit(RLIMIT_NOFILE, &before_) != 0) return;
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit tight = before_;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    set_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~NoSpareDescriptors() { Restore(); }
  NoSpareDescriptors(const NoSpareDescriptors&) = delete;
  NoSpareDescriptors& operator=(const NoSpareDescriptors&) = delete;
  // Whether the limit was lowered.
  bool Set() const { return set_; }
  void Restore() {
    if (set_) ::setrlimit(RLIMIT_NOFILE, &before_);
    set_ = false;
  }

 private:
  rlimit before_{};
  bool set_ = false;
};

// A TCP socket that records what the layer tells it. Hooks, when set, run inside the
// notifications on the worker thread; a listener's childOnData is its children's onData and
// onFirstData.
class Probe : public ryTCP {
 public:
  explicit Probe(int port = 0, pal::SOCKET adopted = 0) : ryTCP(port, adopted) {}

  bool OnAccept(const char* data, int length, const ryAddress* peer) override {
    std::lock_guard<std::mutex> guard(mutex);
    acceptData.emplace_back(data, static_cast<std::size_t>(length));
    acceptPeers.push_back(*peer);
    changed.notify_all();
    return accept;
  }
  rySocket* NewConnection(pal::SOCKET accepted) override {
    if (!makeChildren) return nullptr;
    auto* child = new Probe(0, accepted);
    child->onData = childOnData;
    child->onFirstData = childOnData;
    std::lock_guard<std::mutex> guard(mutex);
    childrenMade.push_back(child);
    changed.notify_all();
    return child;
  }
  void OnConnect(int error, const char* data, int length) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      connectErrors.push_back(error);
      if (length > 0) connectData.assign(data, static_cast<std::size_t>(length));
      changed.notify_all();
    }
    firstData = data;
    firstLength = length;
    ryTCP::OnConnect(error, data, length);
  }
  // Runs inside OnConnect once the socket is open and before its first receive is posted, so
  // that what a hook sends for the first data goes out before what it sends for later data.
  void OnOpen(int) override {
    if (firstLength > 0 && onFirstData) onFirstData(this, firstData, firstLength);
    firstLength = 0;
  }
  void OnData(const char* data, int length, const ryAddress* from) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      received.append(data, static_cast<std::size_t>(length));
      pieces.push_back(length);
      froms.push_back(*from);
      changed.notify_all();
    }
    if (onData) onData(this, data, length);
  }
  void OnSent(int bytes, const ryAddress*) override {
    std::lock_guard<std::mutex> guard(mutex);
    sent += bytes;
    if (keepSentPieces) sentPieces.push_back(bytes);
    changed.notify_all();
  }
  void OnClose() override {
    std::lock_guard<std::mutex> guard(mutex);
    ++closes;
    changed.notify_all();
  }

  // Waits (bounded) until cond holds, with the probe's lock held while it is asked.
  bool Until(const std::function<bool()>& cond, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), cond);
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool accept = true;
  bool makeChildren = true;
  std::function<void(Probe*, const char*, int)> onData;
  std::function<void(Probe*, const char*, int)> childOnData;  // also given the first data
  std::function<void(Probe*, const char*, int)> onFirstData;  // an accepted child's first data
  const char* firstData = nullptr;  // during OnConnect only
  int firstLength = 0;
  std::vector<std::string> acceptData;
  std::vector<ryAddress> acceptPeers;
  std::vector<Probe*> childrenMade;  // not held: valid while they are the listener's children
  std::vector<int> connectErrors;
  std::string connectData;
  std::string received;
  std::vector<int> pieces;
  std::vector<ryAddress> froms;
  long long sent = 0;
  bool keepSentPieces = false;   // set before the first send
  std::vector<int> sentPieces;   // what each OnSent was told, when kept
  int closes = 0;
};

// A probe listening on a free port.
inline Held<Probe> Listener() {
  Held<Probe> listener(new Probe(0));
  listener->sckListen();
  return listener;
}

// A datagram socket's first receive is posted by rySocket's constructor, before a derived
// class's constructor has run; its completion may call the derived class's OnData. Nothing in
// the program orders that constructor before the worker that delivers the data except the
// kernel (the peer sends only once it knows the port), which ThreadSanitizer cannot see. A
// packet posted to each of the port's shards after construction orders it for the sanitizer
// too: every later completion is taken off its shard after that shard's packet (the posts of a
// thread that does not wait on the port go to the shards in turn, one shard per loop).
inline void Published() {
  if (rySocketController* controller = rySocketController::Instance()) {
    for (std::uint32_t i = 0; i < std::max<std::uint32_t>(controller->threadCount, 1); ++i) {
      pal::PostQueuedCompletionStatus(controller->completionPort, 0, 0, nullptr);
    }
  }
}

// Records given out by the controller's pools and not back yet (accept, connect, I/O: sends
// and datagram receives, stream receives, packs of stream sends).
struct RecordsOut {
  std::int64_t accept, connect, io, recv, pack;
};
inline RecordsOut Outstanding() {
  rySocketController* c = rySocketController::Instance();
  auto out = [](const auto& pool, std::int64_t perChunk) {
    return std::int64_t{pool.ChunkCount()} * perChunk - std::int64_t{pool.FreeCount()};
  };
  return {out(c->acceptPool, 256), out(c->connectPool, 256), out(c->ioPool, 1024),
          out(c->recvPool, 64), out(c->packPool, 64)};
}

// The layer has gone: no socket, no controller.
inline bool LayerDown() {
  return socketUsers.load() == 0 && rySocketController::Instance() == nullptr;
}

}  // namespace rynet
