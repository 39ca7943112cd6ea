// Clocks, the timer-resolution count and the calendar conversions.
//
// Where this departs from Windows, and why:
// - timeGetTime and GetTickCount are the same clock, CLOCK_MONOTONIC in milliseconds truncated
//   to 32 bits (Windows ticks from boot at the timer resolution; CLOCK_MONOTONIC also starts
//   at boot and stops while the machine is suspended).
// - Linux timers are not coarsened by a global tick, so timeBeginPeriod/timeEndPeriod change
//   nothing; they keep a balanced process-wide count. Any period from 1 ms to 1000 s is
//   accepted; 0, or an end without a begin, fails with TIMERR_NOCANDO.
// - SystemTimeToFileTime ignores wDayOfWeek, as Windows does, and accepts the years 1601 to
//   30827.
#include "pal/time.h"

#include <time.h>

#include <atomic>
#include <cstdint>

namespace pal {
namespace {

std::atomic<LONG> g_periodDepth{0};
std::atomic<DWORD> g_tickShift{0};

constexpr std::uint64_t kTicksPerSecond = 10'000'000;      // FILETIME: 100 ns
constexpr std::int64_t kDaysFrom1601To1970 = 134'774;

DWORD MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
  // Relaxed: a test-only offset; the truncation to 32 bits is the point.
  return static_cast<DWORD>(ms) + g_tickShift.load(std::memory_order_relaxed);
}

// Days since 1970-01-01 of a proleptic Gregorian date (the usual era-based conversion).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

bool IsLeap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

DWORD timeGetTime() { return MonotonicMilliseconds(); }
DWORD GetTickCount() { return MonotonicMilliseconds(); }

MMRESULT timeBeginPeriod(UINT periodMs) {
  if (periodMs == 0 || periodMs > 1'000'000) return TIMERR_NOCANDO;
  // Relaxed: the count orders nothing else.
  g_periodDepth.fetch_add(1, std::memory_order_relaxed);
  return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT periodMs) {
  if (periodMs == 0 || periodMs > 1'000'000) return TIMERR_NOCANDO;
  LONG depth = g_periodDepth.load(std::memory_order_relaxed);
  while (depth > 0) {
    if (g_periodDepth.compare_exchange_weak(depth, depth - 1, std::memory_order_relaxed)) return TIMERR_NOERROR;
  }
  return TIMERR_NOCANDO;
}

LONG TimePeriodDepth() { return g_periodDepth.load(std::memory_order_relaxed); }

void GetSystemTime(SYSTEMTIME* time) {
  if (time == nullptr) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t seconds = now.tv_sec;
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  time->wYear = static_cast<WORD>(utc.tm_year + 1900);
  time->wMonth = static_cast<WORD>(utc.tm_mon + 1);
  time->wDayOfWeek = static_cast<WORD>(utc.tm_wday);
  time->wDay = static_cast<WORD>(utc.tm_mday);
  time->wHour = static_cast<WORD>(utc.tm_hour);
  time->wMinute = static_cast<WORD>(utc.tm_min);
  time->wSecond = static_cast<WORD>(utc.tm_sec > 59 ? 59 : utc.tm_sec);
  time->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1'000'000);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* time, FILETIME* fileTime) {
  if (time == nullptr || fileTime == nullptr) return FALSE;
  const SYSTEMTIME& t = *time;
  if (t.wYear < 1601 || t.wYear > 30827 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
      t.wDay > DaysInMonth(t.wYear, t.wMonth) || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59 ||
      t.wMilliseconds > 999) {
    return FALSE;
  }
  const std::int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay) + kDaysFrom1601To1970;
  const auto seconds = static_cast<std::uint64_t>(days) * 86'400u + t.wHour * 3600u + t.wMinute * 60u + t.wSecond;
  const std::uint64_t ticks = seconds * kTicksPerSecond + t.wMilliseconds * 10'000u;
  fileTime->dwLowDateTime = static_cast<DWORD>(ticks);
  fileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return TRUE;
}

namespace testing {
void ShiftTickCount(DWORD offset) { g_tickShift.store(offset, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace pal
