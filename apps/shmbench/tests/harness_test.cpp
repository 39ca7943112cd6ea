// shmbench run as a real process with its output on a pipe: the rate lines it prints, and what
// it leaves in /dev/shm once it has been stopped with SIGTERM. Both programs piped into a real
// `head -1`, which ends them with SIGPIPE.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/shmbench/time_period.h"
#include "pal/thread.h"
#include "pal/time.h"
#include "registry/tests/process_support.h"

#ifndef RY_SHMBENCH
#error "RY_SHMBENCH must name the program"
#endif
#ifndef RY_IPC_PROGRAM
#error "RY_IPC_PROGRAM must name the program"
#endif

namespace {

// Names under /dev/shm that belong to the channels of process pid (their base names carry it).
std::vector<std::string> ChannelFilesOf(pid_t pid) {
  char mark[32];
  std::snprintf(mark, sizeof mark, "IPC_%04u_", static_cast<unsigned>(pid));
  char building[48];
  std::snprintf(building, sizeof building, "ryfw.tmp.%u.", static_cast<unsigned>(pid));
  std::vector<std::string> found;
  if (DIR* dir = opendir("/dev/shm")) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name.rfind("ryfw.", 0) != 0) continue;
      if (name.find(mark) != std::string::npos || name.rfind(building, 0) == 0) found.push_back(name);
    }
    closedir(dir);
  }
  return found;
}

struct RateLine {
  long long server, client;
  unsigned long long rate, amount;
};

// Parses one line of the exact form "Server:%01d\tClient%01d\tRate: %01u\tAmount: %01u"; the
// numbers must be written as those conversions write them (no sign on the unsigned ones, no
// leading zeros), which printing them back checks.
bool ParseLine(const std::string& line, RateLine& out) {
  int used = -1;
  if (std::sscanf(line.c_str(), "Server:%lld\tClient%lld\tRate: %llu\tAmount: %llu%n", &out.server,
                  &out.client, &out.rate, &out.amount, &used) != 4 ||
      used != static_cast<int>(line.size())) {
    return false;
  }
  // sscanf is lenient about blanks, signs and zeros; the text must be exactly what the four
  // conversions print.
  char back[128];
  std::snprintf(back, sizeof back, "Server:%01d\tClient%01d\tRate: %01u\tAmount: %01u",
                static_cast<int>(out.server), static_cast<int>(out.client),
                static_cast<unsigned>(out.rate), static_cast<unsigned>(out.amount));
  return line == back;
}

TEST(ParseLine, AcceptsOnlyTheExactForm) {
  struct Case {
    const char* line;
    bool ok;
  };
  const Case cases[] = {
      {"Server:10\tClient12\tRate: 10\tAmount: 10", true},
      {"Server:0\tClient0\tRate: 0\tAmount: 0", true},
      {"Server: 10\tClient12\tRate: 10\tAmount: 10", false},   // space after "Server:"
      {"Server:10\tClient:12\tRate: 10\tAmount: 10", false},   // colon after "Client"
      {"Server:10 Client12 Rate: 10 Amount: 10", false},       // spaces for tabs
      {"Server:010\tClient12\tRate: 10\tAmount: 10", false},   // leading zero
      {"Server:10\tClient12\tRate: 10\tAmount: 10\r", false},  // trailing carriage return
  };
  for (const Case& c : cases) {
    RateLine parsed{};
    EXPECT_EQ(ParseLine(c.line, parsed), c.ok) << c.line;
  }
}

TEST(TimePeriod, RaisesTheResolutionForItsLifetime) {
  const pal::LONG before = pal::TimePeriodDepth();
  {
    ryTimePeriod period;
    EXPECT_EQ(pal::TimePeriodDepth(), before + 1);
  }
  EXPECT_EQ(pal::TimePeriodDepth(), before);
}

TEST(Shmbench, PrintsExactRateLinesAndLeavesNothingBehindAfterSigterm) {
  constexpr int kLines = 3;
  // The program ends by the signal, not by exit, so a thread-sanitizer report would not show in
  // its status: make the first report end it at once instead.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  const std::string options = std::string(tsan != nullptr ? tsan : "") + ":halt_on_error=1";
  setenv("TSAN_OPTIONS", options.c_str(), 1);
  rytest::ChildProcess child;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(child.Start(RY_SHMBENCH));

  std::vector<RateLine> lines;
  for (int i = 0; i < kLines; ++i) {
    std::string text;
    // Lines come once a second; the bound leaves room for slow sanitizer builds.
    ASSERT_TRUE(child.ReadLine(text, 30000)) << "line " << i << " did not come";
    if (i == 0) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      EXPECT_GE(elapsed.count(), 1000) << "the first line comes after more than a second";
    }
    RateLine line{};
    ASSERT_TRUE(ParseLine(text, line)) << "line " << i << ": '" << text << "'";
    lines.push_back(line);
  }
  // The channel's objects exist while it runs (so the check after SIGTERM looks at real names).
  EXPECT_FALSE(ChannelFilesOf(child.Pid()).empty());

  for (std::size_t i = 0; i < lines.size(); ++i) {
    const RateLine& l = lines[i];
    SCOPED_TRACE("line " + std::to_string(i));
    // One-byte messages, one message per read: as many bytes as read passes.
    EXPECT_EQ(l.amount, l.rate);
    EXPECT_GT(l.rate, 0u) << "the writer runs";
    // At most the channel's 127 blocks are written and not yet read; the writer counts a
    // message just after storing it, so its printed count may be one behind the reader's.
    EXPECT_GE(l.client - l.server, -1);
    EXPECT_LE(l.client - l.server, 127);
    if (i > 0) {
      EXPECT_EQ(static_cast<unsigned long long>(l.server - lines[i - 1].server), l.rate)
          << "every pass between two lines read one message";
    } else {
      EXPECT_EQ(static_cast<unsigned long long>(l.server), l.rate);
    }
  }

  child.Signal(SIGTERM);
  const int status = child.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  EXPECT_EQ(ChannelFilesOf(child.Pid()), std::vector<std::string>{});
}

// `program | head -1`, as a shell runs it: head takes the first line and ends, and the program's
// next line meets a pipe with no reader. It must end as Unix tools do, killed by SIGPIPE, and
// remove its names first.
class IntoHead : public ::testing::TestWithParam<const char*> {};

TEST_P(IntoHead, EndsOnSigpipeAndLeavesNothingBehind) {
  const char* const program = GetParam();
  int toHead[2], fromHead[2];
  ASSERT_EQ(pipe2(toHead, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromHead, O_CLOEXEC), 0);
  // Both get the default action for SIGPIPE whatever this process inherited, and no blocked
  // signals, as from an interactive shell.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  auto spawn = [&](std::vector<std::string> args, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  };
  const pid_t writer = spawn({program}, -1, toHead[1]);
  const pid_t head = spawn({"/usr/bin/head", "-1"}, toHead[0], fromHead[1]);
  posix_spawnattr_destroy(&attributes);
  close(toHead[0]);
  close(toHead[1]);
  close(fromHead[1]);
  ASSERT_GT(writer, 0);
  ASSERT_GT(head, 0);

  // What head printed, until it closes its output (it ends after the first line).
  std::string printed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fromHead[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    const ssize_t n = read(fromHead[0], chunk, sizeof chunk);
    if (n <= 0) break;
    printed.append(chunk, static_cast<std::size_t>(n));
  }
  close(fromHead[0]);
  int headStatus = 0;
  waitpid(head, &headStatus, 0);

  // The program's next line comes within about a second; give slow builds plenty more.
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(writer, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    pal::Sleep(10);
  }
  if (ended == 0) {
    kill(writer, SIGKILL);
    waitpid(writer, &status, 0);
  }
  EXPECT_NE(ended, 0) << program << " kept running after head ended";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
  EXPECT_EQ(ChannelFilesOf(writer), std::vector<std::string>{});
  EXPECT_TRUE(WIFEXITED(headStatus) && WEXITSTATUS(headStatus) == 0);
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one line: '" << printed << "'";
  RateLine line{};
  EXPECT_TRUE(ParseLine(printed.substr(0, printed.size() - 1), line)) << printed;
}

INSTANTIATE_TEST_SUITE_P(Programs, IntoHead, ::testing::Values(RY_SHMBENCH, RY_IPC_PROGRAM),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.index == 0 ? std::string("shmbench") : std::string("ipc");
                         });

}  // namespace
