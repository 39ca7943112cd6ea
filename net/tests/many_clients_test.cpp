// A server keeps taking connections while earlier ones wait for their first data: an independent
// Python client opens many connections before it sends on any, and is then served on every one
// of them, the last-opened first. Every child and descriptor is gone once the client has closed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <string>

#include "net/tests/layer_fixture.h"
#include "registry/tests/process_support.h"

#ifndef RY_MANY_CLIENTS
#error "RY_MANY_CLIENTS must name the Python client"
#endif

namespace {

using namespace rynet;

using ManyClients = LayerTest;

TEST_F(ManyClients, ConnectionsOpenedBeforeAnySendAreAllServed) {
  // One descriptor per connection on this side: as many as the limit allows, up to 2000 (fewer
  // under the sanitizers, which are slow to make them).
  const RaisedDescriptorLimit limit;
  const int count = std::min(kSanitized ? 1000 : 2000, limit.Room());
  ASSERT_GT(count, 100) << "too few descriptors for the test";

  // One accept in flight: every other connection must be taken while that one waits.
  Held<Probe> listener(new Probe(0));
  listener->childOnData = [](Probe* child, const char* data, int length) {
    child->sckSend(data, length, nullptr, 10000);
  };
  ASSERT_TRUE(listener->sckListen());
  rytest::ChildProcess client;
  ASSERT_TRUE(client.Start("/usr/bin/python3", {RY_MANY_CLIENTS, std::to_string(HostPort(listener->localAddress)),
                                                std::to_string(count)}));
  auto [out, complete] = client.ReadAll(120000);
  const int status = client.Wait();
  EXPECT_TRUE(complete) << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(out, "served " + std::to_string(count) + "\n");
  {
    std::lock_guard<std::mutex> guard(listener->mutex);
    EXPECT_EQ(listener->acceptData.size(), static_cast<std::size_t>(count));
  }
  // The client closed them all: every child goes, and only the one accept is left.
  EXPECT_TRUE(WaitFor([&] { return listener->children.Size() == 0 && listener->accepts.Count() == 1; }, 30000))
      << "children " << listener->children.Size() << ", accepts " << listener->accepts.Count();
  listener->sckClose();
  listener.reset();
  EXPECT_TRUE(WaitFor(LayerDown));
}

}  // namespace
