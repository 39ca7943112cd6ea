// The completion port object: a queue of completion packets and the epoll instance whose
// readiness events run the parked operations of the sockets tied to it. Internal to the
// platform layer; the calls are in iocp.cpp, the readiness side in readiness.cpp.
//
// Lock order: a socket's lock (socket_state.h), then the accept lock (accept_op.cpp), then a
// port's lock. A port's lock is never held while a socket's lock is taken.
//
// A port's queue holds two kinds of work: completion packets, and sockets that epoll reported
// ready. The thread whose epoll_wait found events only lists the sockets; any waiting thread
// that takes a listed socket runs its parked operations (readiness.cpp), so the system calls are
// spread over all the waiting threads rather than made one after another by one of them.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "kernel_object.h"
#include "overlapped_op.h"
#include "socket_state.h"

namespace pal::detail {

// Completions made while one waiter runs a ready socket's operations. Port::Flush queues them
// before that socket's lock is let go, except the first, which the waiter keeps and returns
// itself (no hand-off, no second trip through the port's lock).
struct Batch {
  explicit Batch(Port* p) : port(p) {}
  Port* port;
  PortEntry* head = nullptr;
  PortEntry* tail = nullptr;
  unsigned count = 0;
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

class Port final : public KernelObject {
 public:
  // A new port, or nullptr with the last error set.
  static Port* Create();

  // True once CloseHandle has closed the port: its packets are dropped from then on.
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // Adds a socket's descriptor to the epoll set, edge-triggered for reading and writing, with
  // its index and generation as the event's data. False with errno set when epoll refuses.
  bool Register(int fd, std::uint32_t generation);
  void Unregister(int fd);

  // Queues one finished operation (its Internal and InternalHigh already set) and wakes a
  // waiter for it. A closed port drops it (a posted packet goes back to the pool).
  void Enqueue(PortEntry* entry);
  // Keeps the batch's first completion aside (Batch::kept, once), queues the others and wakes a
  // sleeper for each. Empties the batch.
  void Flush(Batch& batch);

  BOOL Post(DWORD bytes, ULONG_PTR key, LPOVERLAPPED overlapped);
  BOOL Get(DWORD* bytes, ULONG_PTR* key, LPOVERLAPPED* overlapped, DWORD milliseconds);

  void OnHandleClosed() override;

  // Takes a socket out of the ready list (its close); the socket's lock is held.
  void ForgetReady(SocketState& socket);

 private:
  // A waiter that sleeps until a packet or the turn to run epoll_wait is handed to it. It sleeps
  // on its own futex word, so the thread that wakes it can make the wake-up call after letting
  // go of the port's lock (the woken thread then does not run straight into that lock).
  struct Sleeper {
    std::atomic<std::uint32_t> word{0};  // 1 once woken
    bool woken = false;                  // the same, guarded by mu_
    Sleeper* above = nullptr;
    Sleeper* below = nullptr;
  };
  struct PostedPacket {
    PortEntry entry;
    DWORD bytes;
    ULONG_PTR key;
    LPOVERLAPPED overlapped;
  };

  Port(int epollFd, int wakeFd);
  ~Port() override;

  void AppendLocked(PortEntry* head, PortEntry* tail);
  PortEntry* PopLocked();
  void FreePacketLocked(PostedPacket* p);  // back into the pool
  void PushSleeperLocked(Sleeper& s);
  void RemoveSleeperLocked(Sleeper& s);
  bool WakeOneLocked();
  // True when the thread in epoll_wait must be interrupted (and now is marked so): the caller
  // then calls PokeEpoll after letting go of the lock.
  bool ArmWakeLocked();
  void PokeEpoll();
  // Runs one turn of epoll_wait and lists the sockets it reports; the port's lock is not held.
  void Lead(int timeoutMs, bool& drainedWake);
  SocketState* PopReadyLocked();

  static constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};
  static constexpr int kMaxEvents = 128;

  const int epollFd_;
  const int wakeFd_;  // eventfd that a post writes to wake the thread in epoll_wait
  std::atomic<bool> closed_{false};

  // Guarded by mu_.
  std::mutex mu_;
  PortEntry* head_ = nullptr;
  PortEntry* tail_ = nullptr;
  Sleeper* top_ = nullptr;          // most recent sleeper first: the warmest thread wakes
  unsigned pendingWakes_ = 0;       // sleepers woken that have not yet run
  bool leading_ = false;            // a waiter runs epoll_wait or its events
  bool inEpoll_ = false;            // ... and is (about to be) asleep in epoll_wait
  bool wakeArmed_ = false;          // wakeFd_ written and not yet drained
  PostedPacket* freePackets_ = nullptr;
  SocketState* readyHead_ = nullptr;  // sockets epoll reported ready, oldest first
  SocketState* readyTail_ = nullptr;
};

// Records the outcome in the operation's OVERLAPPED and hands it to its port: into `batch` when
// it belongs to the batch's port, straight into the port's queue otherwise.
void FinishOp(OpState* op, DWORD error, Batch* batch);

// Runs the parked operations of a socket that epoll reported ready with `events`, when it is
// still the socket of `generation` (op_runner.cpp). Its completions go into `batch`, which is
// flushed to the port before the socket's lock is let go.
void RunReady(SocketState& socket, std::uint32_t fd, std::uint32_t events, std::uint32_t generation, Batch& batch);

}  // namespace pal::detail
