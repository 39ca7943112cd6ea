// Timers of a completion port (pal/port_timer.h): arming, cancelling and releasing under the
// lock of the timer's shard, and the port's side of a firing (queued when due, taken by a waiter,
// dropped by a close). The shard's wait that ends at the nearest deadline is the port's (Lead,
// iocp.cpp).
//
// Who frees a timer: whoever turns its state word to 0 (timer_state.h). That is the creator's
// ClosePortTimer when nothing of the timer is queued or runs, else the waiter that takes (or
// the close that drops) its cancelled entry, or the waiter whose callback run ends. A timer holds
// a reference on its port, so the port's shards outlive it; a timer freed inside the port (with
// a shard's lock held) is freed by a thread that holds a reference of its own (a waiter's, or
// the closing handle's), so that its release is never the port's last there.
#include "port_timer.h"

#include <sched.h>
#include <time.h>

#include <new>

#include "completion_port.h"
#include "pal/check.h"

namespace pal::detail {

namespace {

// The most firings one delivery stands for (what the entry's field holds): a count past it is
// delivered as that.
constexpr std::uint32_t kMostFirings = (1u << 31) - 1;

// Adds firings without wrapping.
std::uint32_t AddFirings(std::uint32_t count, std::uint64_t more) {
  const std::uint64_t sum = std::uint64_t{count} + more;
  return sum > kMostFirings ? kMostFirings : static_cast<std::uint32_t>(sum);
}

PortTimer* FromPublic(PPORT_TIMER timer) { return reinterpret_cast<PortTimer*>(timer); }

// The timer whose callback the calling thread runs (the innermost, when a callback waits on the
// port itself), for WaitPortTimerCallbacks called inside it.
thread_local PortTimer* t_running = nullptr;

}  // namespace

PortTimer* Port::MakeTimer() {
  void* block = timerSlab_.Allocate();
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* timer = new (block) PortTimer;
  timer->next = nullptr;
  timer->posted = false;
  timer->timer = true;
  timer->shard = static_cast<std::uint16_t>(PostShard());
  timer->timerFirings = 0;
  timer->timerCallback = false;
  AddRef();
  return timer;
}

void Port::CountTimersLocked(Shard& s) {
  s.presence.timers.store(static_cast<unsigned>(s.timers.Size()), std::memory_order_relaxed);
  // Stored only when it changes: most starts and cancels leave the nearest deadline as it was.
  const std::uint64_t nearest = s.timers.NearestUs();
  if (s.nearestDueUs.load(std::memory_order_relaxed) != nearest) s.nearestDueUs.store(nearest, std::memory_order_relaxed);
}

bool Port::ArmTimer(PortTimer& timer, std::uint64_t delayUs, std::uint64_t periodUs) {
  Shard& s = ShardOf(&timer);
  bool writeWake = false;
  {
    ShardLock guard(s.mu);
    if (closed_.load(std::memory_order_relaxed)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    // One microsecond past the truncated clock: the deadline is then at or after now + delay
    // on the clock's full resolution, and a firing taken when the truncated clock reaches it
    // is never early.
    const std::uint64_t now = MonotonicUs() + 1;
    const std::uint64_t due = delayUs >= TimerStore::kNever - now ? TimerStore::kNever - 1 : now + delayUs;
    const bool wasArmed = timer.Armed();
    timer.state.Arm();  // a firing not yet taken is replaced by the new deadline
    timer.timerFirings = 0;
    if (!s.timers.Arm(timer, due, periodUs)) {
      if (!wasArmed) timer.state.Cancel();
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    CountTimersLocked(s);
    // A leader asleep in epoll_wait sleeps until the deadline that was nearest (or its caller's
    // time-out): it must wake to wait for this one when it is sooner.
    writeWake = due < s.sleepsUntilUs && ArmWakeLocked(s);
  }
  if (writeWake) PokeEpoll(s);
  // Armed where nobody waits: see that another thread watches the shard.
  if (count_ > 1 && !balancer_.Attends(s.index)) Recruit(s);
  return true;
}

bool Port::CancelTimer(PortTimer& timer) {
  Shard& s = ShardOf(&timer);
  ShardLock guard(s.mu);
  if (timer.Armed()) {
    s.timers.Remove(timer);
    CountTimersLocked(s);
  }
  timer.timerFirings = 0;
  return timer.state.Cancel();
}

void Port::ReleaseTimer(PortTimer& timer) {
  if (timer.state.ReleaseShared()) return;
  Shard& s = ShardOf(&timer);
  bool free = false;
  {
    ShardLock guard(s.mu);
    if (timer.Armed()) {
      s.timers.Remove(timer);
      CountTimersLocked(s);
    }
    free = timer.state.ReleaseLast();
  }
  // Outside the lock: the timer's reference may be the port's last.
  if (free) FreeTimer(timer);
}

void Port::FreeTimer(PortTimer& timer) {
  Port& port = PortOf(timer);
  timer.~PortTimer();
  port.timerSlab_.Free(&timer);
  port.Release();
}

void Port::FireDueLocked(Shard& s) {
  // Once the port is closed nothing is queued any more (the close dropped what was).
  if (s.timers.Size() == 0 || closed_.load(std::memory_order_relaxed)) return;
  const std::uint64_t now = MonotonicUs();
  unsigned queued = 0;
  for (DueTimer due = s.timers.TakeDue(now); due.node != nullptr; due = s.timers.TakeDue(now)) {
    PortTimer& timer = TimerOf(due.node);
    timer.timerFirings = AddFirings(timer.timerFirings, due.firings);
    // False while its entry is queued or its callback runs: that delivery takes this firing too.
    if (timer.state.Fire(timer.periodUs != 0)) {
      timer.next = nullptr;
      AppendLocked(s, &timer, &timer, 1);
      ++queued;
    }
  }
  CountTimersLocked(s);
  for (unsigned i = 1; i < queued && WakeOneLocked(s); ++i) {
  }
}

bool Port::TakeTimerLocked(Shard&, PortTimer& timer, Taken& taken) {
  switch (timer.state.Claim()) {
    case TimerState::Claimed::Skip:
      return false;
    case TimerState::Claimed::SkipAndFree:
      FreeTimer(timer);  // the waiter's own reference keeps the port
      return false;
    case TimerState::Claimed::Run:
      break;
  }
  taken.bytes = timer.timerFirings;
  timer.timerFirings = 0;
  if (timer.timerCallback) {
    taken.timer = &timer;
    return true;
  }
  // A packet's delivery is all of its notification. With the shard's lock held no firing can
  // come between the claim and this (they are queued under it), and no release can be the last.
  [[maybe_unused]] const TimerState::Finished finished = timer.state.Finish();
  RY_ASSERT(finished == TimerState::Finished::Done);
  taken.posted = true;
  taken.key = timer.packet.key;
  taken.overlapped = timer.packet.overlapped;
  return true;
}

void Port::DropTimer(PortTimer& timer) {
  switch (timer.state.Claim()) {
    case TimerState::Claimed::Skip:
      return;
    case TimerState::Claimed::SkipAndFree:
      FreeTimer(timer);
      return;
    case TimerState::Claimed::Run:
      // The firing is dropped, as every packet of a closed port.
      timer.timerFirings = 0;
      if (timer.state.Finish() == TimerState::Finished::Free) FreeTimer(timer);
      return;
  }
}

void Port::RunTimer(PortTimer& timer, DWORD firings) {
  PortTimer* const outer = t_running;
  t_running = &timer;
  timer.call.function(timer.call.context, firings);
  t_running = outer;
  switch (timer.state.Finish()) {
    case TimerState::Finished::Done:
      return;
    case TimerState::Finished::Requeue:
      Enqueue(&timer);  // a firing came while the callback ran (a closed port drops it)
      return;
    case TimerState::Finished::Free:
      FreeTimer(timer);  // the caller's reference keeps the port
      return;
  }
}

}  // namespace pal::detail

namespace pal {

namespace {

detail::Port* OpenPort(HANDLE port) {
  auto* object = detail::ObjectFromHandle<detail::Port>(port, detail::ObjectKind::Port);
  if (object != nullptr && object->Closed()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

}  // namespace

PPORT_TIMER CreatePortTimer(HANDLE port, ULONG_PTR key, LPOVERLAPPED overlapped) {
  detail::Port* object = OpenPort(port);
  detail::PortTimer* timer = object == nullptr ? nullptr : object->MakeTimer();
  if (timer == nullptr) return nullptr;
  timer->packet.key = key;
  timer->packet.overlapped = overlapped;
  return reinterpret_cast<PPORT_TIMER>(timer);
}

PPORT_TIMER CreatePortTimerCallback(HANDLE port, PORT_TIMER_CALLBACK callback, void* context) {
  if (callback == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  detail::Port* object = OpenPort(port);
  detail::PortTimer* timer = object == nullptr ? nullptr : object->MakeTimer();
  if (timer == nullptr) return nullptr;
  timer->timerCallback = true;
  timer->call.function = callback;
  timer->call.context = context;
  return reinterpret_cast<PPORT_TIMER>(timer);
}

BOOL SetPortTimer(PPORT_TIMER timer, ULONGLONG delayUs, ULONGLONG periodUs) {
  if (timer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  detail::PortTimer& t = *detail::FromPublic(timer);
  return detail::PortOf(t).ArmTimer(t, delayUs, periodUs) ? TRUE : FALSE;
}

BOOL CancelPortTimer(PPORT_TIMER timer) {
  if (timer == nullptr) return FALSE;
  detail::PortTimer& t = *detail::FromPublic(timer);
  return detail::PortOf(t).CancelTimer(t) ? TRUE : FALSE;
}

void WaitPortTimerCallbacks(PPORT_TIMER timer) {
  if (timer == nullptr) return;
  detail::PortTimer* t = detail::FromPublic(timer);
  // Rare (a timer's owner going away while its callback runs elsewhere) and short (one callback),
  // so a poll: a few yields, then sleeps of 50 us. Acquire: what the callback did is seen after.
  for (int round = 0; (t->state.Word() & detail::TimerState::kRunning) != 0 && detail::t_running != t; ++round) {
    if (round < 16) {
      sched_yield();
    } else {
      const timespec pause{0, 50'000};
      nanosleep(&pause, nullptr);
    }
  }
}

void ClosePortTimer(PPORT_TIMER timer) {
  if (timer == nullptr) return;
  detail::PortTimer& t = *detail::FromPublic(timer);
  detail::PortOf(t).ReleaseTimer(t);
}

}  // namespace pal
