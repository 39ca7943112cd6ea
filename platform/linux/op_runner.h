// Running overlapped operations: the first try when an operation is started, and the later
// tries when its socket becomes ready. Internal to the platform layer.
//
// Every Try function makes one attempt on the descriptor, with the socket's lock held: Blocked
// when it would block (the operation stays parked), Done with op.error (0 or a WSA code) and
// op.done (bytes moved) otherwise.
#pragma once

#include "completion_port.h"
#include "socket_state.h"

namespace pal::detail {

enum class Step { Done, Blocked };

// A stream receive given `drained` sets it when the system said the receive left nothing in
// its buffer (it is left as it is when the system cannot say).
Step TryRecv(int fd, OpState& op, bool* drained = nullptr);  // stream_io.cpp
Step TryRecvFrom(int fd, const SocketState& socket, OpState& op);  // stream_io.cpp
Step TrySend(int fd, const SocketState& socket, OpState& op);  // stream_io.cpp
Step TrySendTo(int fd, OpState& op);    // stream_io.cpp
Step TryConnect(int fd, SocketState& socket, OpState& op);  // connect_op.cpp

// One attempt of whatever the operation is.
Step RunOp(int fd, SocketState& socket, OpState& op);

enum class Started {
  AtOnce,    // finished; its completion is queued (unless asked not to on success)
  Parked,    // waits in the queue for readiness
  Refused,   // failed at once (op.error): no completion comes
};

// Starts `op` on an open socket whose lock `s` holds: refuses it when the socket is not tied to
// an open port, tries it at once when nothing is parked before it in `queue`, and parks it
// otherwise. For an operation that finished at once, *bytesOut (when given) gets its count
// before its completion is queued: from then on a waiter may take the OVERLAPPED and reuse it,
// so nothing of the operation may be touched after. `refusal` gets the code of a refusal. With
// `queueOnSuccess` false, an operation that finishes at once with success has its outcome
// written to its OVERLAPPED and queues no completion: the caller handles it.
Started StartOp(LockedSocket& s, OpState* op, OpQueue& queue, DWORD* bytesOut, DWORD& refusal,
                bool queueOnSuccess = true);

// The usual return of an overlapped call for a start result: 0, or SOCKET_ERROR with
// ERROR_IO_PENDING or with the refusal's code.
int ReportStart(Started started, DWORD refusal);

// accept_op.cpp: moves connections taken for `listener` (of `generation`) onto their accept
// sockets and starts their waits for first data, until `count` were moved by this call or none
// is left. Called with no lock held. True when `mine` was among them and finished at once with
// success (its count then written to *bytesOut, when given, before its completion is queued).
bool HandOverAccepts(SocketState& listener, std::uint32_t generation, unsigned count, OpState* mine,
                     DWORD* bytesOut);
// accept_op.cpp: the readiness steps of a listener (take connections for its queued accepts;
// returns how many, to be moved by HandOverAccepts once the listener's lock is let go) and of an
// accept socket waiting for its first data. The socket's lock is held.
unsigned RunAccepts(int fd, SocketState& listener);
void RunFirstData(int fd, SocketState& socket, Batch& batch);
// accept_op.cpp: on close, takes every AcceptEx that this socket takes part in, as listener or
// as accept socket, into `aborted`. The socket's lock is held.
void TakeAccepts(SocketState& socket, OpQueue& aborted);

}  // namespace pal::detail
