// Standard output that a program can tell was written: every program here that prints a result
// or a rate line ends with a failure status of its own when that output cannot be written (a full
// disk, a closed descriptor), instead of running on, or exiting 0, as if it had been printed.
//
// A program calls ReserveStandardDescriptors first thing in main, before it opens anything, and
// OutputWritten after it prints what counts.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace ryapp {

namespace detail {
// Whether standard output was open when the program started; written once, by
// ReserveStandardDescriptors on the main thread before any other thread runs.
inline bool outputWasOpen = true;
}  // namespace detail

// Gives each closed standard descriptor (0, 1, 2) /dev/null, so that no descriptor the program
// opens later (a channel's file, a socket) becomes one of them and gets the program's output
// written into it; a closed standard output is remembered, and OutputWritten then says false.
inline void ReserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) detail::outputWasOpen = false;
    const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

// Flushes standard output; true when everything printed so far got out. On false, `why` says
// what went wrong ("standard output is closed", or the error of the failed write).
inline bool OutputWritten(std::string* why = nullptr) {
  // A line-buffered stream writes in the printf itself: a write that failed there left its
  // error in errno (the caller checks right after printing), and the flush then has nothing to
  // write and sets none.
  const int earlier = std::ferror(stdout) != 0 ? errno : 0;
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  const int error = errno != 0 ? errno : earlier;
  if (flushed && detail::outputWasOpen) return true;
  if (why != nullptr) {
    *why = !detail::outputWasOpen ? "standard output is closed"
                                  : (error != 0 ? std::strerror(error) : "write failed");
  }
  return false;
}

// Flushes standard output; when it could not be written, says so on standard error as
// "<program>: cannot write the output: <why>" and returns false.
inline bool CheckOutput(const char* program) {
  std::string why;
  if (OutputWritten(&why)) return true;
  std::fprintf(stderr, "%s: cannot write the output: %s\n", program, why.c_str());
  return false;
}

}  // namespace ryapp
