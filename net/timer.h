// A timer of the socket layer: its notification runs on one of the layer's worker loops, where
// the sockets' notifications run, at or after its deadline.
//
// - What runs where: Start and Cancel may be called on any thread, also inside a notification;
//   the notification never runs inside the call that started the timer, nor inside any other
//   call an application makes, but on a worker loop, like OnData. It never runs on two loops at
//   once (a periodic firing that falls due while the notification still runs waits for it, and
//   is then told how many deadlines it stands for).
// - The cancel rule: Cancel returns true only when it prevented a firing; a one-shot timer whose
//   Cancel returned true never runs its notification, one whose Cancel returned false has run it
//   or is running it (or was not armed). Once Cancel has returned, no notification starts.
// - The clock: milliseconds of the monotonic clock (CLOCK_MONOTONIC: not moved by changes of the
//   wall clock). A firing is never early; a periodic timer keeps to its grid (the n-th firing is
//   due at start + delay + (n - 1) x period, however late the earlier ones ran).
// - Lifetime: the timer keeps the layer started, as a socket does (its constructor throws the
//   text "Could not start WSA" when Windows Sockets cannot be started). Close (and the
//   destructor, which calls it) cancels and then waits for a notification running on another
//   loop to return, so what the notification uses may go afterwards; inside its own
//   notification it does not wait (a timer may be destroyed there, when no other thread is
//   inside one of its calls). An owner whose notification uses its other members calls
//   Close first in its own destructor (a member timer is destroyed after them).
//
// The timer itself allocates only when made: starting and cancelling take only the lock of its
// shard of the layer's completion port (pal/port_timer.h).
#pragma once

#include "net/handler.h"
#include "pal/port_timer.h"

class ryTimer {
 public:
  // `onTimer` is called with the number of deadlines the firing stands for (1, or more when a
  // periodic timer ran late).
  explicit ryTimer(ryHandler<pal::DWORD> onTimer);
  ~ryTimer();
  ryTimer(const ryTimer&) = delete;
  ryTimer& operator=(const ryTimer&) = delete;

  // Arms the timer to fire in `delayMs`, then every `periodMs` (0: once); an armed timer moves
  // to the new deadline (a firing due and not yet run is dropped). False when the layer could
  // not make the timer, or after Close.
  bool Start(pal::DWORD delayMs, pal::DWORD periodMs = 0);
  // True when it prevented a firing (the cancel rule above).
  bool Cancel();
  // Cancels for good and waits for a notification running elsewhere (see Lifetime above).
  void Close();

 private:
  static void Fire(void* context, pal::DWORD firings);

  ryHandler<pal::DWORD> onTimer_;
  pal::PPORT_TIMER timer_ = nullptr;
  bool layer_ = false;  // this timer counts as a user of the layer
};
