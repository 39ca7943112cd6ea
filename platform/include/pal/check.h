// RY_ASSERT(condition): a check of something the code relies on and cannot recover from, such
// as "this hold is never the last" or "a woken sleeper was counted". It is on in builds that
// define RY_ASSERTIONS (the asan and tsan presets): there a condition found false prints its
// text, file and line to stderr and aborts. Elsewhere the condition is compiled (so it stays
// valid code) but never evaluated: it must have no side effect the program needs.
#pragma once

#if defined(RY_ASSERTIONS)
#include <cstdio>
#include <cstdlib>

namespace pal::detail {
[[noreturn]] inline void AssertionFailed(const char* condition, const char* file, int line) noexcept {
  std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}
}  // namespace pal::detail

#define RY_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::pal::detail::AssertionFailed(#condition, __FILE__, __LINE__))
#define RY_ASSERTIONS_ON 1
#else
#define RY_ASSERT(condition) static_cast<void>(sizeof(static_cast<bool>(condition)))
#define RY_ASSERTIONS_ON 0
#endif
