// WSAStartup and WSACleanup, and the last error under its WSA names.
//
// Where this departs from Windows, and why:
// - Starting changes nothing on Linux: it is a count that socket() checks (WSANOTINITIALISED
//   before the first start and after the last cleanup). Sockets left open at the last cleanup
//   stay usable; Windows would close them.
// - Versions 2.0 and above are accepted and 2.2 is reported as the highest.
// - pal::testing::FailNextWSAStartups(n) makes the next n starts fail with WSASYSNOTREADY, so
//   that a caller's "could not start" path can be tested.
#include <atomic>

#include "wsa_error.h"

namespace pal {
namespace detail {
namespace {

// Relaxed: the count orders nothing; it only says whether a start is outstanding.
std::atomic<int> g_starts{0};
std::atomic<unsigned> g_failStarts{0};

}  // namespace

bool WinsockStarted() { return g_starts.load(std::memory_order_relaxed) > 0; }

}  // namespace detail

int WSAStartup(WORD versionRequested, WSADATA* data) {
  unsigned failing = detail::g_failStarts.load(std::memory_order_relaxed);
  while (failing > 0 &&
         !detail::g_failStarts.compare_exchange_weak(failing, failing - 1, std::memory_order_relaxed)) {
  }
  if (failing > 0) return WSASYSNOTREADY;
  if ((versionRequested & 0xFF) < 2) return WSAVERNOTSUPPORTED;
  if (data == nullptr) return WSAEFAULT;
  const WORD highest = 0x0202;
  data->wVersion = (versionRequested & 0xFF) == 2 ? versionRequested : highest;
  if ((data->wVersion >> 8) > 2) data->wVersion = highest;
  data->wHighVersion = highest;
  detail::g_starts.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int WSACleanup() {
  int starts = detail::g_starts.load(std::memory_order_relaxed);
  do {
    if (starts <= 0) return detail::FailWith(WSANOTINITIALISED);
  } while (!detail::g_starts.compare_exchange_weak(starts, starts - 1, std::memory_order_relaxed));
  return 0;
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }
void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

namespace testing {
void FailNextWSAStartups(unsigned count) { detail::g_failStarts.store(count, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace pal
