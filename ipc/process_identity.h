// Which process holds a role in a channel, as one 64-bit word that a section can keep: the
// process id in the low half and the low 32 bits of its start time (clock ticks after boot, from
// /proc) in the high half, so that a process that later gets the same id never passes for the
// one that held the role. A forked child has an id of its own: it never passes for its parent.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ryChannel {

namespace detail {
// The start time of process pid, 0 when there is no such process or it has ended (a zombie
// that its parent has not reaped yet has let go of everything: it counts as ended).
inline std::uint32_t StartTicks(std::uint32_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // "pid (comm) state ppid ...": comm may hold anything, so fields count from its last ')'.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr || p[1] != ' ') return 0;
  p += 2;
  if (*p == 'Z' || *p == 'X' || *p == 'x') return 0;
  // The state is field 3; the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return 0;
    ++p;
  }
  const std::uint64_t ticks = std::strtoull(p, nullptr, 10);
  // 0 means "none" here; a process started in the first tick after boot is given 1.
  return static_cast<std::uint32_t>(ticks) == 0 ? 1u : static_cast<std::uint32_t>(ticks);
}
}  // namespace detail

// The calling process's identity; 0 when /proc cannot tell (then no role can be checked).
inline std::uint64_t SelfIdentity() {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::uint32_t start = detail::StartTicks(pid);
  return start == 0 ? 0 : (std::uint64_t{start} << 32) | pid;
}

// True while the process of that identity runs.
inline bool IdentityAlive(std::uint64_t identity) {
  const auto pid = static_cast<std::uint32_t>(identity);
  return pid != 0 && detail::StartTicks(pid) == static_cast<std::uint32_t>(identity >> 32);
}

}  // namespace ryChannel
