// Where a timer of a completion port stands between arming, firing, its notification and its
// cancel, in one atomic word, so that each firing is either run once or cancelled, never both
// and never neither. Internal to the platform layer.
//
// The rule, for the timer's users:
// - Cancel returns true only when it prevented a firing: a one-shot timer whose Cancel returned
//   true never runs its notification. One whose Cancel returned false has run it or is running
//   it (or was never armed). This holds when the cancel races the deadline, or the worker that
//   is about to run the notification, on another thread.
// - No notification starts after Cancel has returned. (A periodic timer's Cancel returns true
//   when it stopped the firings to come; a notification started before it may still be running.)
// - A notification never runs twice at once: a periodic firing that falls due while the
//   previous notification still runs waits for it to return. (A packet timer's notification is
//   the delivery of its packet, which ends as the packet is taken: how long the packet is then
//   handled the port cannot see, so the next packet may be handled beside it; pal/port_timer.h.)
// - Releasing the last reference cancels the timer.
//
// The word: flags, and the count of the users' references above them.
//   kArmed    the timer's node is in its shard's TimerStore. Set and cleared only with the
//             shard's lock held (Arm, Fire of a one-shot timer, Cancel, ReleaseLast).
//   kPending  a firing is due and its notification has not started.
//   kQueued   the timer's completion entry is in the port's queue (at most once: the entry is
//             the timer's own, so it can be queued only when it is not there already).
//   kRunning  its notification runs.
// The timer's memory is freed by whoever turns the word to 0: no reference and no flag left.
// The transitions with no lock (Claim, Finish, the release of a reference that is not the last)
// race the others only through this word.
//
// Where the port uses it:
//   Arm/Cancel/ReleaseLast  a user's thread, shard lock held, beside TimerStore::Arm/Remove.
//   Fire                    the shard's waiter, shard lock held, for each TimerStore::TakeDue;
//                           true: queue the timer's entry.
//   Claim                   the worker that took the entry off the queue (or the port's close,
//                           dropping it); Run: run the notification, then call Finish.
//   Finish                  after the notification; Requeue: queue the entry again.
#pragma once

#include <atomic>
#include <cstdint>

namespace pal::detail {

class TimerState {
 public:
  static constexpr std::uint32_t kArmed = 1;
  static constexpr std::uint32_t kPending = 2;
  static constexpr std::uint32_t kQueued = 4;
  static constexpr std::uint32_t kRunning = 8;
  static constexpr std::uint32_t kFlags = 15;
  static constexpr std::uint32_t kRef = 16;

  enum class Claimed { Run, Skip, SkipAndFree };
  enum class Finished { Done, Requeue, Free };

  // A new timer holds its creator's reference.
  TimerState() = default;

  std::uint32_t Word() const { return word_.load(std::memory_order_acquire); }
  bool Armed() const { return (Word() & kArmed) != 0; }
  std::uint32_t References() const { return Word() / kRef; }

  // Shard lock held; the caller puts the node in the store. A firing due and not yet started is
  // replaced by the new deadline: true when one was (as Cancel).
  bool Arm() {
    std::uint32_t old = word_.fetch_or(kArmed, std::memory_order_acq_rel);
    if ((old & kPending) != 0) old = word_.fetch_and(~kPending, std::memory_order_acq_rel);
    return (old & kPending) != 0;
  }

  // Shard lock held; the caller has taken the node out of the store (when Armed()). True when
  // it prevented a firing (see the rule above).
  bool Cancel() {
    std::uint32_t old = word_.fetch_and(~(kArmed | kPending), std::memory_order_acq_rel);
    return (old & (kArmed | kPending)) != 0;
  }

  // Shard lock held, for a timer TakeDue returned (`periodic`: it stays in the store). True when
  // the caller must queue the timer's entry; false when the entry is queued already or the
  // notification runs (it then delivers this firing when it gets there).
  bool Fire(bool periodic) {
    std::uint32_t old = word_.load(std::memory_order_relaxed);
    std::uint32_t next;
    do {
      next = old | kPending;
      if (!periodic) next &= ~kArmed;
      if ((old & (kQueued | kRunning)) == 0) next |= kQueued;
    } while (!word_.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_relaxed));
    return (old & (kQueued | kRunning)) == 0;
  }

  // The timer's entry has left the queue. Run: the firing was not cancelled, and the caller
  // runs the notification now; Skip: it was; SkipAndFree: ... and the caller frees the timer.
  Claimed Claim() {
    std::uint32_t old = word_.load(std::memory_order_relaxed);
    std::uint32_t next;
    do {
      next = old & ~kQueued;
      if ((old & kPending) != 0) next = (next & ~kPending) | kRunning;
    } while (!word_.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_relaxed));
    if ((old & kPending) != 0) return Claimed::Run;
    return next == 0 ? Claimed::SkipAndFree : Claimed::Skip;
  }

  // The notification has returned. Requeue: a firing fell due meanwhile, and the caller queues
  // the entry again; Free: the caller frees the timer.
  Finished Finish() {
    std::uint32_t old = word_.load(std::memory_order_relaxed);
    std::uint32_t next;
    do {
      next = old & ~kRunning;
      if ((old & kPending) != 0) next |= kQueued;
    } while (!word_.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_relaxed));
    if ((old & kPending) != 0) return Finished::Requeue;
    return next == 0 ? Finished::Free : Finished::Done;
  }

  // A holder of a reference makes another. (Never from zero: only a holder may.)
  void AddRef() { word_.fetch_add(kRef, std::memory_order_relaxed); }
  // Drops a reference that is not the last, with no lock: false when it is the last (nothing
  // changed; the caller then takes the shard lock, takes the node out of the store when
  // Armed(), and calls ReleaseLast). With the releases of the last reference under the shard
  // lock, "the last" cannot change while the lock is held.
  bool ReleaseShared() {
    std::uint32_t old = word_.load(std::memory_order_relaxed);
    while (old / kRef >= 2) {
      if (word_.compare_exchange_weak(old, old - kRef, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  // Shard lock held: drops the last reference and cancels. True when the caller frees the timer
  // (nothing queued or running holds it any more).
  bool ReleaseLast() {
    std::uint32_t old = word_.load(std::memory_order_relaxed);
    std::uint32_t next;
    do {
      next = (old - kRef) & ~(kArmed | kPending);
    } while (!word_.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_relaxed));
    return next == 0;
  }

 private:
  std::atomic<std::uint32_t> word_{kRef};
};

}  // namespace pal::detail
