// What a thread of this process is doing, as /proc shows it: the system call it is in, and how
// often it has been switched out (a thread that sleeps without waking is switched out no more).
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace pal_test {

inline pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The system call a thread of this process is in (its number), or -1 when it runs; `args` gets
// its first four arguments when given.
inline long SyscallOf(pid_t tid, unsigned long long (*args)[4] = nullptr) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  file >> number;
  if (args != nullptr) file >> std::hex >> (*args)[0] >> (*args)[1] >> (*args)[2] >> (*args)[3];
  return file ? number : -1;
}

inline bool InEpollWait(pid_t tid) {
  const long n = SyscallOf(tid);
  return n == SYS_epoll_wait || n == SYS_epoll_pwait || n == SYS_epoll_pwait2;
}

// Voluntary and involuntary context switches of one thread of this process.
inline long SwitchesOf(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/status");
  long total = 0;
  for (std::string line; std::getline(file, line);) {
    if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

}  // namespace pal_test
