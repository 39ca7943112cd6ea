// The fixture of the socket layer's tests: each starts with no socket alive and must leave none
// behind, nor any descriptor.
#pragma once

#include <gtest/gtest.h>

#include "net/tests/net_test_support.h"

namespace rynet {

class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WaitFor(LayerDown)) << "a socket of an earlier test is still alive";
    fds_ = OpenFds();
  }
  void TearDown() override {
    EXPECT_TRUE(WaitFor(LayerDown)) << "socket users " << socketUsers.load();
    EXPECT_TRUE(WaitFor([&] { return OpenFds() == fds_; })) << OpenFds() << " vs " << fds_;
  }
  int fds_ = 0;
};

// Counts the calls of a listener's removalHandler.
struct RemovalCounter {
  std::atomic<int> removed{0};
  void Removed(const ryAddress*) { removed.fetch_add(1); }
  ryHandler<const ryAddress*> Handler() {
    return ryHandler<const ryAddress*>::Member<&RemovalCounter::Removed>(this);
  }
};

}  // namespace rynet
