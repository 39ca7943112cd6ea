// shmbench run as a real process with its output on a pipe: the rate lines it prints, and what
// it leaves in /dev/shm once it has been stopped with SIGTERM.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/shmbench/time_period.h"
#include "pal/time.h"
#include "registry/tests/process_support.h"

#ifndef RY_SHMBENCH
#error "RY_SHMBENCH must name the program"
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

}  // namespace
