// The start-up and exit order of the framework's process globals, watched from a helper
// program that links the framework (startup_child.cpp): what main finds ready, and the order in
// which the services go at exit: the thread pool first, then the file manager, the pipe lookup
// and ryNetwork, and the string pool after all of them.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <map>
#include <string>

#include "registry/tests/process_support.h"

#ifndef RY_STARTUP_CHILD
#error "RY_STARTUP_CHILD must name the helper program"
#endif

namespace {

class StartupOrder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rytest::ChildProcess child;
    ASSERT_TRUE(child.Start(RY_STARTUP_CHILD));
    auto [out, complete] = child.ReadAll(60000);
    output_ = out;
    ASSERT_TRUE(complete) << "the helper did not end; output so far:\n" << out;
    status_ = child.Wait();
    seen_ = rytest::ParseObservations(out);
  }

  static long long Seen(const std::string& key) {
    const auto it = seen_.find(key);
    if (it == seen_.end()) {
      ADD_FAILURE() << "no observation " << key << "; output:\n" << output_;
      return -1000;
    }
    return it->second;
  }

  struct Expect {
    const char* key;
    long long value;
  };
  static void Check(std::initializer_list<Expect> expected) {
    for (const Expect& e : expected) EXPECT_EQ(Seen(e.key), e.value) << e.key;
  }

  static inline std::string output_;
  static inline int status_ = -1;
  static inline std::map<std::string, long long> seen_;
};

TEST_F(StartupOrder, HelperExitsCleanly) {
  // Also fails when a sanitizer found a fault anywhere in the exit sequence.
  EXPECT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0)
      << "status " << status_ << "; output:\n" << output_;
}

TEST_F(StartupOrder, MainStartsWithEveryGlobalReady) {
  Check({
      {"main.string_chunks", 1}, {"main.range_chunks", 1}, {"main.range_users", 1},
      {"main.pool", 1}, {"main.network", 1}, {"main.lookup", 1}, {"main.file_manager", 1},
      // Nothing was asked of the factory and no thread was started before main.
      {"main.subscription_batches", 0}, {"main.live_threads", 0},
      {"main.job_wait", 0}, {"main.job_runs", 1},
  });
}

TEST_F(StartupOrder, ThreadPoolGoesFirst) {
  Check({
      {"drain.pool", 1}, {"drain.network", 1}, {"drain.lookup", 1}, {"drain.file_manager", 1},
      {"drain.string_chunks", 1}, {"drain.range_users", 1}, {"drain.first_class", -1},
  });
}

TEST_F(StartupOrder, ServicesGoInReverseOrderOfConstruction) {
  Check({
      // The pool and the file manager have gone when the lookup goes...
      {"lookup_close.pool", 0}, {"lookup_close.file_manager", 0},
      {"lookup_close.lookup", 1}, {"lookup_close.network", 1}, {"lookup_close.range_users", 1},
      // ...and the lookup, with its range nodes, when ryNetwork goes.
      {"network_held.lookup", 0}, {"network_held.network", 1}, {"network_held.range_users", 0},
      {"network_held.range_chunks", 0},
  });
}

TEST_F(StartupOrder, StringPoolIsClearedAfterTheServices) {
  Check({
      {"lookup_close.string_chunks", 1},
      {"network_held.string_chunks", 1},
      {"final.string_chunks", 0}, {"final.range_chunks", 0},
      {"final.pool", 0}, {"final.network", 0}, {"final.lookup", 0}, {"final.file_manager", 0},
  });
}

}  // namespace
