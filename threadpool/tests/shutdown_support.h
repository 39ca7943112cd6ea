// Runs the shutdown child program (shutdown_child.cpp) and collects its report. A child can be
// started and collected later, so that several slow ones run side by side.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace shutdowntest {

struct Report {
  int exitStatus = -1;
  bool timedOut = false;  // the child was still running at the limit and was killed
  std::map<std::string, std::string> values;

  long long At(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? -2 : std::stoll(it->second);
  }
  std::string Text(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  }
  // Time from the end of main to the end of the pool's shutdown.
  long long Shutdown() const { return At("pool_gone") - At("main_end"); }
};

// The monotonic clock in milliseconds, truncated to 32 bits as the child's clock is.
inline std::uint32_t MonotonicMs32() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint32_t>(static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
}

// One running child: started by the constructor, collected by Finish.
class Child {
 public:
  // Starts the child with `args` (the scenario and its parameters). A child that has not ended
  // within `limitMs` of its start is killed (a shutdown that never ends must fail the test, not
  // hang it).
  explicit Child(std::vector<std::string> args, int limitMs = 60000)
      : deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs)) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    char program[] = RY_SHUTDOWN_CHILD;
    std::vector<char*> argv{program};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    out_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) (void)Finish();
  }

  // Reads the child's report until it ends (or is killed at its limit) and reaps it. The report
  // also holds process_end: when the parent saw the child end, on the child's clock.
  Report Finish() {
    Report report;
    if (pid_ <= 0) return report;
    std::string text;
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready == 0) {
        report.timedOut = true;
        kill(pid_, SIGKILL);
        break;
      }
      if (ready < 0) continue;  // EINTR
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) continue;  // EINTR
      text.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
    }
    const std::uint32_t ended = MonotonicMs32();
    pid_ = -1;
    close(out_);
    out_ = -1;
    report.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::istringstream lines(text);
    std::string key, value;
    while (lines >> key >> value) report.values[key] = value;
    if (report.values.count("clock_at_start") != 0) {
      // Unsigned 32-bit difference, as the child counts its own times.
      const auto start = static_cast<std::uint32_t>(std::stoull(report.values["clock_at_start"]));
      report.values["process_end"] = std::to_string(static_cast<std::uint32_t>(ended - start));
    }
    return report;
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
  pid_t pid_ = -1;
  int out_ = -1;
};

// Runs the child with `scenario` and reads its report.
inline Report RunChild(const char* scenario, int limitMs = 60000) {
  return Child({scenario}, limitMs).Finish();
}

}  // namespace shutdowntest
