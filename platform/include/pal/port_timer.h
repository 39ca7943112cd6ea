// Timers of a completion port: a timer made for a port delivers each firing through that port,
// so that it is handled by the threads that wait there, beside the socket completions.
//
// - A timer has no thread and no descriptor of its own: it is an entry in the port (in the
//   shard of the thread that made it, pal/iocp.h), and the port's waiting threads end their
//   wait at its deadline. A port with no armed timer never wakes for timers.
// - Time is the monotonic clock (CLOCK_MONOTONIC) in microseconds. A firing is never delivered
//   before its deadline; how late it may be depends on the waiting threads being free to take it.
// - Periodic timers keep to their grid: the n-th firing is due at start + delay + (n - 1) x
//   period, however late the earlier ones were handled. Firings that fall due while one is still
//   queued or its callback still runs are delivered together, once, with their count.
// - Two kinds of delivery. A packet timer is taken by GetQueuedCompletionStatus as a successful
//   packet with the timer's key and OVERLAPPED (never read or written by the port), and the count
//   of firings it stands for as its byte count. A callback timer's callback runs on a thread that
//   waits on the port, inside its GetQueuedCompletionStatus (which then goes on waiting), never
//   inside the call that started the timer; a callback of one timer never runs twice at once.
// - Handled one at a time: a callback timer, always. A packet timer has at most one packet in
//   the queue (firings meanwhile are added to its count), but once a thread has taken it the
//   port cannot know when its handling ends (a packet is a completion like any other: the
//   thread may pass it on, or never wait on the port again), so the next packet of a periodic
//   packet timer may be taken by another thread while the previous one is still handled. A
//   program that needs its firings handled one at a time uses a callback timer, or a one-shot
//   packet timer that its handler arms again.
//
// The cancel rule. CancelPortTimer returns TRUE only when it prevented a firing: a one-shot timer
// whose cancel returned TRUE is never delivered; one whose cancel returned FALSE has been
// delivered (or its callback is running), or was not armed. This holds also when the cancel
// races the deadline on another thread. No delivery starts after CancelPortTimer has returned.
// A periodic timer's cancel stops the firings to come; its callback may still be running.
// ClosePortTimer cancels the same way and frees the timer once nothing of it is queued or runs;
// the timer keeps its port's object alive until then (not its handle: closing the port's handle
// still ends its waits, and its queued firings are dropped).
//
// Starting and cancelling take only the lock of the timer's shard and allocate nothing (the
// shard's table of deadlines grows, doubling, when more timers are armed at once than before).
// Making and closing a timer take a lock of its port's (not one shared by all ports). An armed
// timer costs 64 bytes.
#pragma once

#include "pal/iocp.h"

namespace pal {

struct PORT_TIMER;
using PPORT_TIMER = PORT_TIMER*;

// Runs a callback timer's firing: `context` as given to CreatePortTimerCallback, `firings` the
// deadlines it stands for (1, or more when it was late).
using PORT_TIMER_CALLBACK = void (*)(void* context, DWORD firings);

// A packet timer for `port`, not armed. NULL with the last error set (ERROR_INVALID_HANDLE for a
// handle that is not an open port, ERROR_NOT_ENOUGH_MEMORY).
PPORT_TIMER CreatePortTimer(HANDLE port, ULONG_PTR key, LPOVERLAPPED overlapped);
// A callback timer for `port`, not armed; failures as CreatePortTimer (and
// ERROR_INVALID_PARAMETER for a null callback).
PPORT_TIMER CreatePortTimerCallback(HANDLE port, PORT_TIMER_CALLBACK callback, void* context);

// Arms the timer to fire `delayUs` microseconds from now, then every `periodUs` after that (0:
// once). An armed timer moves to the new deadline, and a firing that was due and not yet
// delivered is dropped (as by a cancel). FALSE with the last error set when the port's handle
// has been closed (ERROR_INVALID_HANDLE) or memory ran out (ERROR_NOT_ENOUGH_MEMORY).
BOOL SetPortTimer(PPORT_TIMER timer, ULONGLONG delayUs, ULONGLONG periodUs);
// Disarms the timer: TRUE when it prevented a firing (see the cancel rule above).
BOOL CancelPortTimer(PPORT_TIMER timer);
// Waits until no callback of the timer runs on another thread (inside one of its own callbacks
// it does not wait for that one). After CancelPortTimer, this is the point from which no
// callback of the timer runs any more, so what the callback uses may go. NULL does nothing.
void WaitPortTimerCallbacks(PPORT_TIMER timer);
// Cancels the timer and gives it up: the handle is not to be used again, and no other call on
// it may still be running (the timer, and with it the port, may go at once). NULL does nothing.
void ClosePortTimer(PPORT_TIMER timer);

}  // namespace pal
