// Per-descriptor state of the sockets this layer made: flags, the tie to a port, and the queues
// of parked operations. Internal to the platform layer.
//
// States live in a table indexed by descriptor number, allocated in chunks on first use and
// never freed while the process lives, so a late readiness event for a closed (and perhaps
// reused) descriptor always finds valid memory. Every open and every close bumps the state's
// generation; an epoll event carries the generation of the registration, and an event whose
// generation no longer matches finds no operation of the old socket.
//
// Each state's lock guards every field below it except those marked otherwise, and is held
// across the system calls an operation makes on the descriptor, so a close cannot slip between
// an operation's check and its call (and the number cannot be reused meanwhile).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "overlapped_op.h"
#include "pal/thread_safety.h"

namespace pal::detail {

class Port;
class ReadyList;

struct SocketState;
struct HeldConnections;

// A socket's lock, through which readiness is handed over instead of waited for.
//
// The rule: a thread that is to run a socket's readiness (the events epoll reported for it)
// never waits for the socket's lock. When another thread holds it, the events are handed to the
// holder (Hand), and the holder runs them when it lets the lock go (unlock, RunHanded in
// op_runner.cpp). A holder may be a thread that the scheduler does not run (a loop preempted
// inside a send on a busy machine); waiting for it would stall a loop that is running. What is
// handed is never lost: Hand publishes before it tries the lock, and unlock lets go before it
// looks, both by read-modify-writes of the one handed word, which are ordered: either the look
// comes later and sees what was handed, or the hand comes later and synchronises with the look,
// so its try of the lock sees the lock let go.
//
// Readiness is handed for one generation of the descriptor: events of an older generation than
// those already handed are dropped (that socket is closed), a newer one replaces them.
class RY_CAPABILITY("mutex") SocketLock {
 public:
  explicit SocketLock(SocketState& owner) : owner_(owner) {}
  void lock() RY_ACQUIRE() { mu_.lock(); }
  bool try_lock() RY_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Lets go, then runs what was handed while the lock was held (unless another thread has taken
  // the lock meanwhile: it runs them when it lets go in turn).
  void unlock() RY_RELEASE();
  // Lets go without looking at what was handed: for RunHanded, which looks itself.
  void UnlockOnly() RY_RELEASE() { mu_.unlock(); }

  void Hand(std::uint32_t events, std::uint32_t generation);
  // Whether anything is handed; a read-modify-write, for the order described above.
  bool LookHanded() { return handed_.fetch_or(0, std::memory_order_acq_rel) != 0; }
  // What was handed, taken off: its events in the low half, its generation in the high half.
  std::uint64_t TakeHanded() RY_REQUIRES(this) { return handed_.exchange(0, std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<std::uint64_t> handed_{0};
  SocketState& owner_;
};

// A list of AcceptEx operations, linked through their u.accept.prev and u.accept.next.
struct AcceptList {
  OpState* head = nullptr;
  OpState* tail = nullptr;
};

// Each state starts on a cache line of its own: neighbouring descriptors are run by different
// loops (a port's shard is chosen by descriptor number), and a state sharing a line with its
// neighbour's lock would have every lock, event and queue change of one loop pull that line
// away from the other.
struct alignas(64) SocketState {
  SocketLock lock{*this};
  std::uint32_t fd = 0;  // the descriptor number whose state this is (set when its table chunk is made)
  // Written under `lock`; read without it by the accept hand-over (under the accept lock).
  std::atomic<std::uint32_t> generation{0};
  bool open = false;
  bool stream = false;
  bool bound = false;
  bool listening = false;
  bool blocking = false;      // FIONBIO 0: plain connect() waits
  bool connecting = false;    // a ConnectEx is in progress
  bool acceptTarget = false;  // named as the accept socket of an AcceptEx in progress
  int receiveBufferRequest = -1;  // SO_RCVBUF / SO_SNDBUF as last requested (-1: never)
  int sendBufferRequest = -1;
  Port* port = nullptr;       // holds a reference while tied
  ULONG_PTR key = 0;
  std::uint64_t connectedAt = 0;  // MonotonicMs() + 1 when AcceptEx or a connect connected it
  // False from a receive that would block, or from a stream receive that took less than it
  // asked for or was told it left nothing (the system's buffer is empty then), until epoll
  // reports the socket readable again (the edge that new data brings): a receive started
  // meanwhile parks without trying.
  bool mayRead = true;
  // Set once epoll reported the peer's end, a reset, an error or urgent data, or a receive found
  // an end or an error. Each of these leaves the system's buffer as it is with its edge already
  // come (a receive stops short before urgent data, and no edge follows an end), so from then on
  // a short receive does not clear mayRead: every receive is tried. Never cleared while the
  // socket is open.
  bool tryEveryReceive = false;
  OpQueue reads;              // receives and accepts, in posting order
  OpQueue writes;             // sends and the connect

  // Guarded by the lock of the shard the socket belongs to in the port it is tied to
  // (completion_port.h), not by `lock`: the socket waits in that shard's ReadyList
  // (shard_parts.h).
  ReadyList* readyList = nullptr;  // the list that holds it; null when in none
  SocketState* readyNext = nullptr;
  SocketState* readyPrev = nullptr;
  std::uint32_t readyEvents = 0;      // epoll events gathered since it was listed
  std::uint32_t readyGeneration = 0;  // the generation they were reported for

  // Guarded by the accept lock (accept_op.cpp), not by `lock`.
  OpState* pendingAccept = nullptr;  // the AcceptEx that names this socket as its accept socket
  AcceptList acceptQueue;            // a listener's AcceptEx ops waiting for a connection
  AcceptList handingOver;            // ... with a connection taken, not yet on the accept socket
  AcceptList waitingAccepts;         // a listener's AcceptEx ops waiting for first data
  // A listener's connections taken from the kernel ahead of its AcceptEx calls, from its first
  // AcceptEx to its close (accept_op.cpp); null before.
  HeldConnections* held = nullptr;
  // Set while pendingAccept waits for this socket's first data, so that other readiness events
  // need not take the accept lock.
  std::atomic<bool> acceptWaiting{false};
};

// The largest descriptor number the table holds, plus one.
inline constexpr std::uint32_t kMaxSockets = 1u << 20;

// A SOCKET's two halves (pal/winsock.h): the descriptor, and the generation its state had while
// that socket was open. Generations bump at every open and close, so an open socket's is odd
// and never 0: no SOCKET is 0.
inline std::uint32_t FdOf(SOCKET s) { return static_cast<std::uint32_t>(s); }
inline std::uint32_t GenerationOf(SOCKET s) { return static_cast<std::uint32_t>(s >> 32); }
inline SOCKET MakeSocket(int fd, std::uint32_t generation) {
  return (static_cast<SOCKET>(generation) << 32) | static_cast<std::uint32_t>(fd);
}

// The state of the descriptor of `s` (its low half; the generation is not looked at), or
// nullptr when the table never held it (or it is out of range). A plain descriptor number
// passed as `s` finds its state too.
SocketState* FindSocket(SOCKET s);
// The state of descriptor `fd`, allocating its chunk on first use; nullptr out of range or when
// memory runs out.
SocketState* SocketSlot(int fd);

// Holds the lock of an open socket's state. Empty, with the last error WSAENOTSOCK, when `s` is
// not an open socket of this layer: also when its descriptor is open but names a newer socket
// (the generations differ), so a call with a stale SOCKET never touches the new one.
class LockedSocket {
 public:
  explicit LockedSocket(SOCKET s);
  explicit operator bool() const { return state_ != nullptr; }
  SocketState* operator->() const { return state_; }
  SocketState& operator*() const { return *state_; }
  int Fd() const { return fd_; }
  void Unlock() { lock_.unlock(); }

 private:
  SocketState* state_ = nullptr;
  int fd_ = -1;
  std::unique_lock<SocketLock> lock_;
};

// CLOCK_MONOTONIC in milliseconds, and in microseconds.
std::uint64_t MonotonicMs();
std::uint64_t MonotonicUs();

}  // namespace pal::detail
