// Runs the shutdown child program (shutdown_child.cpp) and collects its report.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

extern char** environ;

namespace shutdowntest {

struct Report {
  int exitStatus = -1;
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

inline Report RunChild(const char* scenario) {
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
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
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
