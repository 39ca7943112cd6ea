// A client that connects and never sends is dropped by the sweep after 6 to 7 s (more than 5
// whole seconds connected, found by a sweep at most half a second later). Slow by design.
#include <gtest/gtest.h>

#include "net/tests/net_test_support.h"

namespace {

using namespace rynet;

TEST(SilentClient, IsDroppedAfterSixToSevenSeconds) {
  ASSERT_TRUE(WaitFor(LayerDown));
  const int fds = OpenFds();
  {
    Held<Probe> listener = Listener();
    Fd client = ConnectTo(HostPort(listener->localAddress));
    ASSERT_TRUE(client);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(SeesEnd(client.Get(), 12000));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_GE(took.count(), 5500);
    EXPECT_LE(took.count(), 8000);
    // The failed accept is settled and replaced.
    EXPECT_TRUE(WaitFor([&] { return listener->accepts.Count() == 1; }));
    EXPECT_EQ(listener->children.Size(), 0);
    std::lock_guard<std::mutex> guard(listener->mutex);
    EXPECT_TRUE(listener->acceptData.empty()) << "OnAccept never heard of it";
  }
  EXPECT_TRUE(WaitFor(LayerDown));
  EXPECT_TRUE(WaitFor([&] { return OpenFds() == fds; }));
}

}  // namespace
