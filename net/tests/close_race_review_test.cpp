// A close made by an application thread while the connect's completion is being handled: the
// socket stays closed, and its OnClose is not called a second time.
#include <gtest/gtest.h>

#include <atomic>

#include "net/tests/layer_fixture.h"

namespace {

using namespace rynet;

class CloseRace : public LayerTest {};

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

TEST_F(CloseRace, CloseWhileTheConnectCompletesStaysClosed) {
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
