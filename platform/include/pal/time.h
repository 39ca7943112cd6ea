// Clocks and the system timer resolution.
#pragma once

#include "pal/types.h"

namespace pal {

// Milliseconds of CLOCK_MONOTONIC truncated to 32 bits: differences taken in unsigned 32-bit
// arithmetic survive the wrap.
DWORD timeGetTime();
DWORD GetTickCount();

inline constexpr MMRESULT TIMERR_NOERROR = 0;
inline constexpr MMRESULT TIMERR_NOCANDO = 97;

// Linux timers need no raised resolution; these keep a balanced, process-wide count of raises
// so that callers' pairing can be checked. timeEndPeriod without a matching begin fails.
MMRESULT timeBeginPeriod(UINT periodMs);
MMRESULT timeEndPeriod(UINT periodMs);
// Number of timeBeginPeriod calls not yet matched by timeEndPeriod.
LONG TimePeriodDepth();

struct SYSTEMTIME {
  WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
struct FILETIME {
  DWORD dwLowDateTime, dwHighDateTime;
};

// The current time in UTC.
void GetSystemTime(SYSTEMTIME* time);
// 100-nanosecond ticks since 1601-01-01 UTC. FALSE for a date out of range.
BOOL SystemTimeToFileTime(const SYSTEMTIME* time, FILETIME* fileTime);

namespace testing {
// Adds `offset` milliseconds to what timeGetTime and GetTickCount return, so that tests can put
// the 32-bit clock just before its wrap and check that elapsed-time arithmetic survives it.
void ShiftTickCount(DWORD offset);
}  // namespace testing

}  // namespace pal
