// Connecting to plain POSIX listeners on 127.0.0.1: the first bytes a connection carries, a
// refused connect, and a datagram socket that cannot connect.
#include <gtest/gtest.h>

#include <string>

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

TEST_F(Connecting, DatagramSocketCannotConnect) {
  Held<rySocket> s(new rySocket(rySocket::kDatagram, 0, 0, 0));
  EXPECT_FALSE(s->sckConnect("127.0.0.1:9", nullptr, 0));
  EXPECT_TRUE(s->open.load());
  EXPECT_FALSE(s->sckListen());
}

}  // namespace
