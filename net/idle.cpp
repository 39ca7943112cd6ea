// The idle time-out of a stream connection (idleTimeoutMs): one timer per socket, re-armed for
// what is left rather than restarted by every message.
//
// Activity (a receive with data, a completed send) only stamps lastActive_. When the timer
// fires, the connection has been quiet for `now - lastActive_`: short of the time-out, the
// timer is armed again for the rest; past it, OnIdle is told and the socket closed. So a busy
// connection costs a clock read per message and one firing per time-out, and an idle one
// exactly one firing.
//
// Holds: the armed timer holds the socket (one hold, whatever the number of re-armings), given
// back by the cancel that disarms it or by the notification that does not arm it again; every
// Start is preceded by a Cancel that takes back the hold of an arming still pending, so the
// armed timer never holds two. Arming
// happens only under postLock_ with the connection open and not closed; every close sets
// `closed` under that lock and cancels afterwards. So either the arming came first and the
// close's cancel takes it back, or the arming sees the close and does not happen: no timer is
// left armed (and the socket held) behind a close.
#include <algorithm>

#include "net/socket.h"
#include "net/timer.h"

void rySocket::ArmIdleTimeout() {
  const unsigned ms = idleTimeoutMs.load(std::memory_order_relaxed);
  if (kind != kStream || listening.load() || ms == 0 || ms == pal::INFINITE) return;
  ryTimer* timer = idleTimer_.load(std::memory_order_acquire);
  if (timer == nullptr) {
    // Made outside the post lock: making a timer takes the layer's own locks.
    auto* made = new ryTimer(ryHandler<pal::DWORD>::Member<&rySocket::IdleOverdue>(this));
    if (idleTimer_.compare_exchange_strong(timer, made, std::memory_order_acq_rel)) {
      timer = made;
    } else {
      delete made;  // another thread's arming made one first
    }
  }
  // The caller holds the socket (a notification's operation, or its reference), so none of
  // these holds is the last.
  Hold();
  bool armed = false;
  {
    std::lock_guard<std::mutex> guard(postLock_);
    if (!closed.load() && open.load()) {
      // An earlier connection's time-out still armed gives its hold back to this one.
      if (timer->Cancel()) UnholdNotLast();
      idleTimedFor_.store(Connection(), std::memory_order_relaxed);
      idleMs_.store(ms, std::memory_order_relaxed);
      lastActive_.store(pal::timeGetTime(), std::memory_order_relaxed);
      armed = timer->Start(ms);
    }
  }
  if (!armed) UnholdNotLast();
}

void rySocket::DisarmIdleTimeout() {
  // The caller holds the socket: the timer's hold is not the last.
  ryTimer* const timer = idleTimer_.load(std::memory_order_acquire);
  if (timer != nullptr && timer->Cancel()) UnholdNotLast();
}

void rySocket::IdleOverdue(pal::DWORD) {
  std::uint32_t connection = 0;
  bool idle = false;
  {
    std::lock_guard<std::mutex> guard(postLock_);
    connection = idleTimedFor_.load(std::memory_order_relaxed);
    if (!Abandoned() && !closed.load() && open.load() && Connection() == connection) {
      const auto ms = static_cast<std::int32_t>(idleMs_.load(std::memory_order_relaxed));
      // Signed: a completion on another loop may have stamped a time after this one's `now`.
      const auto quiet = static_cast<std::int32_t>(pal::timeGetTime() - lastActive_.load(std::memory_order_relaxed));
      if (quiet < ms) {
        const std::int32_t rest = ms - std::max<std::int32_t>(quiet, 0);
        ryTimer* const timer = idleTimer_.load(std::memory_order_relaxed);
        // A new connection may have armed the timer while this firing waited for the lock:
        // that arming's hold goes back, so that the armed timer holds one, this firing's.
        if (timer->Cancel()) UnholdNotLast();
        if (timer->Start(static_cast<pal::DWORD>(rest))) return;  // the hold goes on with it
      } else {
        idle = true;
      }
    }
  }
  if (idle) {
    // Told while the connection is open (a close on another thread at the same moment may
    // still overtake it); a goodbye sent here goes out before the end of the stream.
    OnIdle();
    if (Connection() == connection) sckClose();
  }
  Unhold();  // the timer's hold; the last one destroys the socket (and this timer with it)
}

void rySocket::OnIdle() {}
