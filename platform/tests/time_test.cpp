// Clocks, the timer-resolution count, calendar conversions, COM initialisation and UUIDs.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <set>
#include <thread>
#include <tuple>

#include "pal/com.h"
#include "pal/thread.h"
#include "pal/time.h"
#include "pal/uuid.h"

namespace {

using pal::DWORD;

TEST(Clock, TicksAreMonotonicMillisecondsOfBothClocks) {
  const DWORD a = pal::GetTickCount();
  const DWORD b = pal::timeGetTime();
  pal::Sleep(20);
  const DWORD c = pal::GetTickCount();
  // The unsigned difference also catches a second clock that lags behind the first: a result of -1
  // becomes 4,294,967,295, far over the limit.
  EXPECT_LT(static_cast<DWORD>(b - a), 1000u);
  EXPECT_GE(static_cast<DWORD>(c - a), 20u);
  EXPECT_LT(static_cast<DWORD>(c - a), 10'000u);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto ms = static_cast<DWORD>(static_cast<unsigned long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000);
  // The tick count is read after ms and may be slightly ahead. Adding 1000 keeps a small negative
  // difference from wrapping: -3 becomes 997. Differences from -1000 to 999 pass.
  EXPECT_LT(static_cast<DWORD>(ms - pal::GetTickCount() + 1000), 2000u) << "CLOCK_MONOTONIC in ms";
}

// With the clock put just before its 32-bit wrap, an elapsed time taken across the wrap in
// unsigned arithmetic is still right.
TEST(Clock, ElapsedTimeSurvivesTheWrap) {
  const DWORD now = pal::GetTickCount();
  // The shifted clock reads about 4,294,967,285. Forty milliseconds later it has wrapped to 29,
  // and 29 - 4,294,967,285 in 32 bits is 40 again. The later reading comes from timeGetTime, so
  // the shift has to apply to both clocks.
  pal::testing::ShiftTickCount(0xFFFFFFFFu - now - 10);  // about 10 ms before the wrap
  const DWORD before = pal::GetTickCount();
  pal::Sleep(40);
  const DWORD after = pal::timeGetTime();
  // The shift is process-wide state; it is undone before the checks so that later tests see the
  // real clock.
  pal::testing::ShiftTickCount(0);
  EXPECT_GT(before, 0xFFFF0000u);
  EXPECT_LT(after, before) << "the clock wrapped";
  EXPECT_GE(static_cast<DWORD>(after - before), 40u);
  EXPECT_LT(static_cast<DWORD>(after - before), 10'000u);
}

TEST(TimerPeriod, BeginsAndEndsAreCountedAndMustBalance) {
  // The depth is compared with its starting value, as the process may already hold periods of its
  // own.
  const pal::LONG base = pal::TimePeriodDepth();
  EXPECT_EQ(pal::timeBeginPeriod(1), pal::TIMERR_NOERROR);
  EXPECT_EQ(pal::timeBeginPeriod(1), pal::TIMERR_NOERROR);
  EXPECT_EQ(pal::TimePeriodDepth(), base + 2);
  std::thread other([] { EXPECT_EQ(pal::timeEndPeriod(1), pal::TIMERR_NOERROR); });  // process-wide
  other.join();
  EXPECT_EQ(pal::timeEndPeriod(1), pal::TIMERR_NOERROR);
  EXPECT_EQ(pal::TimePeriodDepth(), base);
  EXPECT_EQ(pal::timeBeginPeriod(0), pal::TIMERR_NOCANDO);
  // An unmatched end can be tried only from a depth of zero; otherwise it would use up a begin
  // that belongs to someone else.
  if (base == 0) {
    EXPECT_EQ(pal::timeEndPeriod(1), pal::TIMERR_NOCANDO);
  }
  EXPECT_EQ(pal::TimePeriodDepth(), base);
}

// Does no checking, so the tests can also build impossible dates. The weekday stays 0 whatever the
// date is.
pal::SYSTEMTIME Date(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  pal::SYSTEMTIME t{};
  t.wYear = static_cast<pal::WORD>(y);
  t.wMonth = static_cast<pal::WORD>(mo);
  t.wDay = static_cast<pal::WORD>(d);
  t.wHour = static_cast<pal::WORD>(h);
  t.wMinute = static_cast<pal::WORD>(mi);
  t.wSecond = static_cast<pal::WORD>(s);
  t.wMilliseconds = static_cast<pal::WORD>(ms);
  return t;
}

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
unsigned long long Ticks(const pal::FILETIME& f) {
  return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

// A day is 86,400 s of 10,000,000 ticks, which gives the 864,000,000,000 of the second case. The
// others cover the Unix epoch, the leap day of a century year divisible by 400, and the first
// second beyond a signed 32-bit time_t.
TEST(Calendar, SystemTimeToFileTimeCountsHundredNanosecondsSince1601) {
  const struct {
    pal::SYSTEMTIME date;
    unsigned long long ticks;
  } cases[] = {
      {Date(1601, 1, 1), 0ull},
      {Date(1601, 1, 2), 864'000'000'000ull},
      {Date(1970, 1, 1), 116'444'736'000'000'000ull},
      {Date(2000, 2, 29, 12, 30, 15, 250), 125'963'010'152'500'000ull},
      {Date(2038, 1, 19, 3, 14, 8), 137'919'572'480'000'000ull},
  };
  for (const auto& c : cases) {
    pal::FILETIME f{};
    ASSERT_TRUE(pal::SystemTimeToFileTime(&c.date, &f)) << c.date.wYear;
    EXPECT_EQ(Ticks(f), c.ticks) << c.date.wYear;
  }
  // Each date breaks a single rule: a year before 1601, a leap day in 1900, which was no leap
  // year, then month, day, hour, minute, second and millisecond just out of range.
  for (const pal::SYSTEMTIME& bad : {Date(1600, 12, 31), Date(1900, 2, 29), Date(2001, 13, 1), Date(2001, 4, 31),
                                     Date(2001, 1, 0), Date(2001, 1, 1, 24), Date(2001, 1, 1, 0, 60),
                                     Date(2001, 1, 1, 0, 0, 60), Date(2001, 1, 1, 0, 0, 0, 1000)}) {
    pal::FILETIME f{};
    EXPECT_FALSE(pal::SystemTimeToFileTime(&bad, &f)) << bad.wYear << "-" << bad.wMonth << "-" << bad.wDay;
  }
}

TEST(Calendar, GetSystemTimeIsTheCurrentUtcTime) {
  pal::SYSTEMTIME now{};
  pal::GetSystemTime(&now);
  timespec real{};
  clock_gettime(CLOCK_REALTIME, &real);
  pal::FILETIME f{};
  ASSERT_TRUE(pal::SystemTimeToFileTime(&now, &f));
  // The 11,644,473,600 s are the 134,774 days from 1601 to 1970. The nanoseconds are dropped, an
  // error below one second that the 5 s tolerance absorbs.
  const unsigned long long expected = (static_cast<unsigned long long>(real.tv_sec) + 11'644'473'600ull) * 10'000'000ull;
  const long long difference = static_cast<long long>(Ticks(f)) - static_cast<long long>(expected);
  EXPECT_LT(difference < 0 ? -difference : difference, 50'000'000ll) << "within 5 s";
  struct tm utc {};
  const time_t seconds = real.tv_sec;
  gmtime_r(&seconds, &utc);
  EXPECT_EQ(now.wDayOfWeek, utc.tm_wday);
}

TEST(Com, InitialisationIsABalancedCountPerThread) {
  EXPECT_EQ(pal::ComInitDepth(), 0);
  EXPECT_EQ(pal::CoInitialize(nullptr), pal::S_OK);
  // A nested call reports S_FALSE but still counts, so it needs its own CoUninitialize.
  EXPECT_EQ(pal::CoInitialize(nullptr), pal::S_FALSE);
  EXPECT_EQ(pal::ComInitDepth(), 2);
  std::thread other([] {
    // Zero here although the main thread holds two: the count belongs to the thread.
    EXPECT_EQ(pal::ComInitDepth(), 0);
    EXPECT_EQ(pal::CoInitialize(nullptr), pal::S_OK);
    pal::CoUninitialize();
  });
  other.join();
  pal::CoUninitialize();
  pal::CoUninitialize();
  EXPECT_EQ(pal::ComInitDepth(), 0);
  pal::CoUninitialize();  // unmatched: stays at 0
  EXPECT_EQ(pal::ComInitDepth(), 0);
  // S_OK, not S_FALSE, shows that the unmatched call left the thread in a state where it can start
  // afresh.
  EXPECT_EQ(pal::CoInitialize(nullptr), pal::S_OK);
  pal::CoUninitialize();
}

TEST(Uuid, RandomVersionFourUuidsWithTheRfcVariant) {
  std::set<std::tuple<pal::DWORD, pal::WORD, pal::WORD, unsigned long long>> seen;
  for (int i = 0; i < 1000; ++i) {
    pal::UUID u{};
    ASSERT_EQ(pal::UuidCreate(&u), pal::RPC_S_OK);
    // The version is the top four bits of Data3, so 0x4ABC gives 4. The variant is the top two
    // bits of Data4[0], binary 10, which allows 0x80 to 0xBF.
    EXPECT_EQ(u.Data3 >> 12, 4) << "version";
    EXPECT_EQ(u.Data4[0] >> 6, 2) << "variant";
    // Packs the eight bytes of Data4 into one integer, so that the set compares all 128 bits of
    // each UUID.
    unsigned long long tail = 0;
    for (pal::BYTE b : u.Data4) tail = (tail << 8) | b;
    seen.insert({u.Data1, u.Data2, u.Data3, tail});
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_NE(pal::UuidCreate(nullptr), pal::RPC_S_OK);
}

}  // namespace
