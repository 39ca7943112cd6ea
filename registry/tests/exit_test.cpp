// The registries' teardown at process exit, watched from a helper process (exit_child.cpp): the
// order in which they go, their instance pointers cleared, and the range-node pool cleared by
// the lookup's destruction only when no other range-set holder is left.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <map>
#include <string>

#include "registry/tests/process_support.h"

#ifndef RY_EXIT_CHILD
#error "RY_EXIT_CHILD must name the helper program"
#endif

namespace {

using Observations = std::map<std::string, long long>;

Observations RunChild(const char* mode) {
  rytest::ChildProcess child;
  EXPECT_TRUE(child.Start(RY_EXIT_CHILD, {mode}));
  auto [out, complete] = child.ReadAll(60000);
  EXPECT_TRUE(complete) << "the helper did not end; output so far:\n" << out;
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << "; output:\n" << out;
  return rytest::ParseObservations(out);
}

struct Expect {
  const char* key;
  long long value;
};

void Check(const Observations& seen, std::initializer_list<Expect> expected) {
  for (const Expect& e : expected) {
    const auto it = seen.find(e.key);
    if (it == seen.end()) {
      ADD_FAILURE() << "no observation " << e.key;
      continue;
    }
    EXPECT_EQ(it->second, e.value) << e.key;
  }
}

TEST(RegistryExit, LookupIsLastPoolUserAndClearsThePool) {
  const Observations seen = RunChild("last");
  Check(seen, {
      // At the start of main every registry is there, the lookup the one pool user.
      {"main.network", 1}, {"main.lookup", 1}, {"main.file_manager", 1},
      {"main.range_users", 1}, {"main.range_chunks", 1},
      // The lookup goes after the file manager; while it tells its network's inner object it
      // still holds its two range nodes and counts as a pool user.
      {"lookup_close.network", 1}, {"lookup_close.lookup", 1}, {"lookup_close.file_manager", 0},
      {"lookup_close.range_users", 1}, {"lookup_close.range_nodes", 2},
      {"lookup_close.inner_destroyed", 1},
      // ryNetwork goes after the lookup, whose destruction emptied the range-node pool.
      {"network_held.network", 1}, {"network_held.lookup", 0}, {"network_held.file_manager", 0},
      {"network_held.range_users", 0}, {"network_held.range_chunks", 0},
      // After exit every instance pointer is null.
      {"final.network", 0}, {"final.lookup", 0}, {"final.file_manager", 0},
      {"final.range_users", 0}, {"final.range_chunks", 0},
  });
}

TEST(RegistryExit, LookupLeavesThePoolToAHolderThatOutlivesIt) {
  const Observations seen = RunChild("array-outlives");
  Check(seen, {
      {"lookup_close.range_users", 2},
      // The array's block still counts: the lookup's destruction must not free the chunks.
      {"network_held.lookup", 0}, {"network_held.range_users", 1}, {"network_held.range_chunks", 1},
      // The array went last and cleared the pool itself.
      {"final.network", 0}, {"final.range_users", 0}, {"final.range_chunks", 0},
  });
}

}  // namespace
