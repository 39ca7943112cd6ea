// Connecting to plain POSIX listeners on 127.0.0.1: the first bytes a connection carries, a
// refused connect, a connect ended by its time-out, and a datagram socket that cannot connect.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "net/tests/layer_fixture.h"

namespace {

using namespace rynet;

using Connecting = LayerTest;

TEST_F(Connecting, FirstBytesOfTheConnection) {
  const std::string twoThousand = [] {
    std::string s(2000, 0);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }();
  struct Case {
    const char* name;
    const char* data;
    unsigned length;
    std::string expected;  // empty: refused
  };
  const Case cases[] = {
      {"no data", nullptr, 0, std::string(1, '\0')},
      {"length 0", "ignored", 0, std::string(1, '\0')},
      {"five bytes", "hello", 5, "hello"},
      {"1024 bytes", twoThousand.data(), 1024, twoThousand.substr(0, 1024)},
      {"1025 bytes are refused, not cut", twoThousand.data(), 1025, ""},
      {"2000 bytes are refused, not cut", twoThousand.data(), 2000, ""},
  };
  for (const Case& c : cases) {
    std::uint16_t port = 0;
    Fd server = ListenOn(&port);
    Held<Probe> s(new Probe(0));
    if (c.expected.empty()) {
      pal::WSASetLastError(0);
      EXPECT_FALSE(s->sckConnect(Target(port).c_str(), c.data, c.length)) << c.name;
      EXPECT_EQ(pal::WSAGetLastError(), pal::WSAEMSGSIZE) << c.name;
      EXPECT_FALSE(s->closed.load()) << c.name << ": refused before anything changed";
      pollfd p{server.Get(), POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 100), 0) << c.name << ": no connection was made";
      continue;
    }
    ASSERT_TRUE(s->sckConnect(Target(port).c_str(), c.data, c.length)) << c.name;
    ASSERT_TRUE(s->WaitConnected(5000)) << c.name;
    EXPECT_TRUE(s->open.load()) << c.name;
    EXPECT_TRUE(WaitFor([&] { return s->connects.Count() == 0; })) << c.name;
    EXPECT_EQ(s->receives.Count(), 1) << c.name;
    EXPECT_EQ(HostPort(s->remoteAddress), port) << c.name;
    Fd peer(::accept(server.Get(), nullptr, nullptr));
    ASSERT_TRUE(peer) << c.name;
    // Everything the connect sent, and nothing after it.
    EXPECT_EQ(Read(peer.Get(), 4096, 300), c.expected) << c.name;
    std::lock_guard<std::mutex> guard(s->mutex);
    EXPECT_EQ(s->connectErrors, std::vector<int>{0}) << c.name;
  }
}

TEST_F(Connecting, RefusedConnectNeverOpens) {
  std::uint16_t port = 0;
  { Fd gone = ListenOn(&port); }  // a port where nothing listens any more
  Held<Probe> s(new Probe(0));
  const bool started = s->sckConnect(Target(port).c_str(), nullptr, 0);
  // Refused at once (false), or through the completion (OnConnect with an error).
  EXPECT_FALSE(s->WaitConnected(5000));
  EXPECT_TRUE(s->closed.load());
  EXPECT_FALSE(s->open.load());
  EXPECT_TRUE(WaitFor([&] { return s->connects.Count() == 0; }));
  // On loopback the refusal comes with the completion (the connect is in progress at first), so
  // this is the failed completion's path.
  EXPECT_TRUE(started);
  std::lock_guard<std::mutex> guard(s->mutex);
  EXPECT_EQ(s->connectErrors, std::vector<int>{pal::WSAECONNREFUSED}) << "told with its code";
}

TEST_F(Connecting, ConnectAgainAfterAClose) {
  std::uint16_t port = 0;
  Fd server = ListenOn(&port);
  Held<Probe> s(new Probe(0));
  // Closed by us (its local port then waits out the closed connection) and by the peer.
  for (const bool weClose : {true, false, true}) {
    ASSERT_TRUE(s->sckConnect(Target(port).c_str(), "r", 1)) << weClose;
    ASSERT_TRUE(s->WaitConnected(5000)) << weClose;
    Fd peer(::accept(server.Get(), nullptr, nullptr));
    EXPECT_EQ(Read(peer.Get(), 1, 5000), "r");
    const int closes = [&] {
      std::lock_guard<std::mutex> guard(s->mutex);
      return s->closes;
    }();
    if (weClose) {
      s->sckClose();
      EXPECT_TRUE(SeesEnd(peer.Get(), 5000));
    } else {
      peer.Reset();
    }
    EXPECT_TRUE(s->Until([&] { return s->closes == closes + 1; }));
    EXPECT_TRUE(s->closed.load());
  }
}

TEST_F(Connecting, ConnectThatCannotMakeItsSocketSaysWhy) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's type checks open files of their own, which this test leaves no descriptor for.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors while none is left";
#endif
  Held<Probe> s(new Probe(0));
  s->sckClose();  // no handle now: the connect must make one
  NoSpareDescriptors none;
  ASSERT_TRUE(none.Set());
  const bool started = s->sckConnect("127.0.0.1:9", nullptr, 0);
  const int error = pal::WSAGetLastError();
  none.Restore();
  EXPECT_FALSE(started);
  EXPECT_EQ(error, pal::WSAEMFILE);
  EXPECT_TRUE(s->closed.load());
}

// host:port text with a host name is looked up (thread-safely); a name without an address fails
// the connect at once with WSAHOST_NOT_FOUND.
TEST_F(Connecting, HostNamesAreLookedUp) {
  std::uint16_t port = 0;
  Fd server = ListenOn(&port);
  struct Case {
    std::string text;
    bool connects;
  };
  const Case cases[] = {
      {"localhost:" + std::to_string(port), true},
      {"127.0.0.1:" + std::to_string(port), true},
      {"no-such-host.invalid:" + std::to_string(port), false},
  };
  for (const Case& c : cases) {
    Held<Probe> s(new Probe(0));
    pal::WSASetLastError(0);
    const bool started = s->sckConnect(c.text.c_str(), "n", 1);
    EXPECT_EQ(started, c.connects) << c.text;
    if (!c.connects) {
      EXPECT_EQ(pal::WSAGetLastError(), pal::WSAHOST_NOT_FOUND) << c.text;
      EXPECT_TRUE(s->closed.load()) << c.text;
      continue;
    }
    ASSERT_TRUE(s->WaitConnected(5000)) << c.text;
    EXPECT_EQ(s->remoteAddress, Loopback(port)) << c.text;
    EXPECT_EQ(s->localAddress.address, htonl(INADDR_LOOPBACK)) << c.text << ": the port the system picked";
    EXPECT_NE(s->localAddress.port, 0) << c.text;
    Fd peer(::accept(server.Get(), nullptr, nullptr));
    EXPECT_EQ(Read(peer.Get(), 1, 5000), "n") << c.text;
  }
}

// A socket that owns itself and lets go of itself in its own OnConnect, which may run on a worker
// while sckConnect is still returning: the call holds the object until it has returned
// (AddressSanitizer reports a use after free otherwise).
class SelfOwned final : public ryTCP {
 public:
  explicit SelfOwned(std::atomic<int>* done) : ryTCP(0, 0), done_(done) {}
  void OnConnect(int error, const char* data, int length) override {
    ryTCP::OnConnect(error, data, length);
    std::atomic<int>* const done = done_;
    Release();  // its only reference: gone once the calls on it have returned
    done->fetch_add(1);
  }

 private:
  std::atomic<int>* done_;
};

TEST_F(Connecting, SocketReleasedInsideItsOwnOnConnect) {
  std::uint16_t port = 0;
  Fd server = ListenOn(&port);
  std::atomic<int> done{0};
  // The window is narrow: a call that let go of its object too early showed under
  // AddressSanitizer in about 1 of 3 runs of 2000 rounds.
  constexpr int kRounds = 5000;
  for (int i = 0; i < kRounds; ++i) {
    auto* s = new SelfOwned(&done);
    EXPECT_TRUE(s->sckConnect(Target(port).c_str(), "self", 4));  // s is not touched after this
    Fd peer(::accept(server.Get(), nullptr, nullptr));
  }
  EXPECT_TRUE(WaitFor([&] { return done.load() == kRounds; }));
}

#ifdef RY_NET_PORT_REUSE_CHILD
// Clients that close first leave their ports in TIME_WAIT; with all of a small range taken that
// way, connecting still works, since the system picks the port as it connects. Run in a network
// namespace of its own, where the range can be made small without touching the machine's.
TEST(ConnectingPorts, ClientsThatCloseFirstDoNotRunOutOfPorts) {
  const std::string command = std::string("unshare -rn ") + RY_NET_PORT_REUSE_CHILD + " 2>&1";
  std::FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string out;
  char line[256];
  while (std::fgets(line, sizeof line, child) != nullptr) out += line;
  const int status = ::pclose(child);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    GTEST_SKIP() << "no network namespace of our own here (" << status << "): " << out;
  }
  int refused = -1;
  int cycles = -1;
  ASSERT_EQ(std::sscanf(out.c_str(), "refused %d\ncycles %d", &refused, &cycles), 2) << out;
  EXPECT_EQ(refused, 0) << "connects refused at once with the ports in TIME_WAIT";
  EXPECT_EQ(cycles, 160);
}
#endif

// connectTimeoutMs: a connect that nothing answers is ended at its time-out (OnConnect told
// WSAETIMEDOUT once, the socket closed; the fixture checks that no descriptor is left), while one
// that connects first is told its own outcome and stays open past the time-out.
TEST_F(Connecting, AConnectTimeOutEndsAConnectThatNothingAnswers) {
  // A listener with a backlog of 0 and one connection it never takes: the system drops the
  // handshake of the next ones, whose connects then wait.
  Fd full(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in in = LoopbackIn(0);
  ASSERT_EQ(::bind(full.Get(), reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ASSERT_EQ(::listen(full.Get(), 0), 0);
  socklen_t length = sizeof in;
  ::getsockname(full.Get(), reinterpret_cast<sockaddr*>(&in), &length);
  const std::uint16_t port = ntohs(in.sin_port);
  Fd filler = ConnectTo(port);
  ASSERT_TRUE(filler);

  Held<Probe> s(new Probe(0));
  s->connectTimeoutMs = 300;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(s->sckConnect(Target(port).c_str(), nullptr, 0));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> guard(s->mutex);
    return !s->connectErrors.empty();
  }));
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 5000);
  EXPECT_TRUE(WaitFor([&] { return s->closed.load() && s->connects.Count() == 0; }));
  EXPECT_FALSE(s->open.load());
  std::lock_guard<std::mutex> guard(s->mutex);
  ASSERT_EQ(s->connectErrors.size(), 1u) << "told twice";
  EXPECT_EQ(s->connectErrors[0], pal::WSAETIMEDOUT);
}

TEST_F(Connecting, AConnectThatComesBackBeforeItsTimeOutKeepsItsOutcome) {
  std::uint16_t port = 0;
  Fd server = ListenOn(&port);
  Held<Probe> s(new Probe(0));
  s->connectTimeoutMs = 100;
  ASSERT_TRUE(s->sckConnect(Target(port).c_str(), "x", 1));
  ASSERT_TRUE(s->WaitConnected(5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the time-out
  EXPECT_TRUE(s->open.load());
  EXPECT_FALSE(s->closed.load());
  std::lock_guard<std::mutex> guard(s->mutex);
  ASSERT_EQ(s->connectErrors.size(), 1u);
  EXPECT_EQ(s->connectErrors[0], 0);
}

TEST_F(Connecting, DatagramSocketCannotConnect) {
  Held<rySocket> s(new rySocket(rySocket::kDatagram, 0, 0, 0));
  EXPECT_FALSE(s->sckConnect("127.0.0.1:9", nullptr, 0));
  EXPECT_TRUE(s->open.load());
  EXPECT_FALSE(s->sckListen());
}

}  // namespace
