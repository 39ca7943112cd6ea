// The idle time-out of a stream connection (idleTimeoutMs): a quiet connection is told OnIdle
// and then closed (OnClose once, its peer sees the end, a goodbye sent in OnIdle reaches it
// first); one that keeps talking in either direction stays open; a close racing the time-out
// leaves nothing behind. The peers are plain POSIX sockets and an independent Python client.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "net/tests/layer_fixture.h"
#include "registry/tests/process_support.h"

#ifndef RY_IDLE_PEER
#error "RY_IDLE_PEER must name the Python peer"
#endif

namespace {

using namespace rynet;
using Clock = std::chrono::steady_clock;

// A probe that records OnIdle (and when it came) and may say goodbye there.
class IdleProbe final : public Probe {
 public:
  explicit IdleProbe(pal::SOCKET adopted = 0) : Probe(0, adopted) {}

  void OnIdle() override {
    if (!goodbye.empty()) sckSend(goodbye.data(), static_cast<int>(goodbye.size()), nullptr, 0);
    std::lock_guard<std::mutex> guard(mutex);
    ++idles;
    idleAt = Clock::now();
    changed.notify_all();
  }
  // Told inside OnConnect once the socket is open (after OnConnect itself was recorded).
  void OnOpen(int error) override {
    Probe::OnOpen(error);
    std::lock_guard<std::mutex> guard(mutex);
    ++opens;
    changed.notify_all();
  }
  rySocket* NewConnection(pal::SOCKET accepted) override {
    auto* child = new IdleProbe(accepted);
    child->idleTimeoutMs = childIdleMs;
    child->goodbye = goodbye;
    return child;
  }

  std::string goodbye;  // sent from OnIdle when not empty
  unsigned childIdleMs = pal::INFINITE;
  int idles = 0;
  int opens = 0;
  Clock::time_point idleAt;
};

using IdleTimeOut = LayerTest;

// A connected pair: the layer's socket (the client, with the given time-out) and the plain
// socket the test's listener accepted for it.
struct Pair {
  Fd listener;
  Held<IdleProbe> socket;
  Fd peer;
  Clock::time_point opened;
};

// goodbye: what OnIdle sends (set before the connect: OnIdle reads it on a worker loop).
Pair Connect(unsigned idleMs, const std::string& goodbye = "") {
  Pair p;
  std::uint16_t port = 0;
  p.listener = ListenOn(&port);
  p.socket.reset(new IdleProbe());
  p.socket->idleTimeoutMs = idleMs;
  p.socket->goodbye = goodbye;
  // Connected once the socket was opened (OnConnect records its outcome before the socket
  // opens, so that alone is too soon for a send), or told a failure: with a short time-out on a
  // busy machine the connection may already be closed again by the time WaitConnected would
  // look.
  if (!p.socket->sckConnect(Target(port).c_str(), nullptr, 0) ||
      !p.socket->Until([&] {
        return p.socket->opens > 0 || p.socket->closes > 0 ||
               (!p.socket->connectErrors.empty() && p.socket->connectErrors[0] != 0);
      }, 5000)) {
    return p;
  }
  {
    std::lock_guard<std::mutex> guard(p.socket->mutex);
    if (p.socket->opens == 0) return p;
  }
  p.opened = Clock::now();
  p.peer = Fd(::accept4(p.listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  return p;
}

long long MsSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

TEST_F(IdleTimeOut, AQuietConnectionIsToldThenClosedAndItsGoodbyeArrives) {
  struct Case {
    const char* name;
    std::string goodbye;
  };
  const Case cases[] = {{"told, nothing sent", ""}, {"a goodbye from OnIdle", "bye\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr unsigned kIdleMs = 300;
    Pair p = Connect(kIdleMs, c.goodbye);
    ASSERT_TRUE(p.peer);
    // The connect's one byte counts as nothing here: it was sent before the socket opened.
    std::string first = Read(p.peer.Get(), 1, 5000);
    ASSERT_EQ(first.size(), 1u);
    bool ended = false;
    const std::string got = Read(p.peer.Get(), 1 << 16, 10000, &ended);
    const auto endAt = Clock::now();
    EXPECT_TRUE(ended) << "the peer never saw the end";
    EXPECT_EQ(got, c.goodbye);
    ASSERT_TRUE(p.socket->Until([&] { return p.socket->closes > 0; }));
    std::lock_guard<std::mutex> guard(p.socket->mutex);
    EXPECT_EQ(p.socket->idles, 1);
    EXPECT_EQ(p.socket->closes, 1);
    EXPECT_GE(MsSince(p.opened, p.socket->idleAt), kIdleMs - 10);  // the clocks' rounding
    EXPECT_LT(MsSince(p.opened, endAt), 5000);
    EXPECT_TRUE(p.socket->closed.load());
  }
}

// Activity in either direction puts the time-out off: the peer sending, or the socket's own
// sends completing, every third of it, for three times its length (long enough that a loop
// held up on a busy machine does not pass for quiet).
TEST_F(IdleTimeOut, AConnectionThatKeepsTalkingStaysOpen) {
  enum class Who { kPeer, kSocket };
  for (const Who who : {Who::kPeer, Who::kSocket}) {
    SCOPED_TRACE(who == Who::kPeer ? "the peer sends" : "the socket sends");
    constexpr unsigned kIdleMs = 450;
    Pair p = Connect(kIdleMs);
    ASSERT_TRUE(p.peer);
    const auto until = Clock::now() + std::chrono::milliseconds(3 * kIdleMs);
    int sent = 0;
    while (Clock::now() < until) {
      if (who == Who::kPeer) {
        ASSERT_TRUE(SendAll(p.peer.Get(), "x", 1));
      } else {
        ASSERT_TRUE(p.socket->sckSend("y", 1, nullptr, 1000));
        Read(p.peer.Get(), 1 << 16, 1);  // keeps the peer's side from filling
      }
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs / 3));
    }
    EXPECT_TRUE(p.socket->open.load());
    {
      std::lock_guard<std::mutex> guard(p.socket->mutex);
      EXPECT_EQ(p.socket->idles, 0);
      EXPECT_EQ(p.socket->closes, 0);
    }
    if (who == Who::kPeer) {
      EXPECT_TRUE(p.socket->Until([&] { return p.socket->received.size() == static_cast<std::size_t>(sent); }));
    }
    // Then quiet: the time-out still ends it.
    EXPECT_TRUE(p.socket->Until([&] { return p.socket->closes == 1 && p.socket->idles == 1; }));
  }
}

// An accepted connection given its time-out in NewConnection, against a Python client that
// sends its first data and then nothing: the goodbye, then the end, about the time-out later.
TEST_F(IdleTimeOut, AnAcceptedConnectionSaysGoodbyeToAnIndependentClient) {
  Held<IdleProbe> listener(new IdleProbe());
  listener->childIdleMs = 400;
  listener->goodbye = "idle, bye\n";
  ASSERT_TRUE(listener->sckListen());
  rytest::ChildProcess peer;
  ASSERT_TRUE(peer.Start("/usr/bin/python3", {RY_IDLE_PEER, std::to_string(HostPort(listener->localAddress))}));
  auto [out, complete] = peer.ReadAll(20000);
  const int status = peer.Wait();
  ASSERT_TRUE(complete && WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  int ms = -1;
  ASSERT_EQ(std::sscanf(out.c_str(), "got b'idle, bye\\n', end end after %d ms", &ms), 1) << out;
  EXPECT_GE(ms, 390) << out;
  EXPECT_LT(ms, 5000) << out;
  listener->sckClose();
}

// A connection closed long before its time-out is let go at once: the armed timer's hold on
// the socket goes back with the close (or the last Release), so the socket, and with it the
// layer, does not live on until the time-out.
TEST_F(IdleTimeOut, AConnectionClosedBeforeItsTimeOutIsLetGoAtOnce) {
  for (const bool closeFirst : {true, false}) {
    SCOPED_TRACE(closeFirst ? "sckClose, then Release" : "Release alone");
    Pair p = Connect(60000);
    ASSERT_TRUE(p.peer);
    if (closeFirst) p.socket->sckClose();
    p.socket.reset();
    EXPECT_TRUE(WaitFor(LayerDown, 3000)) << "the socket outlived its close";
    EXPECT_TRUE(SeesEnd(p.peer.Get(), 3000));
  }
}

// One socket connected again and again, each connection ended by its time-out: the one timer
// serves every connection (each told once), and no hold of an earlier arming is left behind.
TEST_F(IdleTimeOut, ASocketConnectedAgainIsTimedAgain) {
  constexpr unsigned kIdleMs = 20;
  constexpr int kRounds = 30;
  std::uint16_t port = 0;
  Fd listener = ListenOn(&port);
  Held<IdleProbe> s(new IdleProbe());
  s->idleTimeoutMs = kIdleMs;
  for (int round = 1; round <= kRounds; ++round) {
    ASSERT_TRUE(s->sckConnect(Target(port).c_str(), nullptr, 0)) << "round " << round;
    Fd peer(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer);
    ASSERT_TRUE(s->Until([&] { return s->closes == round; })) << "round " << round;
    std::lock_guard<std::mutex> guard(s->mutex);
    EXPECT_EQ(s->idles, round);
  }
}

// A close (or the last Release) on the application's thread racing the time-out's firing on a
// loop, many rounds: OnClose is told once, OnIdle at most once, and the fixture finds every
// socket destroyed (no hold of the timer left behind) and no descriptor left.
TEST_F(IdleTimeOut, ACloseRacingTheTimeOutLeavesNothingBehind) {
  constexpr unsigned kIdleMs = 5;
  const int rounds = kSanitized ? 100 : 300;
  std::mt19937 random(29);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < rounds && Clock::now() < deadline; ++round) {
    Pair p = Connect(kIdleMs);
    ASSERT_TRUE(p.peer) << "round " << round;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (2 * kIdleMs * 1000)));
    if (round % 2 == 0) {
      p.socket->sckClose();
      ASSERT_TRUE(p.socket->Until([&] { return p.socket->closes > 0; }));
      std::lock_guard<std::mutex> guard(p.socket->mutex);
      EXPECT_EQ(p.socket->closes, 1) << "round " << round;
      EXPECT_LE(p.socket->idles, 1) << "round " << round;
    }
    // Odd rounds give the socket up as it is: its last reference races the firing.
  }
}

}  // namespace
