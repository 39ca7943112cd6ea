// Sockets still alive at exit, watched in a process of its own (exit_child.cpp).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <map>
#include <string>

#include "registry/tests/process_support.h"

#ifndef RY_NET_EXIT_CHILD
#error "RY_NET_EXIT_CHILD must name the helper program"
#endif

namespace {

struct ChildRun {
  std::map<std::string, long long> seen;
  std::string out;
  int status = -1;
  long long ms = 0;
};

ChildRun RunChild(const char* mode) {
  ChildRun run;
  rytest::ChildProcess child;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(child.Start(RY_NET_EXIT_CHILD, {mode}));
  auto [out, complete] = child.ReadAll(60000);
  EXPECT_TRUE(complete) << "the helper did not end; output so far:\n" << out;
  run.status = child.Wait();
  run.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  run.out = out;
  run.seen = rytest::ParseObservations(out);
  return run;
}

long long Seen(const ChildRun& run, const char* key) {
  const auto it = run.seen.find(key);
  if (it == run.seen.end()) {
    ADD_FAILURE() << "no observation " << key << "; output:\n" << run.out;
    return -1000;
  }
  return it->second;
}

TEST(NetExit, SocketHeldByTheRegistryGoesAtExitWithoutHoldingItUp) {
  const ChildRun run = RunChild("held");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << run.out;
  EXPECT_EQ(Seen(run, "main.receives"), 1);
  EXPECT_GT(Seen(run, "main.workers"), 0);
  // The loops end with the thread pool, not after its 8 s bound.
  EXPECT_LT(run.ms, 5000);
  EXPECT_EQ(Seen(run, "final.destroyed"), 1) << "its receive came back after the loops had gone";
  EXPECT_EQ(Seen(run, "final.socket_users"), 0);
  EXPECT_EQ(Seen(run, "final.controller"), 0);
}

TEST(NetExit, LastSocketReleasedInItsNotificationRightBeforeExit) {
  const ChildRun run = RunChild("notification");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << run.out;
  EXPECT_EQ(Seen(run, "final.destroyed"), 1);
  EXPECT_EQ(Seen(run, "final.socket_users"), 0);
  EXPECT_LT(run.ms, 5000);
}

// std::exit called inside a notification, on a worker loop's thread, exits as promptly as the
// other exits: the other loops end at once, and nothing waits for the loop that called it.
// A few runs: whether the loops slept on depended on where the wake-ups went.
TEST(NetExit, ExitInsideANotificationIsPrompt) {
  for (int i = 0; i < 4; ++i) {
    const ChildRun run = RunChild(i % 2 == 0 ? "exiting" : "exiting-stream");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << run.out;
    EXPECT_LT(run.ms, 5000) << "run " << i << ": the exit waited out the thread pool's 8 s bound";
  }
}

TEST(NetExit, SendWaitingInsideANotificationDoesNotHoldUpTheExit) {
  const ChildRun run = RunChild("sending");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << run.out;
  EXPECT_EQ(Seen(run, "main.sent_some"), 1);
  EXPECT_LT(run.ms, 5000) << "the wait ends with the thread pool, not after its 8 s bounds";
  EXPECT_EQ(Seen(run, "final.socket_users"), 0);
}

// The sweep that would post the missing accept (and, for a released listener, let it go) runs
// no more once the loops have ended: the last release must let the listener go itself.
// Released by the registry at exit, after the loops (then the last release serves what is
// left), or on a loop that ends right after.
TEST(NetExit, ListenerWaitingOnTheSweepGoesAtExit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "UBSan's type checks need descriptors while none is left";
#endif
  for (const char* mode : {"retrying", "retrying-loop"}) {
    const ChildRun run = RunChild(mode);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << mode << " " << run.status << "\n" << run.out;
    EXPECT_EQ(Seen(run, "main.accepts"), 0) << mode << ": the accept was posted after all";
    EXPECT_EQ(Seen(run, "final.socket_users"), 0) << mode;
    EXPECT_EQ(Seen(run, "final.destroyed"), 1) << mode;
  }
}

}  // namespace
