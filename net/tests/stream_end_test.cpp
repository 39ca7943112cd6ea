// How a stream ends: a close delivers every send it accepted before it, within its bound, and
// resets the connection when it cannot (a peer never takes a cut stream for a whole one); an
// abortive close resets at once; a listener's close does not wait for its children's drains.
// The peers are an independent Python client (stream_peer.py) and plain POSIX sockets.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <string>
#include <thread>

#include "net/tests/layer_fixture.h"
#include "registry/tests/process_support.h"

#ifndef RY_STREAM_PEER
#error "RY_STREAM_PEER must name the Python peer"
#endif

namespace {

using namespace rynet;
using Clock = std::chrono::steady_clock;

// A child that answers its first data with `bytes` from inside its notification (as a server
// that replies from OnData does), before the application's thread adds the rest.
class Replier final : public ryTCP {
 public:
  Replier(pal::SOCKET handle, int bytes) : ryTCP(0, handle), bytes_(bytes) {}
  void OnOpen(int) override {
    const std::string piece(kMaxSend, 'o');
    for (int at = 0; at < bytes_; at += kMaxSend) {
      if (!sckSend(piece.data(), std::min(kMaxSend, bytes_ - at), nullptr, 0)) refused.fetch_add(1);
    }
    answered.store(true);
  }
  std::atomic<int> refused{0};
  std::atomic<bool> answered{false};  // OnOpen has sent its part

 private:
  const int bytes_;
};

// A listener that hands each accepted child (with a reference) to the test's own thread, which
// plays the application answering away from the worker loops.
class Handing final : public ryTCP {
 public:
  Handing() : ryTCP(0, 0) {}
  bool OnAccept(const char*, int, const ryAddress*) override { return true; }
  rySocket* NewConnection(pal::SOCKET handle) override {
    auto* child = new Replier(handle, childReplyBytes);
    child->closeSendMs = childCloseSendMs;
    child->AddRef();
    std::lock_guard<std::mutex> guard(lock);
    made.push_back(child);
    changed.notify_all();
    return child;
  }
  // The next child once it is open and has sent its own part (made is before it opens), within
  // timeoutMs; null when none came. The caller owns a reference.
  rySocket* Next(int timeoutMs) {
    rySocket* child = nullptr;
    {
      std::unique_lock<std::mutex> guard(lock);
      if (!changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return !made.empty(); })) return nullptr;
      child = made.front();
      made.pop_front();
    }
    auto* replier = static_cast<Replier*>(child);
    WaitFor([replier] { return replier->answered.load() || replier->closed.load(); }, timeoutMs);
    return child;
  }
  ~Handing() override {
    for (rySocket* c : made) c->Release();
  }
  unsigned childCloseSendMs = rySocket::kCloseSendMs;
  int childReplyBytes = 0;  // what each child sends from its own notification

 private:
  std::mutex lock;
  std::condition_variable changed;
  std::deque<rySocket*> made;
};

// Runs the Python peer against port and returns its line.
std::string RunPeer(const char* mode, std::uint16_t port, int count) {
  rytest::ChildProcess peer;
  if (!peer.Start("/usr/bin/python3", {RY_STREAM_PEER, mode, std::to_string(port), std::to_string(count)})) {
    return "not started";
  }
  auto [out, complete] = peer.ReadAll(60000);
  const int status = peer.Wait();
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "failed: " + out;
  return out;
}

// Reads until the end of the stream or an error: "end", "reset" or "timeout", with the bytes.
std::string HowItEnds(int fd, std::size_t* bytes, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  *bytes = 0;
  char chunk[65536];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) return "end";
    if (n < 0) return errno == ECONNRESET ? "reset" : "error";
    *bytes += static_cast<std::size_t>(n);
  }
  return "timeout";
}

using StreamEnd = LayerTest;

// The universal "reply, then close" from an application thread, then the reference let go: every
// byte of every reply arrives, followed by a clean end.
TEST_F(StreamEnd, CloseAfterSendsDeliversEveryAcceptedByte) {
  constexpr int kClients = kSanitized ? 20 : 50;
  Held<Handing> listener(new Handing);
  ASSERT_TRUE(listener->sckListen());
  std::atomic<int> refused{0};
  std::thread application([&] {
    const std::string piece(1250, 'p');
    for (int i = 0; i < kClients; ++i) {
      rySocket* child = listener->Next(20000);
      if (child == nullptr) return;
      for (int s = 0; s < 4; ++s) {
        if (!child->sckSend(piece.data(), static_cast<int>(piece.size()), nullptr, 10000)) refused.fetch_add(1);
      }
      child->sckClose();
      child->Release();
    }
  });
  const std::string line = RunPeer("whole", HostPort(listener->localAddress), kClients);
  application.join();
  EXPECT_EQ(refused.load(), 0);
  std::string sizes;
  for (int i = 0; i < kClients; ++i) sizes += i == 0 ? "5000" : ",5000";
  EXPECT_EQ(line, "whole " + std::to_string(kClients) + " of " + std::to_string(kClients) + ", resets 0, sizes " + sizes + "\n");
  listener->sckClose();
}

// A close that cannot deliver within its bound (the peer reads nothing) resets the connection,
// and the listener's close that closes that child still returns about as soon as before.
TEST_F(StreamEnd, WhatCannotGoWithinTheBoundEndsInAReset) {
  Held<Handing> listener(new Handing);
  listener->childCloseSendMs = 2000;
  ASSERT_TRUE(listener->sckListen());
  // A client with a small window that reads nothing until the server has given up.
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  ::setsockopt(client.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to = LoopbackIn(HostPort(listener->localAddress));
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(SendAll(client.Get(), "r", 1));
  Held<rySocket> child(listener->Next(10000));
  ASSERT_TRUE(child);
  // A small system buffer on the server's side too (the system would grow its own over time),
  // then sends until it and the queue are full (a send then times out).
  const int smallSend = 4096;
  pal::setsockopt(child->handle.load(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&smallSend), sizeof smallSend);
  const std::string piece(rySocket::kMaxSend, 'q');
  int sent = 0;
  while (sent < 20000 && child->sckSend(piece.data(), rySocket::kMaxSend, nullptr, 200)) ++sent;
  ASSERT_LT(sent, 20000) << "the peer took everything";
  ASSERT_GT(child->queuedBytes.load(), 0);
  const auto start = Clock::now();
  listener->sckClose();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000)) << "the listener's close waited for the drain";
  EXPECT_TRUE(child->closed.load());
  ASSERT_TRUE(WaitFor([&] { return child->handle.load() == 0; }, 20000)) << "the drain never ended";
  std::size_t bytes = 0;
  EXPECT_EQ(HowItEnds(client.Get(), &bytes, 10000), "reset") << "after " << bytes << " bytes";
  EXPECT_LT(bytes, static_cast<std::size_t>(sent) * rySocket::kMaxSend);
}

// An abortive close resets at once, whatever is queued; a plain close with nothing queued ends
// the stream cleanly.
TEST_F(StreamEnd, AbortResetsCloseWithNothingQueuedEnds) {
  struct Case {
    bool abortive;
    const char* ends;
  };
  for (const Case& c : {Case{true, "reset"}, Case{false, "end"}}) {
    Held<Handing> listener(new Handing);
    ASSERT_TRUE(listener->sckListen());
    Fd client = ConnectTo(HostPort(listener->localAddress));
    ASSERT_TRUE(SendAll(client.Get(), "r", 1));
    Held<rySocket> child(listener->Next(10000));
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->sckSend("bye", 3, nullptr, 1000));
    ASSERT_TRUE(WaitFor([&] { return child->sends.Count() == 0; }));
    if (c.abortive) {
      child->sckAbort();
    } else {
      child->sckClose();
    }
    std::size_t bytes = 0;
    EXPECT_EQ(HowItEnds(client.Get(), &bytes, 10000), c.ends) << (c.abortive ? "abort" : "close");
    listener->sckClose();
  }
}

// A peer that sends its request and half-closes gets the whole reply and then the end, whatever
// its size and whichever thread sends it: a reply larger than the queue from an application
// thread (which waits for room meanwhile), part from the child's notification and the rest from
// an application thread, and one from the notification alone. The application thread holds the
// child while it answers and lets go of it without closing it.
TEST_F(StreamEnd, HalfClosingPeerGetsTheWholeReply) {
  struct Case {
    int fromNotification;
    int fromApplication;
  };
  constexpr int kRuns = 3;
  for (const Case& c : {Case{0, 1 << 20}, Case{252 * 1024, 772 * 1024}, Case{200 * 1024, 0}}) {
    const std::string label = std::to_string(c.fromNotification) + " + " + std::to_string(c.fromApplication);
    Held<Handing> listener(new Handing);
    listener->childReplyBytes = c.fromNotification;
    ASSERT_TRUE(listener->sckListen());
    std::atomic<int> refused{0};
    std::thread application([&] {
      const std::string piece(rySocket::kMaxSend, 'a');
      for (int i = 0; i < kRuns; ++i) {
        rySocket* child = listener->Next(20000);
        if (child == nullptr) return;
        for (int at = 0; at < c.fromApplication; at += rySocket::kMaxSend) {
          if (!child->sckSend(piece.data(), std::min(rySocket::kMaxSend, c.fromApplication - at), nullptr, 10000)) {
            refused.fetch_add(1);
          }
        }
        if (static_cast<Replier*>(child)->refused.load() != 0) refused.fetch_add(1);
        child->Release();
      }
    });
    const std::string line = RunPeer("halfclose", HostPort(listener->localAddress), kRuns);
    application.join();
    EXPECT_EQ(refused.load(), 0) << label;
    const std::string size = std::to_string(c.fromNotification + c.fromApplication);
    EXPECT_EQ(line, "whole 3 of 3, resets 0, sizes " + size + "," + size + "," + size + "\n") << label;
    EXPECT_TRUE(WaitFor([&] { return listener->children.Size() == 0; })) << label << ": the server kept a child";
    listener->sckClose();
  }
}

}  // namespace
