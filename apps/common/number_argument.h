// A command-line number: plain decimal digits only (no sign, no spaces, nothing after), within
// the range the option allows.
#pragma once

#include <cerrno>
#include <cstdlib>

namespace ryapp {

// True with `value` set when `text` is a decimal number in [low, high].
inline bool DecimalIn(const char* text, long low, long high, long& value) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtol(text, &end, 10);
  return errno == 0 && *end == '\0' && value >= low && value <= high;
}

}  // namespace ryapp
