// Test support for behaviour that shows only in a process of its own: running a helper program
// with its standard output on a pipe, reading what it prints, and the "key value" observations
// that helper programs print at the moments they watch (start of main, during exit).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace rytest {

// A helper program run with its standard output on a pipe (standard error is inherited, so
// sanitizer reports show in the test's log). The destructor kills and reaps a child that is
// still running, so no test leaves one behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // What the child gets besides its output pipe.
  struct Options {
    const std::string* input = nullptr;  // given: the child's standard input, then its end
    int inputFd = -1;                    // given: a descriptor to be the child's standard input
    int errorFd = -1;                    // given: a descriptor to be the child's standard error
    bool mergeStderr = false;            // standard error goes to the output pipe as well
  };

  // Starts path with args (argv[0] is path). False when the program could not be started.
  bool Start(const std::string& path, const std::vector<std::string>& args = {}) {
    return Start(path, args, Options{});
  }
  bool Start(const std::string& path, const std::vector<std::string>& args,
             const Options& options) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    int in[2] = {-1, -1};
    if (options.input != nullptr && ::pipe2(in, O_CLOEXEC) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);  // dup2 drops CLOEXEC
    if (options.mergeStderr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    if (in[0] >= 0) posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    if (options.inputFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, options.inputFd, STDIN_FILENO);
    }
    if (options.errorFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, options.errorFd, STDERR_FILENO);
    }
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (in[0] >= 0) {
      ::close(in[0]);
      // A short input fits the pipe, so writing it all before the child reads cannot block for
      // long; a child that ends without reading makes the write fail, which is fine.
      if (rc == 0) WriteAll(in[1], *options.input);
      ::close(in[1]);
    }
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return false;
    }
    fd_ = fds[0];
    return true;
  }

  pid_t Pid() const noexcept { return pid_; }

  // The next line of the child's output, without its line feed. False at the end of the output
  // or when no whole line came within timeoutMs.
  bool ReadLine(std::string& line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      if (!Fill(deadline)) return false;
    }
  }

  // Everything the child prints until it closes its output (normally: until it ends), waiting at
  // most timeoutMs. The second member is false on a time-out.
  std::pair<std::string, bool> ReadAll(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!eof_) {
      if (!Fill(deadline) && !eof_) return {std::move(buffer_), false};
    }
    return {std::move(buffer_), true};
  }

  void Signal(int signal) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
  }

  // Reaps the child and returns its wait status.
  int Wait() {
    if (pid_ <= 0) return -1;
    if (!reaped_) {
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    return status_;
  }

 private:
  // Reads what is there into the buffer, waiting until the deadline. False on a time-out or at
  // the end of the output.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  static void WriteAll(int fd, const std::string& text) {
    const sighandler_t previous = ::signal(SIGPIPE, SIG_IGN);
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::signal(SIGPIPE, previous);
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  bool eof_ = false;
  std::string buffer_;
};

// Helper programs print one observation per line: "<key> <integer>". Later lines win.
inline std::map<std::string, long long> ParseObservations(const std::string& text) {
  std::map<std::string, long long> seen;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    long long value;
    if (fields >> key >> value) seen[key] = value;
  }
  return seen;
}

// In a helper program: prints one observation and flushes it at once, so that it is not lost
// when a later step of the exit goes wrong.
inline void Observe(const char* key, long long value) {
  std::printf("%s %lld\n", key, value);
  std::fflush(stdout);
}

}  // namespace rytest
