// The port's balancer: every decision that crosses shards (completion_port.h) is made here,
// from what each shard shows the others without its lock. Internal to the platform layer.
//
// The rule. A shard is attended while a thread waits on it (is inside Get with it as home).
// A shard with work (a queued entry, a listed socket, a descriptor in its epoll set, or an armed
// timer) that nobody attends must always have a watcher: a sleeping thread of another shard that
// sleeps for at most kWatchMs and then looks at it, or a recruit on its way (the next sleeper is
// marked to watch, and one sleeper is woken now), or else no thread asleep at all (every thread
// is running and comes back to the port by itself). Attended() states it; the tests drive fake
// threads through the interleavings that broke it before and check it after every step.
//
// How the rule is kept: a thread that goes to sleep counts itself first and only then looks for
// unattended shards (Sleeping, then Watching); a thread that leaves a shard empty uncounts
// itself first and only then looks for sleepers (Leave, then Recruit), with sequentially
// consistent operations on both sides: either the leaver sees the sleeper counted and recruits
// it, or the sleeper sees the shard unattended and watches. A recruit has no rate limit (a
// skipped one left a shard unwatched while every other thread slept without a time-out).
//
// Helping. A thread with nothing at home may take work of another shard (HelpFor): of one that
// nobody attends and whose threads left kStallUs ago or more (any at all for a look that does
// not wait); of one attended by threads that have neither come nor gone for kStallUs while
// work is queued or listed (the kernel woke or preempted them and has not run them since); or,
// of one whose leader has slept in epoll_wait for kStallUs, the events in its epoll set, by a
// look beside the leader that at most one thread in the port takes every kStallUs (ClaimLook).
//
// Every read here is a hint that steers where a thread looks; what it takes it takes under the
// shard's lock. The clock is injected: MonotonicUs in the port, a fake one in the tests.
#pragma once

#include <atomic>
#include <cstdint>

namespace pal::detail {

// What a shard shows the other shards' threads. Written by its own threads, and by the port
// under the shard's lock (backlog); on cache lines of their own.
struct alignas(64) Presence {
  std::atomic<int> inGet{0};              // threads of this home inside Get
  std::atomic<std::uint64_t> seenAt{0};   // the clock when a thread of this home last came or left
  std::atomic<unsigned> backlog{0};       // entries queued plus sockets listed ready
  std::atomic<int> registered{0};         // descriptors in the epoll set (an estimate)
  std::atomic<unsigned> timers{0};        // timers armed in the shard (written under its lock)
  // The clock + 1 when the leader went to sleep in epoll_wait, 0 while it is not asleep there.
  // A leader that the kernel has woken but not yet run still counts as asleep.
  std::atomic<std::uint64_t> sleptAt{0};

  bool HasWork() const {
    return backlog.load(std::memory_order_relaxed) != 0 || registered.load(std::memory_order_relaxed) > 0 ||
           timers.load(std::memory_order_relaxed) != 0;
  }
};

class Balancer {
 public:
  using Clock = std::uint64_t (*)();  // microseconds, monotonic
  // Work of a shard whose threads have been away (or not run) this long may be taken.
  static constexpr std::uint64_t kStallUs = 250;
  // A watcher sleeps at most this long before it looks again.
  static constexpr int kWatchMs = 1;

  // Over `count` shards' presences (count >= 1), read with `clock`.
  Balancer(Presence* const* shards, unsigned count, Clock clock) : shards_(shards), count_(count), clock_(clock) {}

  std::uint64_t Now() const { return clock_(); }
  Presence& Of(unsigned shard) const { return *shards_[shard]; }
  bool Attends(unsigned shard) const { return Of(shard).inGet.load(std::memory_order_relaxed) != 0; }

  // A thread of `home` comes into Get, and leaves it, at `now` (the clock, read by the caller:
  // a turn that finds its work at once reads it once, as it comes, and leaves with the same
  // reading; with one shard nothing reads it). Leave is true when it was the last: the shard is
  // unattended now, and the caller recruits (Recruit) should it have work.
  void Enter(unsigned home, std::uint64_t now);
  bool Leave(unsigned home, std::uint64_t now);
  // Whether Enter and Leave look at the clock at all (they do only across several shards).
  bool Stamps() const { return count_ > 1; }

  // A thread of `home` goes to sleep: counts itself (Sleeping), then learns whether it watches
  // (Watching: it was recruited, or another shard with work is unattended). Awake undoes both.
  void Sleeping();
  bool Watching(unsigned home);
  void Awake(bool watching);

  // Whether a shard left unattended with work needs a sleeper woken to watch it: true when some
  // thread sleeps and none watches. It then marks the next sleeper to watch, whatever it sees
  // (so a recruit that finds no sleeper to wake in time is still kept).
  bool Recruit();

  enum class Help {
    None,    // leave it to its own threads
    Away,    // nobody attends it: take its queue, its listed sockets, a turn of its epoll_wait
    Inside,  // its threads are in the port but not run: take its queue and listed sockets, or
             // look beside its sleeping leader (ClaimLook first)
  };
  // How a thread with nothing at home may help `shard` at `now`; `anyAway`: a look that does
  // not wait, which takes from any unattended shard however recently its threads left.
  Help HelpFor(unsigned shard, std::uint64_t now, bool anyAway) const;
  // Whether the shard's leader has slept in epoll_wait for kStallUs or more at `now`.
  bool SleptLong(unsigned shard, std::uint64_t now) const;
  // Claims the one look beside a sleeping leader allowed in the port per kStallUs.
  bool ClaimLook(std::uint64_t now);
  // The shard's leader goes to sleep in epoll_wait, and runs again.
  void LeaderSleeps(unsigned shard) { Of(shard).sleptAt.store(Now() + 1, std::memory_order_relaxed); }
  void LeaderRuns(unsigned shard) { Of(shard).sleptAt.store(0, std::memory_order_relaxed); }

  // The rule above, for a quiescent moment (the tests; not a consistent snapshot while threads
  // run).
  bool Attended() const;

 private:
  bool OthersUnattended(unsigned home) const;

  Presence* const* const shards_;
  const unsigned count_;
  const Clock clock_;
  // Written by the waiters all the time, so on a cache line of their own.
  alignas(64) std::atomic<int> sleepers_{0};  // threads asleep in any shard
  std::atomic<int> watchers_{0};              // ... of them, those that look again after kWatchMs
  std::atomic<bool> recruited_{false};        // a watcher was called for: the next sleeper watches
  std::atomic<std::uint64_t> lookedAt_{0};    // the clock / kStallUs of the last look beside a leader
};

}  // namespace pal::detail
