// Closing a stream socket and connecting it again while operations of the connection it ended
// are still coming back: from inside notifications, from an application thread, and while the
// connect's own completion is being handled. Nothing of an ended connection may act on the next.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <string>

#include "net/tests/layer_fixture.h"

namespace {

using namespace rynet;

using Reconnecting = LayerTest;

// Accepts one connection on a plain listener, waiting at most timeoutMs.
Fd AcceptWithin(int listener, int timeoutMs) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return Fd();
  return Fd(::accept(listener, nullptr, nullptr));
}

// Closed and connected again from inside another socket's notification (on a worker thread,
// where the close does not wait): the receive that the close aborted comes back afterwards and
// must not close the new connection.
TEST_F(Reconnecting, InsideANotificationIsNotClosedByTheAbortedReceive) {
  std::uint16_t port = 0;
  Fd server = ListenOn(&port);
  ASSERT_TRUE(server);
  constexpr int kRounds = 10;
  int broken = 0;
  for (int round = 0; round < kRounds; ++round) {
    Held<Probe> b(new Probe(0));
    ASSERT_TRUE(b->sckConnect(Target(port).c_str(), "b", 1));
    ASSERT_TRUE(b->WaitConnected(5000));
    Fd bPeer = AcceptWithin(server.Get(), 5000);
    ASSERT_TRUE(bPeer);
    ASSERT_EQ(Read(bPeer.Get(), 1, 5000), "b");
    // b now has its receive in flight.
    ASSERT_TRUE(WaitFor([&] { return b->receives.Count() == 1; }));

    Held<Probe> a(new Probe(0));
    std::atomic<int> reconnected{-1};
    Probe* const target = b.get();
    a->onData = [&](Probe*, const char*, int) {
      if (reconnected.load() != -1) return;
      target->sckClose();
      reconnected.store(target->sckConnect(Target(port).c_str(), "c", 1) ? 1 : 0);
    };
    ASSERT_TRUE(a->sckConnect(Target(port).c_str(), "a", 1));
    ASSERT_TRUE(a->WaitConnected(5000));
    Fd aPeer = AcceptWithin(server.Get(), 5000);
    ASSERT_TRUE(aPeer);
    ASSERT_EQ(Read(aPeer.Get(), 1, 5000), "a");
    ASSERT_TRUE(SendAll(aPeer.Get(), "go", 2));
    ASSERT_TRUE(WaitFor([&] { return reconnected.load() != -1; }));

    bool ok = reconnected.load() == 1;
    Fd cPeer;
    if (ok) {
      cPeer = AcceptWithin(server.Get(), 5000);
      ok = cPeer && Read(cPeer.Get(), 1, 5000) == "c";
    }
    if (ok) ok = WaitFor([&] { return b->open.load() || b->closed.load(); }, 5000) && b->open.load();
    if (ok) {
      // The new connection works: data sent to it arrives.
      ok = SendAll(cPeer.Get(), "x", 1) &&
           b->Until([&] { return b->received.find('x') != std::string::npos; }, 5000);
    }
    int closes = 0;
    {
      std::lock_guard<std::mutex> guard(b->mutex);
      closes = b->closes;
    }
    if (!ok || closes != 1) {
      ++broken;
      ADD_FAILURE() << "round " << round << ": reconnect started " << reconnected.load()
                    << ", open " << b->open.load() << ", closes " << closes;
    }
    a.reset();
    b.reset();
    ASSERT_TRUE(WaitFor(LayerDown));
  }
  EXPECT_EQ(broken, 0) << "of " << kRounds << " rounds";
}

// Closed and connected again inside its own OnData: once the new connection is open (its own
// first receive posted by the open), the socket still has exactly one receive in flight.
TEST_F(Reconnecting, InsideItsOwnOnDataKeepsOneReceiveInFlight) {
  std::uint16_t port = 0;
  Fd server = ListenOn(&port);
  ASSERT_TRUE(server);
  Held<Probe> b(new Probe(0));
  std::atomic<int> reconnected{-1};
  std::atomic<bool> openedInside{false};
  b->onData = [&](Probe* self, const char*, int) {
    if (reconnected.load() != -1) return;
    self->sckClose();
    const bool started = self->sckConnect(Target(port).c_str(), "c", 1);
    // The connect completes on another loop; wait for it here (bounded), as a slow OnData would.
    if (started) openedInside.store(WaitFor([&] { return self->open.load(); }, 5000));
    reconnected.store(started ? 1 : 0);
  };
  ASSERT_TRUE(b->sckConnect(Target(port).c_str(), "b", 1));
  ASSERT_TRUE(b->WaitConnected(5000));
  Fd first = AcceptWithin(server.Get(), 5000);
  ASSERT_TRUE(first);
  ASSERT_EQ(Read(first.Get(), 1, 5000), "b");
  ASSERT_TRUE(SendAll(first.Get(), "go", 2));
  ASSERT_TRUE(WaitFor([&] { return reconnected.load() != -1; }));
  ASSERT_EQ(reconnected.load(), 1);
  ASSERT_TRUE(openedInside.load());
  Fd second = AcceptWithin(server.Get(), 5000);
  ASSERT_TRUE(second);
  // OnData has returned once the count has settled at 1 or risen past it.
  EXPECT_FALSE(WaitFor([&] { return b->receives.Count() > 1; }, 2000))
      << "receives in flight: " << b->receives.Count();
  b->sckClose();
}

// The same from an application thread, many times over: the close waits for the receive in
// flight, and nothing of the connection it ended reaches the next one.
TEST_F(Reconnecting, RightAfterACloseOnAnApplicationThread) {
  std::uint16_t port = 0;
  Fd server = ListenOn(&port);
  ASSERT_TRUE(server);
  Held<Probe> b(new Probe(0));
  constexpr int kRounds = 200;
  int broken = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(b->sckConnect(Target(port).c_str(), "b", 1)) << round;
    ASSERT_TRUE(b->WaitConnected(5000)) << round;
    Fd peer = AcceptWithin(server.Get(), 5000);
    ASSERT_TRUE(peer);
    ASSERT_EQ(Read(peer.Get(), 1, 5000), "b");
    ASSERT_TRUE(WaitFor([&] { return b->receives.Count() == 1; }));
    int closes = 0;
    {
      std::lock_guard<std::mutex> guard(b->mutex);
      closes = b->closes;
    }
    b->sckClose();
    ASSERT_TRUE(b->sckConnect(Target(port).c_str(), "c", 1)) << round;
    const bool opened = b->WaitConnected(5000);
    Fd second = AcceptWithin(server.Get(), 5000);
    ASSERT_TRUE(second);
    bool works = opened && Read(second.Get(), 1, 5000) == "c" && SendAll(second.Get(), "x", 1) &&
                 b->Until([&] { return !b->received.empty() && b->received.back() == 'x'; }, 5000);
    {
      std::lock_guard<std::mutex> guard(b->mutex);
      works = works && b->closes == closes + 1;
    }
    if (!works) ++broken;
    b->sckClose();
    ASSERT_TRUE(SeesEnd(second.Get(), 5000));
  }
  EXPECT_EQ(broken, 0) << "of " << kRounds << " rounds";
}

// A refused connect is closed by the worker that hears of it, while the application may already
// see the socket closed and connect it again: that connect must get a handle of its own, not the
// refused one that the close is about to take.
TEST_F(Reconnecting, AtOnceWhenARefusedConnectIsSeenClosed) {
  std::uint16_t refusing = 0;
  { Fd gone = ListenOn(&refusing); }  // nothing listens there any more
  std::uint16_t port = 0;
  Fd server = ListenOn(&port);
  ASSERT_TRUE(server);
  Held<Probe> s(new Probe(0));
  constexpr int kRounds = 1000;
  int broken = 0;
  for (int round = 0; round < kRounds; ++round) {
    s->sckConnect(Target(refusing).c_str(), nullptr, 0);  // refused, at once or a little later
    ASSERT_FALSE(s->WaitConnected(5000)) << round;
    pal::WSASetLastError(0);
    const bool started = s->sckConnect(Target(port).c_str(), "c", 1);
    const int error = pal::WSAGetLastError();
    const bool opened = started && s->WaitConnected(5000);
    Fd peer = AcceptWithin(server.Get(), opened ? 5000 : 0);
    if (!opened || !peer || Read(peer.Get(), 1, 5000) != "c") {
      ++broken;
      ADD_FAILURE() << "round " << round << ": started " << started << ", error " << error;
      if (broken == 3) break;
    }
    s->sckClose();
    if (peer) {
      ASSERT_TRUE(SeesEnd(peer.Get(), 5000));
    }
  }
  EXPECT_EQ(broken, 0);
}

// Holds its successful OnConnect until the test has closed it, then opens as usual.
class SlowOpen : public Probe {
 public:
  void OnConnect(int error, const char* data, int length) override {
    if (error == 0) {
      inside.store(true);
      WaitFor([&] { return closedByTest.load(); }, 5000);
    }
    Probe::OnConnect(error, data, length);
    done.store(true);
  }
  std::atomic<bool> inside{false};
  std::atomic<bool> closedByTest{false};
  std::atomic<bool> done{false};
};

// A close made by an application thread while the connect's completion is being handled: the
// socket stays closed, and its OnClose is not called a second time.
TEST_F(Reconnecting, CloseWhileTheConnectCompletesStaysClosed) {
  std::uint16_t port = 0;
  Fd server = ListenOn(&port);
  ASSERT_TRUE(server);
  Held<SlowOpen> s(new SlowOpen);
  ASSERT_TRUE(s->sckConnect(Target(port).c_str(), "a", 1));
  ASSERT_TRUE(WaitFor([&] { return s->inside.load(); }));
  s->sckClose();
  s->closedByTest.store(true);
  ASSERT_TRUE(WaitFor([&] { return s->done.load(); }));
  EXPECT_FALSE(s->open.load()) << "open after its close";
  EXPECT_TRUE(s->closed.load());
  std::lock_guard<std::mutex> guard(s->mutex);
  EXPECT_EQ(s->closes, 1) << "OnClose calls";
}

}  // namespace
