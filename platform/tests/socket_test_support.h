// Helpers shared by the completion port and socket tests: a fixture with a port that checks no
// descriptor is left open, loopback addresses, plain Linux sockets as independent peers, and
// the Python peer.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "pal/iocp.h"
#include "pal/winsock.h"
#include "plain_socket.h"
#include "test_support.h"

namespace pal_test {

inline constexpr pal::DWORD kLongWait = 20'000;  // ms; far beyond any honest delay, short of a hang

// The descriptors open in this process.
inline std::set<int> OpenFds() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
  }
  fds.erase(dirfd(dir));
  closedir(dir);
  return fds;
}

inline const sockaddr* AsAddress(const sockaddr_in& address) { return reinterpret_cast<const sockaddr*>(&address); }

using plain_socket::Fd;
using plain_socket::LocalPortOf;
using plain_socket::LoopbackIn;

// A blocking Linux TCP client connected to 127.0.0.1:port: a peer independent of the layer.
inline Fd RawConnect(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = LoopbackIn(port);
  if (::connect(fd.Get(), AsAddress(address), sizeof(address)) != 0) return Fd();
  return fd;
}

// Reads exactly `count` bytes (or until end of stream or 20 s); what was read.
inline std::string RawRead(int fd, std::size_t count) {
  std::string data;
  while (data.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kLongWait)) <= 0) break;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, std::min(sizeof(chunk), count - data.size()), 0);
    if (n <= 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  return data;
}

// Waits until `fd` reports `events` (20 s at most).
inline bool PollFor(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, static_cast<int>(kLongWait)) == 1;
}

// The Python peer (socket_peer.py) in one of its modes.
class PythonPeer : public Child {
 public:
  explicit PythonPeer(std::initializer_list<std::string> args) : Child("/usr/bin/python3", WithScript(args)) {}

  // The number after `word` in the next line (e.g. "port 40000"); 0 when the line is otherwise.
  std::uint16_t ReadNumber(const std::string& word) {
    const std::string line = ReadLine();
    if (line.rfind(word + " ", 0) != 0) return 0;
    return static_cast<std::uint16_t>(std::stoi(line.substr(word.size() + 1)));
  }

 private:
  static std::vector<std::string> WithScript(std::initializer_list<std::string> args) {
    std::vector<std::string> all{RY_SOCKET_PEER};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
};

// One packet taken from a port.
struct Completion {
  bool ok = false;
  pal::DWORD bytes = 0;
  pal::ULONG_PTR key = 0;
  pal::OVERLAPPED* overlapped = nullptr;
  pal::DWORD error = 0;
};

inline Completion Take(pal::HANDLE port, pal::DWORD milliseconds = kLongWait) {
  Completion c;
  c.ok = pal::GetQueuedCompletionStatus(port, &c.bytes, &c.key, &c.overlapped, milliseconds) == pal::TRUE;
  c.error = c.ok ? 0 : pal::GetLastError();
  return c;
}

// A fresh, zeroed OVERLAPPED with a buffer beside it.
struct Op {
  pal::OVERLAPPED overlapped{};
  char buffer[2048]{};
  pal::WSABUF wsabuf{sizeof(buffer), buffer};
  pal::DWORD bytes = 0;
  pal::DWORD flags = 0;
  sockaddr_in peer{};
  int peerLength = sizeof(peer);
  void Reset() {
    overlapped = {};
    wsabuf = {sizeof(buffer), buffer};
  }
};

// A port and Winsock for one test; every socket made through it is closed at the end, and the
// process's descriptors must then be what they were before.
class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fdsBefore_ = OpenFds();
    pal::WSADATA data{};
    ASSERT_EQ(pal::WSAStartup(2, &data), 0);
    port_ = pal::CreateIoCompletionPort(pal::INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port_, nullptr);
  }
  void TearDown() override {
    for (pal::SOCKET s : sockets_) pal::closesocket(s);
    sockets_.clear();
    if (port_ != nullptr) pal::CloseHandle(port_);
    pal::WSACleanup();
    EXPECT_EQ(OpenFds(), fdsBefore_) << "a descriptor was left open (or one was closed)";
  }

  pal::SOCKET Make(int type) {
    const pal::SOCKET s = pal::socket(AF_INET, type, 0);
    EXPECT_NE(s, pal::INVALID_SOCKET);
    EXPECT_NE(s, 0u);
    if (s != pal::INVALID_SOCKET) sockets_.push_back(s);
    return s;
  }
  pal::SOCKET Tied(int type, pal::ULONG_PTR key = 7) {
    const pal::SOCKET s = Make(type);
    EXPECT_EQ(pal::CreateIoCompletionPort(s, port_, key, 0), port_);
    return s;
  }
  // A tied socket bound to 127.0.0.1 on a free port; its port number.
  pal::SOCKET Bound(int type, std::uint16_t* number, pal::ULONG_PTR key = 7) {
    const pal::SOCKET s = Tied(type, key);
    const sockaddr_in address = LoopbackIn(0);
    EXPECT_EQ(pal::bind(s, AsAddress(address), sizeof(address)), 0);
    *number = LocalPortOf(static_cast<int>(s));
    return s;
  }
  pal::SOCKET Listener(std::uint16_t* number, pal::ULONG_PTR key = 1) {
    const pal::SOCKET s = Bound(SOCK_STREAM, number, key);
    EXPECT_EQ(pal::listen(s, pal::WSA_SOMAXCONN), 0);
    return s;
  }
  void Close(pal::SOCKET s) {
    EXPECT_EQ(pal::closesocket(s), 0);
    sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), s), sockets_.end());
  }
  Completion Next(pal::DWORD milliseconds = kLongWait) { return Take(port_, milliseconds); }

  // A connected pair: a tied socket of the layer (accepted by a plain listener) and the plain
  // peer's descriptor.
  pal::SOCKET Connected(Fd* peer, pal::ULONG_PTR key = 7) {
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = LoopbackIn(0);
    ::bind(listener.Get(), AsAddress(address), sizeof(address));
    ::listen(listener.Get(), 1);
    std::uint16_t local = 0;
    const pal::SOCKET s = Bound(SOCK_STREAM, &local, key);
    address = LoopbackIn(LocalPortOf(listener.Get()));
    EXPECT_EQ(pal::ioctlsocket(s, FIONBIO, &blocking_), 0);  // plain connect() waits
    EXPECT_EQ(pal::connect(s, AsAddress(address), sizeof(address)), 0);
    *peer = Fd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_GE(peer->Get(), 0);
    return s;
  }

  pal::HANDLE port_ = nullptr;
  std::vector<pal::SOCKET> sockets_;

 private:
  std::set<int> fdsBefore_;
  pal::u_long blocking_ = 0;
};

}  // namespace pal_test
