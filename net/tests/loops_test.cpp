// The controller's worker loops: how many there are (the processors the process may run on, or
// what the program set) and that an idle layer does not wake them.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "net/tests/layer_fixture.h"

namespace {

using namespace rynet;

// Context switches of every thread of this process but the calling one.
long OtherThreadsSwitches() {
  const auto self = static_cast<long>(::syscall(SYS_gettid));
  long total = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::stol(e->d_name) == self) continue;
      std::ifstream file(std::string("/proc/self/task/") + e->d_name + "/status");
      for (std::string line; std::getline(file, line);) {
        if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
      }
    }
    ::closedir(d);
  }
  return total;
}

class Loops : public LayerTest {
 protected:
  void TearDown() override {
    rySocket::SetWorkerLoops(0);
    LayerTest::TearDown();
  }
};

TEST_F(Loops, AProgramSetsTheirNumberBeforeTheFirstSocket) {
  for (const std::uint32_t loops : {3u, 1u}) {
    SCOPED_TRACE(loops);
    rySocket::SetWorkerLoops(loops);
    EXPECT_EQ(rySocket::WorkerLoops(), loops);
    {
      Held<Probe> listener = Listener();
      rySocketController* const controller = rySocketController::Instance();
      ASSERT_NE(controller, nullptr);
      EXPECT_EQ(controller->threadCount, loops);
      EXPECT_TRUE(WaitFor([&] { return controller->workers.Count() == static_cast<std::int32_t>(loops); }));
      // Served by that many loops all the same.
      Fd client = ConnectTo(HostPort(listener->localAddress));
      ASSERT_TRUE(SendAll(client.Get(), "x", 1));
      EXPECT_TRUE(listener->Until([&] { return listener->acceptData.size() == 1; }));
      listener->sckClose();
    }
    ASSERT_TRUE(WaitFor(LayerDown));
  }
}

// Under a mask of two processors (set in a process of its own, as taskset would), the layer runs
// two loops, however many processors the machine has.
TEST(LoopCount, FollowsTheProcessAffinityMask) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "needs two processors";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
          if (CPU_ISSET(cpu, &mine)) {
            CPU_SET(cpu, &two);
            ++taken;
          }
        }
        if (::sched_setaffinity(0, sizeof two, &two) != 0) _exit(2);
        if (rySocket::WorkerLoops() != 2) _exit(3);
        auto* socket = new Probe(0);
        rySocketController* const controller = rySocketController::Instance();
        if (controller == nullptr || controller->threadCount != 2) _exit(4);
        if (!WaitFor([&] { return controller->workers.Count() == 2; })) _exit(5);
        socket->Release();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// An idle layer sleeps: with a listener whose accept waits for a connection, no loop wakes.
TEST_F(Loops, AnIdleLayerDoesNotWake) {
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer the platform's waits sleep in slices (platform/README.md).
  GTEST_SKIP() << "waits wake every 100 ms under ThreadSanitizer";
#endif
  rySocket::SetWorkerLoops(4);
  Held<Probe> listener = Listener();
  rySocketController* const controller = rySocketController::Instance();
  ASSERT_TRUE(WaitFor([&] { return controller->workers.Count() == 4; }));
  // A connection that comes and goes, so that every loop has passed through its wait once.
  {
    Fd client = ConnectTo(HostPort(listener->localAddress));
    ASSERT_TRUE(SendAll(client.Get(), "x", 1));
    ASSERT_TRUE(listener->Until([&] { return listener->acceptData.size() == 1; }));
  }
  ASSERT_TRUE(WaitFor([&] { return listener->children.Size() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the loops settle
  const long before = OtherThreadsSwitches();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long woke = OtherThreadsSwitches() - before;
  EXPECT_LE(woke, 4) << "the layer's threads woke " << woke << " times in an idle second";
  listener->sckClose();
}

}  // namespace
