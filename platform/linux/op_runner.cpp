// Starting overlapped operations and running them again when epoll reports their socket ready.
//
// The fast path: an operation started on a socket with nothing parked before it is tried at
// once, with no system call beyond the one it needs; only when that would block is it parked.
// Each descriptor is in its port's epoll set once, edge-triggered for reading and writing, from
// the moment it is tied, so parking costs no system call either. Edge-triggered readiness is
// sound here because an operation is parked only after a try saw the descriptor not ready, under
// the socket's lock: its own, or, for a receive, the stream receive before it that took less
// than it asked for (so left the system's buffer empty). The edge that ends that state comes
// later (data that arrives after a receive brings an edge of its own; a peer's end that came
// before it is either still to be reported or was, and then a short receive parks nothing), and
// its event's handler runs under the same lock (or hands the events to the lock's holder,
// socket_state.h), so it finds the operation parked.
//
// Where this departs from Windows, and why:
// - An operation on a socket that is not tied to a port (or whose port was closed) is refused
//   with WSAEINVAL: without a port its completion could never be seen.
// - An operation that fails on its first try is refused at once with its code and sends no
//   completion; one that fails later completes as failed (the same split as on Windows). A
//   ConnectEx whose connection is refused or unreachable always completes as failed.
#include "op_runner.h"

#include <sys/epoll.h>

#include "wsa_error.h"

namespace pal::detail {
namespace {

// Tries the operations at the head of `queue` until one would block. `edge`: the queue runs
// because epoll has just reported the socket readable (or its peer gone, or an error), so a
// zero-byte receive at its head is done without looking: whatever is there, data, the end or
// an error, is for the receive that follows it to take (one system call less per message on a
// stream that waits without a buffer).
void RunQueue(int fd, SocketState& socket, OpQueue& queue, Batch& batch, bool edge) RY_REQUIRES(socket.lock) {
  if (edge && queue.head != nullptr && queue.head->kind == OpKind::Recv && queue.head->length == 0) {
    OpState* op = queue.head;
    op->done = 0;
    op->error = 0;
    queue.Pop();
    FinishOp(op, 0, &batch);
  }
  while (OpState* op = queue.head) {
    if (RunOp(fd, socket, *op) == Step::Blocked) {
      if (&queue == &socket.reads) socket.mayRead = false;
      return;
    }
    queue.Pop();
    FinishOp(op, op->error, &batch);
  }
}

// After a receive is done: a stream receive that took less than it asked for emptied the
// system's buffer, as did one the system said left nothing behind (one that filled its buffer
// exactly would otherwise look full), so the next receive parks without a try until new data's
// readable edge (one receive call less per message on a request-and-reply stream); one that
// found the end or an error has every receive tried from then on (SocketState::tryEveryReceive).
void NoteReceived(SocketState& socket, const OpState& op, bool drained) {
  if (op.length == 0 || !socket.stream) return;
  if (op.error != 0 || op.done == 0) {
    socket.tryEveryReceive = true;
  } else if ((op.done < op.length || drained) && !socket.tryEveryReceive) {
    socket.mayRead = false;
  }
}

}  // namespace

Step RunOp(int fd, SocketState& socket, OpState& op) {
  Step step = Step::Blocked;
  bool drained = false;
  switch (op.kind) {
    case OpKind::Recv:
      step = TryRecv(fd, op, socket.stream ? &drained : nullptr);
      break;
    case OpKind::RecvFrom:
      step = TryRecvFrom(fd, socket, op);
      break;
    case OpKind::Send:
      return TrySend(fd, socket, op);
    case OpKind::SendTo:
      return TrySendTo(fd, op);
    case OpKind::Accept:  // runs in accept_op.cpp, never from a socket's queues
      break;
    case OpKind::Connect:
      return TryConnect(fd, socket, op);
  }
  if (step == Step::Done) NoteReceived(socket, op, drained);
  return step;
}

Started StartOp(LockedSocket& s, OpState* op, OpQueue& queue, DWORD* bytesOut, DWORD& refusal,
                bool queueOnSuccess) {
  SocketState& socket = *s;
  if (socket.port == nullptr || socket.port->Closed()) {
    refusal = WSAEINVAL;
    return Started::Refused;
  }
  op->port = socket.port;
  op->key = socket.key;
  op->entry.shard = socket.port->ShardIndexOf(static_cast<std::uint32_t>(s.Fd()));
  // A receive parks at once while the last one was told it would block (or emptied the buffer)
  // and no readable edge has come since: its try would only repeat that answer (one system call
  // saved per receive on a request-and-reply stream).
  const bool hopeless = &queue == &socket.reads && !socket.mayRead;
  if (!hopeless && queue.Empty() && RunOp(s.Fd(), socket, *op) == Step::Done) {
    if (op->error != 0 && (op->kind != OpKind::Connect || op->phase == OpPhase::Start)) {
      refusal = op->error;
      return Started::Refused;
    }
    if (bytesOut != nullptr && op->error == 0) *bytesOut = op->done;
    // Queued under the socket's lock, so a closesocket that returns has seen every operation
    // either parked (and aborted it) or already queued.
    if (queueOnSuccess || op->error != 0) {
      FinishOp(op, op->error, nullptr);
    } else {
      SettleOp(op);
    }
    return Started::AtOnce;
  }
  if (&queue == &socket.reads) socket.mayRead = false;  // parked: it would block, or waits behind one that did
  queue.Push(op);
  return Started::Parked;
}

int ReportStart(Started started, DWORD refusal) {
  switch (started) {
    case Started::AtOnce:
      return 0;
    case Started::Refused:
      return FailWith(static_cast<int>(refusal));
    case Started::Parked:
      break;
  }
  SetLastError(ERROR_IO_PENDING);
  return SOCKET_ERROR;
}

namespace {

// True when generation `a` came after `b` (generations wrap).
bool Newer(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

// Runs a socket's parked operations for `events` of `generation`, with its lock held; returns the
// connections a listener took, to be moved once the lock is let go.
unsigned RunLocked(SocketState& socket, std::uint32_t events, std::uint32_t generation, Batch& batch)
    RY_REQUIRES(socket.lock) {
  // A late event of a closed (perhaps reused) descriptor finds another generation.
  if (!socket.open || socket.generation.load(std::memory_order_relaxed) != generation) return 0;
  const int fd = static_cast<int>(socket.fd);
  unsigned taken = 0;
  if ((events & (EPOLLRDHUP | EPOLLPRI | EPOLLHUP | EPOLLERR)) != 0) socket.tryEveryReceive = true;
  if ((events & (EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
    socket.mayRead = true;
    RunQueue(fd, socket, socket.reads, batch, true);
    if (socket.listening) taken = RunAccepts(fd, socket);
    // Acquire pairs with the release store in accept_op.cpp; a stale true only costs a look.
    if (socket.acceptWaiting.load(std::memory_order_acquire)) RunFirstData(fd, socket, batch);
  }
  if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) RunQueue(fd, socket, socket.writes, batch, false);
  // Queued before the lock is let go: a closesocket that takes it next finds every operation
  // of this socket either aborted by itself or already in the port's queue.
  batch.port->Flush(batch);
  return taken;
}

// RunLocked, then lets go of the lock without looking at what was handed meanwhile (the caller
// looks: RunHanded), and moves the connections a listener took.
void RunAndLetGo(SocketState& socket, std::uint32_t events, std::uint32_t generation, Batch& batch)
    RY_RELEASE(socket.lock) {
  const unsigned taken = RunLocked(socket, events, generation, batch);
  socket.lock.UnlockOnly();
  if (taken > 0) HandOverAccepts(socket, generation, taken, nullptr, nullptr);
}

}  // namespace

void SocketLock::Hand(std::uint32_t events, std::uint32_t generation) {
  std::uint64_t handed = handed_.load(std::memory_order_relaxed);
  for (;;) {
    const auto handedGeneration = static_cast<std::uint32_t>(handed >> 32);
    std::uint64_t next = (static_cast<std::uint64_t>(generation) << 32) | events;
    if (handed != 0 && handedGeneration == generation) {
      next |= handed;
    } else if (handed != 0 && Newer(handedGeneration, generation)) {
      return;
    }
    if (handed_.compare_exchange_weak(handed, next, std::memory_order_acq_rel)) return;
  }
}

void SocketLock::unlock() {
  mu_.unlock();
  RunHanded(owner_, nullptr);
}

void RunHanded(SocketState& socket, Batch* batch) {
  for (;;) {
    if (!socket.lock.LookHanded() || !socket.lock.try_lock()) return;
    const std::uint64_t handed = socket.lock.TakeHanded();
    const auto events = static_cast<std::uint32_t>(handed);
    const auto generation = static_cast<std::uint32_t>(handed >> 32);
    if (batch != nullptr) {
      RunAndLetGo(socket, events, generation, *batch);
    } else if (socket.port != nullptr) {
      // Run by a thread that held the lock for a call of its own, not for the port: every
      // completion goes into the queue, none is kept for this thread.
      Batch own(socket.port, &socket.port->ShardFor(socket.fd));
      own.keepFirst = false;
      RunAndLetGo(socket, events, generation, own);
    } else {
      socket.lock.UnlockOnly();  // not tied: nothing can run
    }
  }
}

void RunReady(SocketState& socket, std::uint32_t events, std::uint32_t generation, Batch& batch) {
  if (!socket.lock.try_lock()) {
    socket.lock.Hand(events, generation);
  } else {
    RunAndLetGo(socket, events, generation, batch);
  }
  RunHanded(socket, &batch);
}

}  // namespace pal::detail
