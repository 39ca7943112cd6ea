// Two parts of a completion port's shard (completion_port.h), each with one job: the queue of
// completions with the threads that sleep on it, and the list of sockets that the shard's epoll
// set reported ready. Internal to the platform layer.
//
// Each is guarded as a whole by its shard's lock (Shard::mu). They keep their own lists and
// nothing else: what the port decides with them (whom to wake, what the balancer is told, when
// epoll_wait runs) is the port's, in iocp.cpp.
#pragma once

#include <atomic>
#include <cstdint>

#include "overlapped_op.h"
#include "socket_state.h"

namespace pal::detail {

// A waiter that sleeps until a packet or the turn to run epoll_wait is handed to it. It sleeps
// on its own futex word, so the thread that wakes it can make the wake-up call after letting
// go of the shard's lock (the woken thread then does not run straight into that lock).
struct Sleeper {
  std::atomic<std::uint32_t> word{0};  // 1 once woken
  bool woken = false;                  // the same, guarded by the shard's lock
  Sleeper* above = nullptr;
  Sleeper* below = nullptr;
};

struct PostedPacket {
  PortEntry entry;
  DWORD bytes;
  ULONG_PTR key;
  LPOVERLAPPED overlapped;
};

// The entries queued for a shard, oldest first; the pool of its posted packets; and the threads
// that sleep on it, most recent first (the warmest thread wakes first), with the count of those
// woken that have not run yet.
class ShardQueue {
 public:
  ShardQueue() = default;
  ShardQueue(const ShardQueue&) = delete;
  ShardQueue& operator=(const ShardQueue&) = delete;
  ~ShardQueue();  // frees the pool's packets

  bool Empty() const { return head_ == nullptr; }
  const PortEntry* Front() const { return head_; }
  // Appends a run of entries linked through `next`, `tail` the last.
  void Append(PortEntry* head, PortEntry* tail);
  PortEntry* Pop();      // the oldest, or null
  PortEntry* TakeAll();  // every entry, still linked; the queue is empty after

  PostedPacket* TakePacket();  // one from the pool, or null when it is empty
  void FreePacket(PostedPacket* p);

  bool HasSleepers() const { return top_ != nullptr; }
  void PushSleeper(Sleeper& sleeper);
  void RemoveSleeper(Sleeper& sleeper);
  // Takes the most recent sleeper off and marks it woken (the caller makes the wake-up), or null.
  Sleeper* WakeTop();
  // Woken sleepers that have not run yet; Arrived when one of them runs.
  unsigned WokenOnTheirWay() const { return pendingWakes_; }
  void Arrived();

 private:
  PortEntry* head_ = nullptr;
  PortEntry* tail_ = nullptr;
  PostedPacket* freePackets_ = nullptr;
  Sleeper* top_ = nullptr;
  unsigned pendingWakes_ = 0;
};

// The sockets that a shard's epoll set reported ready and that no thread has run yet, oldest
// first, each once, with the events gathered since it was listed. The links live in the sockets'
// states (SocketState::ready*).
class ReadyList {
 public:
  struct Ready {
    SocketState* socket = nullptr;  // null: the list was empty
    std::uint32_t events = 0;
    std::uint32_t generation = 0;
  };
  bool Empty() const { return head_ == nullptr; }
  // Lists a socket reported ready with `events` when it is still the socket of `generation`,
  // joining the events to those it is listed with already. True when it was not listed before.
  // The generation is checked under the shard's lock: a close bumps it before it takes that lock
  // to take the socket off (Remove), so a socket closed meanwhile is either skipped here or taken
  // off again by that close.
  bool Add(SocketState& socket, std::uint32_t generation, std::uint32_t events);
  // The oldest, taken off with its events.
  Ready Pop();
  // Takes the socket off when it is listed here; true when it was.
  bool Remove(SocketState& socket);

 private:
  SocketState* head_ = nullptr;
  SocketState* tail_ = nullptr;
};

}  // namespace pal::detail
