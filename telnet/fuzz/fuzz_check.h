// The one check every fuzz target of the line clients makes: a broken promise aborts, which
// libFuzzer reports as a crash and keeps the input of, and the check's line is named first.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace ryfuzz {

inline void Check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "check on line %d failed\n", line);
  std::abort();
}

}  // namespace ryfuzz
