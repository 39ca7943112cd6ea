// An accept that sckListen could not post (no descriptor to spare at that moment) is not lost:
// the sweep posts it once descriptors are there again, as it does for a replacement.
#include <gtest/gtest.h>

#include "net/tests/layer_fixture.h"

namespace {

using namespace rynet;

class ListenRetry : public LayerTest {};

TEST_F(ListenRetry, AcceptThatSckListenCannotPostIsPostedLater) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors while none is left";
#endif
  Held<Probe> listener = Listener();
  ASSERT_EQ(listener->accepts.Count(), 1);
  bool listened = false;
  {
    NoSpareDescriptors none;
    ASSERT_TRUE(none.Set());
    listened = listener->sckListen();  // a second accept: its accept socket cannot be made
  }
  EXPECT_TRUE(listened);
  EXPECT_TRUE(WaitFor([&] { return listener->accepts.Count() == 2; }, 5000))
      << "accepts in flight: " << listener->accepts.Count();
}

}  // namespace
