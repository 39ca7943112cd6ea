// The completion port object: queues of completion packets and the epoll instances whose
// readiness events run the parked operations of the sockets tied to it. Internal to the
// platform layer; the calls are in iocp.cpp, the readiness side in op_runner.cpp.
//
// A port is split into shards. Each shard is a whole small port of its own: a queue of
// completions with the threads that sleep on it (ShardQueue, shard_parts.h), and a reactor: an
// epoll set, an eventfd that wakes its epoll_wait, and the list of sockets that epoll reported
// ready (ReadyList, shard_parts.h). A socket belongs to the shard of its
// descriptor number (fd mod shards), and so does every completion of its operations; a waiting
// thread has a home shard (one per thread, dealt out in turn), and serves that one first. So
// with one thread per shard a socket's readiness, its operations and its completions all stay
// on one thread, with no lock contended and no wake-up between threads. A shard whose threads
// are all away from the port for a while (a long notification, a thread the scheduler has not
// run) is served by the other threads: they take its completions and its ready sockets, and run
// its epoll_wait for it. Every decision across shards is the balancer's (balancer.h).
//
// Lock order: a socket's lock (socket_state.h), then the accept lock (accept_op.cpp), then a
// shard's lock. A shard's lock is never held while a socket's lock is taken, and two shards'
// locks are never held together. A socket's lock is let go only with neither of the others
// held: letting it go may run readiness handed to it, which takes them.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "balancer.h"
#include "kernel_object.h"
#include "overlapped_op.h"
#include "pal/thread_safety.h"
#include "port_timer.h"
#include "shard_parts.h"
#include "socket_state.h"
#include "timer_store.h"

namespace pal::detail {

class Port;
struct Shard;

// Completions made while one waiter runs a ready socket's operations. Port::Flush queues them
// before that socket's lock is let go, except the first, which the waiter keeps and returns
// itself (no hand-off, no second trip through the shard's lock).
struct Batch {
  Batch(Port* p, Shard* s) : port(p), shard(s) {}
  Port* port;
  Shard* shard;  // the shard whose socket runs: completions of its operations join the batch
  PortEntry* head = nullptr;
  PortEntry* tail = nullptr;
  unsigned count = 0;
  bool keepFirst = true;      // false when the thread that runs the socket is not a waiter
  PortEntry* kept = nullptr;  // the first completion, for the waiter that ran the socket
  void Push(PortEntry* entry) {
    entry->next = nullptr;
    if (tail == nullptr) {
      head = entry;
    } else {
      tail->next = entry;
    }
    tail = entry;
    ++count;
  }
};

// Makes the wake-ups of sleepers that this thread decided while it held a shard's lock (see
// Sleeper). Called by ShardMutex::unlock, so that no release can forget them.
void MakePendingWakes();

// A shard's lock. Letting it go makes the wake-ups decided while it was held.
class RY_CAPABILITY("mutex") ShardMutex {
 public:
  void lock() RY_ACQUIRE() { mu_.lock(); }
  void unlock() RY_RELEASE() {
    mu_.unlock();
    MakePendingWakes();
  }

 private:
  std::mutex mu_;
};
using ShardLock = pal::Locked<ShardMutex>;

struct Shard {
  Shard(std::uint16_t number, int epoll, int wake) : index(number), epollFd(epoll), wakeFd(wake) {}
  ~Shard();  // closes the descriptors

  const std::uint16_t index;
  const int epollFd;
  const int wakeFd;  // eventfd that a post writes to wake the thread in epoll_wait

  ShardMutex mu;
  // Its completions and the threads that sleep on it.
  ShardQueue queue RY_GUARDED_BY(mu);
  // Its reactor: the epoll set above, who runs its epoll_wait, and the sockets it reported.
  // A waiter runs an epoll_wait that may wait, or the events it took. A turn that does not
  // wait (a helper's, or a fairness look) claims nothing: two may run beside each other and
  // beside the leader, each event going to one of them.
  bool leading RY_GUARDED_BY(mu) = false;
  bool inEpoll RY_GUARDED_BY(mu) = false;         // ... and is (about to be) asleep in epoll_wait
  bool wakeArmed RY_GUARDED_BY(mu) = false;       // wakeFd written and not yet drained
  ReadyList ready RY_GUARDED_BY(mu);
  // Queued completions taken in a row while sockets may be ready, and whether readiness has its
  // turn now (see kQueuedInARow).
  unsigned queuedInARow RY_GUARDED_BY(mu) = 0;
  bool readinessTurn RY_GUARDED_BY(mu) = false;
  // The deadlines of the timers made in this shard (port_timer.cpp); its epoll_wait ends at the
  // nearest.
  TimerStore timers RY_GUARDED_BY(mu);
  // While inEpoll: when the leader's wait ends by itself (microseconds of MonotonicUs,
  // TimerStore::kNever: it does not). A sooner deadline must wake it.
  std::uint64_t sleepsUntilUs RY_GUARDED_BY(mu) = 0;
  // The nearest deadline of its timers (TimerStore::kNever: none), stored with its lock held
  // whenever it changes, for a thread of another shard that watches it while nobody waits on it:
  // that thread's wait ends then too (Port::WatchedDueUs). A hint: the firing itself is decided
  // under the lock.
  std::atomic<std::uint64_t> nearestDueUs{TimerStore::kNever};

  // What the other shards' threads read of it (balancer.h).
  Presence presence;
};

// Frees a shard made with the alignment it was made with (shards sit on cache lines of their own).
struct ShardDeleter {
  void operator()(Shard* s) const;
};
using ShardPtr = std::unique_ptr<Shard, ShardDeleter>;

// What a waiter took off a shard: an operation's entry, or a posted packet's values (the packet
// itself goes back to its shard's pool at once, under that shard's lock), also those of a packet
// timer's firing, or a callback timer whose callback the waiter is to run (with bytes its
// firings).
struct Taken {
  PortEntry* entry = nullptr;
  PortTimer* timer = nullptr;
  bool posted = false;
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED overlapped = nullptr;
};

class Port final : public KernelObject {
 public:
  // A new port of `shards` shards (1 to kMaxShards), or nullptr with the last error set.
  static Port* Create(unsigned shards);

  static constexpr unsigned kMaxShards = 64;

  // True once CloseHandle has closed the port: its packets are dropped from then on.
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  unsigned ShardCount() const { return count_; }
  // The shard a descriptor's readiness and completions belong to.
  std::uint16_t ShardIndexOf(std::uint32_t fd) const { return static_cast<std::uint16_t>(fd % count_); }
  Shard& ShardFor(std::uint32_t fd) const { return *shards_[ShardIndexOf(fd)]; }

  // Adds a socket's descriptor to its shard's epoll set, edge-triggered for reading and
  // writing, with its index and generation as the event's data. False with errno set when
  // epoll refuses.
  bool Register(int fd, std::uint32_t generation);
  // Takes it out of the epoll set, and out of its shard's ready list (the socket's lock is
  // held: a close, or the move of an accepted connection onto its accept socket).
  void Unregister(int fd, SocketState& socket);

  // Queues one finished operation (its Internal and InternalHigh already set) in the shard it
  // belongs to (entry.shard) and wakes a waiter for it. A closed port drops it.
  void Enqueue(PortEntry* entry);
  // Keeps the batch's first completion aside (Batch::kept, once, when it keeps one), queues the
  // others and wakes a sleeper for each. Empties the batch.
  void Flush(Batch& batch);

  BOOL Post(DWORD bytes, ULONG_PTR key, LPOVERLAPPED overlapped);
  // Waits for a packet. A callback timer's firing taken instead is handed out in *callback
  // (with *bytes its firings), for the caller to run with RunTimer and then wait again, passing
  // the same `deadlineUs`: 0 at the first call, where a timed wait (milliseconds neither 0 nor
  // INFINITE) sets it (MonotonicUs) so that its time-out bounds every call of the wait together.
  BOOL Get(DWORD* bytes, ULONG_PTR* key, LPOVERLAPPED* overlapped, DWORD milliseconds, PortTimer** callback,
           std::uint64_t& deadlineUs);

  // Timers (port_timer.cpp, pal/port_timer.h). A new timer, in the calling thread's home shard
  // when it waits on this port, else in a shard that a thread waits on (as a post); null with
  // the last error set. The caller fills in its delivery.
  PortTimer* MakeTimer();
  bool ArmTimer(PortTimer& timer, std::uint64_t delayUs, std::uint64_t periodUs);
  bool CancelTimer(PortTimer& timer);
  // Drops the creator's reference: cancels, and frees the timer unless a firing of it is
  // queued or runs (whoever ends that frees it).
  void ReleaseTimer(PortTimer& timer);
  // Runs the callback of a timer that Get handed out, then queues its next firing or frees it.
  void RunTimer(PortTimer& timer, DWORD firings);

  void OnHandleClosed() override;

 private:
  Port(std::unique_ptr<ShardPtr[]> shards, std::unique_ptr<Presence*[]> presences, unsigned count);
  ~Port() override;

  Shard& HomeShard();
  // The shard a packet posted by the calling thread goes to.
  unsigned PostShard();
  Shard& ShardOf(const PortEntry* entry) { return *shards_[entry->shard % count_]; }

  // A shard's queue and sleepers; each with that shard's lock held.
  static void AppendLocked(Shard& s, PortEntry* head, PortEntry* tail, unsigned count) RY_REQUIRES(s.mu);
  static bool PopLocked(Shard& s, Taken& taken) RY_REQUIRES(s.mu);
  static bool WakeOneLocked(Shard& s) RY_REQUIRES(s.mu);
  static ReadyList::Ready PopReadyLocked(Shard& s) RY_REQUIRES(s.mu);
  // True when the thread in epoll_wait must be interrupted (and now is marked so): the caller
  // then calls PokeEpoll after letting go of the lock.
  static bool ArmWakeLocked(Shard& s) RY_REQUIRES(s.mu);
  static void PokeEpoll(Shard& s);
  // Hands the turn at epoll_wait to a sleeper when nobody has it, so that readiness is not left
  // waiting while threads sleep.
  void PassTurnLocked(Shard& s) RY_REQUIRES(s.mu);

  // Runs one turn of epoll_wait on the shard and lists the sockets it reports; the shard's lock
  // is not held. The wait ends after `timeoutMs` (-1: none), or after `timerUs` when that is
  // sooner (the nearest timer of the shard, or of a shard the thread watches; TimerStore::kNever:
  // none).
  void Lead(Shard& s, int timeoutMs, std::uint64_t timerUs, bool& drainedWake) RY_EXCLUDES(s.mu);
  // Lets go of the shard's lock for one turn of Lead, and takes it again. A wait (timeoutMs not
  // 0) ends at the shard's nearest deadline, or at `wakeAtUs` (MonotonicUs) when that is sooner.
  void LeadLocked(Shard& s, int timeoutMs, std::uint64_t wakeAtUs = TimerStore::kNever) RY_REQUIRES(s.mu);
  // The nearest deadline of the shards that a watcher of `home` looks after (nobody waits on
  // them) and may help when it falls due (Balancer::HelpFor); TimerStore::kNever: none.
  std::uint64_t WatchedDueUs(const Shard& home) const;

  // The timers' side of a shard (port_timer.cpp). Queues the firings of the timers due now,
  // and wakes sleepers for all but the first (the caller's to take).
  void FireDueLocked(Shard& s) RY_REQUIRES(s.mu);
  // A timer's entry taken off the queue: true when `taken` now holds its delivery; false when
  // its firing was cancelled (the entry is gone; the caller takes the next one).
  static bool TakeTimerLocked(Shard& s, PortTimer& timer, Taken& taken) RY_REQUIRES(s.mu);
  // A queued timer entry dropped by the port's close.
  static void DropTimer(PortTimer& timer);
  static void FreeTimer(PortTimer& timer);
  // Shows the other shards how many timers the shard has armed (balancer.h), and its nearest
  // deadline (nearestDueUs). Called wherever its store changes.
  static void CountTimersLocked(Shard& s) RY_REQUIRES(s.mu);
  // One look at a shard with its lock held (it may be let go and taken again): a queued entry,
  // or a ready socket run by this thread (its first completion), or, when `lead` and nobody runs
  // the shard's epoll_wait, one turn of it for `leadMs`. Got when `taken` holds something,
  // Worked when it did something else (look again), Nothing when there was nothing to do.
  // `besideItsThreads`: the look of a thread of another shard while the shard's own threads wait
  // on it.
  enum class Served { Got, Worked, Nothing };
  // A turn of epoll_wait that waits ends at `wakeAtUs` too (LeadLocked).
  Served ServeLocked(Shard& s, Taken& taken, bool lead, int leadMs, bool& led, bool besideItsThreads = false,
                     std::uint64_t wakeAtUs = TimerStore::kNever) RY_REQUIRES(s.mu);
  // Runs a socket taken off the ready list (ServeLocked).
  Served RunListedLocked(Shard& s, const ReadyList::Ready& ready, Taken& taken) RY_REQUIRES(s.mu);
  // Takes work of a shard that needs help (Balancer::HelpFor at `nowUs`; `anyAway` as there);
  // none of the shards' locks is held. True when `taken` holds something.
  bool Steal(Shard& home, std::uint64_t nowUs, Taken& taken, bool anyAway);
  // Takes the events waiting in the epoll set of a shard whose leader sleeps there (a turn of
  // epoll_wait that does not wait, beside the leader's), with the shard's lock held (let go
  // meanwhile), when the balancer allows it (Balancer::ClaimLook).
  void LookBesideLeaderLocked(Shard& s, std::uint64_t nowUs) RY_REQUIRES(s.mu);
  // Sleeps as one of the shard's sleepers, for `sleepMs` at most (-1: until woken) and until
  // `wakeAtUs` at most (MonotonicUs), with the shard's lock let go meanwhile.
  void SleepLocked(Shard& home, int sleepMs, std::uint64_t wakeAtUs = TimerStore::kNever) RY_REQUIRES(home.mu);
  // Wakes one sleeping thread of another shard to watch `left`, which nobody waits on now while
  // it has work, when the balancer calls for it (Balancer::Recruit).
  void Recruit(Shard& left);

  static constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};
  static constexpr int kMaxEvents = 128;
  // After this many queued completions in a row, the shard's ready sockets are run and its
  // epoll set is looked at (without waiting) before the queue again: completions that make
  // further completions at once (a receive reposted on a socket that has more data) would
  // otherwise keep the queue from emptying, and sockets that wait for readiness would starve.
  static constexpr unsigned kQueuedInARow = 64;

  const std::unique_ptr<ShardPtr[]> shards_;
  const std::unique_ptr<Presence*[]> presences_;  // each shard's, for the balancer
  const unsigned count_;
  Balancer balancer_;
  const std::uint64_t id_;               // tells this port from an earlier one at its address
  std::atomic<bool> closed_{false};
  // Where its timers live (MakeTimer, FreeTimer); a timer finds its port from its address.
  TimerSlab timerSlab_{sizeof(PortTimer), this};
  // Written by the waiters all the time, so on a cache line of their own, apart from the fields
  // above that every call reads.
  alignas(64) std::atomic<unsigned> nextHome_{0};  // home shards, dealt out in turn
  std::atomic<unsigned> nextPost_{0};    // the turn of a post from a thread with no home here
};

// Records the outcome in the operation's OVERLAPPED and hands it to its port: into `batch` when
// it belongs to the batch's shard, straight into its shard's queue otherwise.
void FinishOp(OpState* op, DWORD error, Batch* batch);
// Records the successful outcome of an operation that finished at once and queues nothing: its
// caller handles it (see kSendSkipPortOnSuccess).
void SettleOp(OpState* op);

// Runs the parked operations of a socket that epoll reported ready with `events`, when it is
// still the socket of `generation` (op_runner.cpp). Its completions go into `batch`, which is
// flushed to the port before the socket's lock is let go. When another thread holds the lock,
// the events are handed to it instead (SocketLock, socket_state.h): this never waits for a lock.
void RunReady(SocketState& socket, std::uint32_t events, std::uint32_t generation, Batch& batch);
// Runs what was handed to a socket whose lock nobody holds, until nothing is left or another
// thread holds the lock; completions go into `batch`, or into the port's queue when it is null.
void RunHanded(SocketState& socket, Batch* batch);

}  // namespace pal::detail
