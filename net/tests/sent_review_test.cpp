// A stream send made from inside OnSent: the next piece goes out once the previous one has
// completed, which is what OnSent says.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "net/tests/layer_fixture.h"

namespace {

using namespace rynet;

class SentChain : public LayerTest {};

// Only the first OnSent call sends "2"; its outcome goes into atomics that the test body polls.
class Chained : public Probe {
 public:
  void OnSent(int bytes, const ryAddress* to) override {
    Probe::OnSent(bytes, to);
    // The exchange returns true on every later call, so the completion of "2" does not start a
    // third send.
    if (chained.exchange(true)) return;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = sckSend("2", 1, nullptr, 3000);
    waitedMs.store(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count()));
    // Stored last: once the test sees a value other than -1, waitedMs is already set.
    secondSent.store(ok ? 1 : 0);
  }
  std::atomic<bool> chained{false};
  // -1 until the nested send returns, then 1 if it was accepted or 0 if not.
  std::atomic<int> secondSent{-1};
  std::atomic<int> waitedMs{-1};
};

TEST_F(SentChain, StreamSendFromOnSentGoesOut) {
  std::uint16_t port = 0;
  Fd server = ListenOn(&port);
  ASSERT_TRUE(server);
  Held<Chained> s(new Chained);
  ASSERT_TRUE(s->sckConnect(Target(port).c_str(), nullptr, 0));
  ASSERT_TRUE(s->WaitConnected(5000));
  Fd peer(::accept(server.Get(), nullptr, nullptr));
  ASSERT_TRUE(peer);
  // Takes the connect's zero byte off the stream, so the last read gets exactly "12".
  ASSERT_EQ(Read(peer.Get(), 1, 5000), std::string(1, '\0'));
  ASSERT_TRUE(s->sckSend("1", 1, nullptr, 3000));
  // Longer than the nested send's 3000 ms time-out, so a send that gives up shows as 0 below.
  ASSERT_TRUE(WaitFor([&] { return s->secondSent.load() != -1; }, 10000));
  EXPECT_EQ(s->secondSent.load(), 1) << "the send inside OnSent gave up after " << s->waitedMs.load()
                                     << " ms";
  EXPECT_EQ(Read(peer.Get(), 2, 5000), "12");
}

}  // namespace
