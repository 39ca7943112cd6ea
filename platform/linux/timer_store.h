// The timers of one shard of a completion port: when each is due, which is nearest, and which
// are due at a given moment. Internal to the platform layer.
//
// Concurrency rule: a TimerStore belongs to one shard and is guarded by that shard's lock
// (Shard::mu). Every member function, and every write to a TimerNode that is armed in it, runs
// with that lock held; nothing here is shared between shards, so arming and cancelling on one
// shard never contends with another. The shard declares its store RY_GUARDED_BY its lock
// (completion_port.h), so the thread-safety build checks every call.
//
// Layout: a 4-ary min-heap of {deadline, node} slots, with each node's slot index kept in the
// node, so that cancelling is a removal at a known place (O(log4 n)), not a search. A heap
// rather than a hierarchical wheel because a deadline is kept exactly (a wheel rounds to its
// tick, and a timer may never fire early), the nearest deadline is the root (a wheel has to
// scan or cascade to find it, and the shard's wait needs it at every turn), and its size is
// 16 bytes of slot per armed timer with no per-level buckets. Four children per slot because
// they then fill one 64-byte cache line (the array is aligned so they do), which halves the
// heap's depth against a binary heap for the same cost per level.
//
// The nodes are the callers' (a port's timer holds its TimerNode): arming allocates nothing,
// except that the slot array grows (doubling) when more timers are armed at once than ever
// before; Reserve grows it in advance.
//
// Times are microseconds of a monotonic clock (TimerClock); the store itself never reads a
// clock: every call is given "now", so the same code runs on the real clock and on a test's.
// Periodic timers keep to their grid: the n-th firing is due at start + n x period, however
// late the earlier ones were taken; firings missed altogether (the shard was busy for more than
// a period) are counted, not queued one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace pal::detail {

// CLOCK_MONOTONIC in microseconds (socket_state.cpp).
std::uint64_t MonotonicUs();

// A monotonic clock in microseconds: the real one, or a test's.
struct TimerClock {
  std::uint64_t (*now)(void* context);
  void* context;
  std::uint64_t NowUs() const { return now(context); }
  static TimerClock Monotonic() {
    return {[](void*) { return MonotonicUs(); }, nullptr};
  }
};

// What a store keeps in each of its timers: 16 bytes, of which 4 are padding that a timer
// deriving from it reuses for a member of its own (its TimerState: 16 bytes for both). Its deadline is in its slot, not here, so that the heap's
// comparisons never leave the slot array. Default-made: not armed.
struct TimerNode {
  static constexpr std::uint32_t kNotArmed = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t periodUs = 0;  // 0: one-shot
  std::uint32_t slot = kNotArmed;
  bool Armed() const { return slot != kNotArmed; }
};

// One firing taken from the store.
struct DueTimer {
  TimerNode* node = nullptr;
  std::uint64_t dueUs = 0;     // the deadline it was due at (of the oldest missed firing)
  std::uint64_t firings = 0;   // deadlines passed since it was last taken: 1, or more when late
};

class TimerStore {
 public:
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

  TimerStore() = default;
  // Touches none of the nodes still armed in it (they may have gone first): such a node is left
  // looking armed, and is not to be armed again anywhere. A port's store is empty by then, as
  // its timers hold the port until their last release, which takes them out.
  ~TimerStore();
  TimerStore(const TimerStore&) = delete;
  TimerStore& operator=(const TimerStore&) = delete;

  // Arms `node` to be due at `dueUs`, then every `periodUs` after it (0: once). A node already
  // armed here moves to its new deadline. False only when the slot array could not grow (the
  // node is then left as it was).
  bool Arm(TimerNode& node, std::uint64_t dueUs, std::uint64_t periodUs = 0);
  // Takes `node` out. False when it was not armed.
  bool Remove(TimerNode& node);

  // The deadline `node` is armed for (it must be armed here).
  std::uint64_t DueUs(const TimerNode& node) const { return slots_[node.slot].dueUs; }
  // The nearest deadline, or kNever when nothing is armed.
  std::uint64_t NearestUs() const { return count_ == 0 ? kNever : slots_[0].dueUs; }
  // The epoll_wait time-out that ends at the nearest deadline, in milliseconds rounded up (so a
  // wait never ends before it): -1 (wait for ever) when nothing is armed, 0 when a timer is
  // due already. At most INT_MAX.
  int WaitMs(std::uint64_t nowUs) const;
  // The same in microseconds, for a wait with finer resolution (epoll_pwait2): kNever when
  // nothing is armed.
  std::uint64_t WaitUs(std::uint64_t nowUs) const;

  // Takes the timer due soonest when its deadline is at or before `nowUs`: a one-shot timer is
  // no longer armed; a periodic one stays armed at the first point of its grid after `nowUs`.
  // `node` is null when nothing is due. Repeated calls take the due timers in deadline order.
  DueTimer TakeDue(std::uint64_t nowUs);

  std::size_t Size() const { return count_; }
  // Makes room for `count` armed timers, so that arming that many allocates nothing. False when
  // the memory could not be had.
  bool Reserve(std::size_t count);
  // Bytes the store holds for its slots (for the benchmark's bytes per timer).
  std::size_t CapacityBytes() const { return capacity_ * sizeof(Slot); }

 private:
  struct Slot {
    std::uint64_t dueUs;
    TimerNode* node;
  };
  static constexpr std::size_t kArity = 4;

  void Place(std::size_t i, Slot s) {
    slots_[i] = s;
    s.node->slot = static_cast<std::uint32_t>(i);
  }
  void SiftUp(std::size_t i, Slot s);
  void SiftDown(std::size_t i, Slot s);
  // Puts `s` at `i`, or above or below it, wherever the heap order wants it.
  void Settle(std::size_t i, Slot s);

  Slot* slots_ = nullptr;     // slots_[0] is the root; slots_[1..4] start a cache line
  void* storage_ = nullptr;   // what was allocated for them
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace pal::detail
