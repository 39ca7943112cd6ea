// The queue of a port's shard with its sleepers, and its list of ready sockets (shard_parts.h).
#include "shard_parts.h"

#include "pal/check.h"

namespace pal::detail {

// Frees only what is in the pool: entries still queued and packets handed out by TakePacket are
// not touched.
ShardQueue::~ShardQueue() {
  while (PostedPacket* p = freePackets_) {
    // A pooled packet uses its entry's `next` as the pool link, cast because it points to a
    // packet; it must be read before the delete.
    freePackets_ = reinterpret_cast<PostedPacket*>(p->entry.next);
    delete p;
  }
}

void ShardQueue::Append(PortEntry* head, PortEntry* tail) {
  if (head == nullptr) return;
  if (tail_ == nullptr) {
    head_ = head;
  } else {
    tail_->next = head;
  }
  // The last entry's `next` is not cleared here, so the caller must pass it null: Pop takes that
  // link as the new head.
  tail_ = tail;
}

PortEntry* ShardQueue::Pop() {
  PortEntry* e = head_;
  if (e == nullptr) return nullptr;
  head_ = e->next;
  // Without this, the next Append would link its run behind an entry already taken.
  if (head_ == nullptr) tail_ = nullptr;
  return e;
}

PortEntry* ShardQueue::TakeAll() {
  PortEntry* all = head_;
  head_ = tail_ = nullptr;
  return all;
}

PostedPacket* ShardQueue::TakePacket() {
  PostedPacket* p = freePackets_;
  if (p != nullptr) freePackets_ = reinterpret_cast<PostedPacket*>(p->entry.next);
  return p;
}

void ShardQueue::FreePacket(PostedPacket* p) {
  p->entry.next = reinterpret_cast<PortEntry*>(freePackets_);
  freePackets_ = p;
}

void ShardQueue::PushSleeper(Sleeper& sleeper) {
  sleeper.below = top_;
  sleeper.above = nullptr;
  if (top_ != nullptr) top_->above = &sleeper;
  top_ = &sleeper;
}

// The sleeper must still be listed: a null `above` is taken to mean it is the top, and top_ is
// overwritten.
void ShardQueue::RemoveSleeper(Sleeper& sleeper) {
  if (sleeper.above != nullptr) {
    sleeper.above->below = sleeper.below;
  } else {
    top_ = sleeper.below;
  }
  if (sleeper.below != nullptr) sleeper.below->above = sleeper.above;
}

Sleeper* ShardQueue::WakeTop() {
  Sleeper* sleeper = top_;
  if (sleeper == nullptr) return nullptr;
  RY_ASSERT(!sleeper->woken);
  RemoveSleeper(*sleeper);
  sleeper->woken = true;
  // Counted until the woken thread calls Arrived, which lowers it again.
  ++pendingWakes_;
  return sleeper;
}

void ShardQueue::Arrived() {
  RY_ASSERT(pendingWakes_ > 0);
  --pendingWakes_;
}

bool ReadyList::Add(SocketState& socket, std::uint32_t generation, std::uint32_t events) {
  if (socket.generation.load(std::memory_order_relaxed) != generation) return false;
  // Merged before the listed check, so a socket listed with 0x1 and reported again with 0x4 keeps
  // its place and holds 0x5.
  socket.readyEvents |= events;
  if (socket.readyList == this) return false;  // listed already: the events join
  RY_ASSERT(socket.readyList == nullptr);
  socket.readyList = this;
  socket.readyGeneration = generation;
  socket.readyNext = nullptr;
  socket.readyPrev = tail_;
  if (tail_ != nullptr) {
    tail_->readyNext = &socket;
  } else {
    head_ = &socket;
  }
  tail_ = &socket;
  return true;
}

ReadyList::Ready ReadyList::Pop() {
  SocketState* socket = head_;
  if (socket == nullptr) return {};
  RY_ASSERT(socket->readyList == this);
  head_ = socket->readyNext;
  if (head_ != nullptr) {
    head_->readyPrev = nullptr;
  } else {
    tail_ = nullptr;
  }
  socket->readyNext = socket->readyPrev = nullptr;
  socket->readyList = nullptr;
  // Copied before the events are cleared, so that the socket's next listing starts with none.
  const Ready ready{socket, socket->readyEvents, socket->readyGeneration};
  socket->readyEvents = 0;
  return ready;
}

bool ReadyList::Remove(SocketState& socket) {
  // The list pointer tells membership, so removing a socket that Pop already took changes nothing.
  if (socket.readyList != this) return false;
  if (socket.readyPrev != nullptr) {
    socket.readyPrev->readyNext = socket.readyNext;
  } else {
    head_ = socket.readyNext;
  }
  if (socket.readyNext != nullptr) {
    socket.readyNext->readyPrev = socket.readyPrev;
  } else {
    tail_ = socket.readyPrev;
  }
  socket.readyNext = socket.readyPrev = nullptr;
  socket.readyList = nullptr;
  socket.readyEvents = 0;
  return true;
}

}  // namespace pal::detail
