// Runs the shutdown child program (shutdown_child.cpp) and collects its report.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>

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

// Runs the child with `scenario` and reads its report. A child that has not ended within
// `limitMs` is killed (a shutdown that never ends must fail the test, not hang it).
inline Report RunChild(const char* scenario, int limitMs = 60000) {
  Report report;
  int out[2];
  if (pipe(out) != 0) return report;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  char program[] = RY_SHUTDOWN_CHILD;
  std::string arg = scenario;
  char* argv[] = {program, arg.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  if (spawned == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready == 0) {
        report.timedOut = true;
        kill(pid, SIGKILL);
        break;
      }
      if (ready < 0) continue;  // EINTR
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) continue;  // EINTR
      text.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    report.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(out[0]);
  std::istringstream lines(text);
  std::string key, value;
  while (lines >> key >> value) report.values[key] = value;
  return report;
}

}  // namespace shutdowntest
