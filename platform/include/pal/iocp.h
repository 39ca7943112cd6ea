// I/O completion ports: a queue of completion packets that any number of threads wait on, fed by
// the overlapped socket operations of pal/winsock.h and by PostQueuedCompletionStatus.
//
// How the pieces fit (Linux has no completion port; see platform/README.md):
// - A port is a kernel object (a HANDLE); CloseHandle on it wakes every waiter with a failure.
// - A socket is tied to one port with CreateIoCompletionPort(socket, port, key, 0). Every
//   overlapped operation on that socket then completes through that port, with that key, also
//   when it finished at once, so callers handle every result on one path.
// - The caller's OVERLAPPED carries everything the port needs to park and queue the operation, so
//   no operation allocates. The OVERLAPPED (and the buffers the operation names) must stay valid
//   and untouched until its completion has been dequeued.
#pragma once

#include "pal/handle.h"

namespace pal {

using ULONG_PTR = std::uintptr_t;
// A socket: pointer-sized, as on 64-bit Windows. The low 32 bits are the Linux descriptor and the
// high 32 bits the generation its state had when the socket was made (see pal/winsock.h).
using SOCKET = std::uint64_t;

// The block that an overlapped operation is identified by. Its address is what the caller passes
// in and what GetQueuedCompletionStatus hands back. The first fields have their Windows meaning;
// `Private` is the platform's own room for the queue link and the parked operation, opaque to
// callers. Zero the whole block before each operation.
struct OVERLAPPED {
  ULONG_PTR Internal;      // status of the completed operation: 0, or the error code
  ULONG_PTR InternalHigh;  // bytes transferred
  DWORD Offset;            // unused by sockets
  DWORD OffsetHigh;        // unused by sockets
  HANDLE hEvent;           // unused: completions go through the port
  ULONG_PTR Private[12];
};
using LPOVERLAPPED = OVERLAPPED*;

// Returned by GetQueuedCompletionStatus after the port has been closed.
inline constexpr DWORD ERROR_ABANDONED_WAIT_0 = 735;
// The operation failed because its socket was closed (the completion's error).
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
// An operation was started and will complete through the port.
inline constexpr DWORD ERROR_IO_PENDING = 997;

// With fileHandle INVALID_HANDLE_VALUE and existingPort NULL: makes a new port (the key is
// ignored). NULL on failure. A concurrency N above 1 splits the port into N shards (at most 64):
// each tied socket belongs to one, and each waiting thread serves one first, so that a socket's
// completions come to the same thread and the threads do not contend; give it the number of
// threads that keep waiting on the port. 0 or 1: one queue shared by every waiter. Packets come
// in the order they were queued within a shard, in no order between shards.
HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR key,
                              DWORD concurrency);
// Ties a socket to a port with the key its completions carry, and returns the port. Tying it
// again to the same port changes nothing (the first key stays). NULL (with an error) for a socket
// that is not open, a handle that is not a port, or a socket already tied to another port.
HANDLE CreateIoCompletionPort(SOCKET socket, HANDLE existingPort, ULONG_PTR key,
                              DWORD concurrency);

// Waits up to `milliseconds` (0 polls, INFINITE without end) for a completion packet:
// - TRUE, with bytes, key and overlapped set: an operation completed (or a packet was posted);
// - FALSE with *overlapped set: that operation failed; GetLastError() gives its error code
//   (also in overlapped->Internal), *bytes what it moved before it failed;
// - FALSE with *overlapped NULL: WAIT_TIMEOUT after the time-out, ERROR_ABANDONED_WAIT_0 once the
//   port is closed, ERROR_INVALID_HANDLE (or ERROR_INVALID_PARAMETER) for bad arguments.
// Each packet reaches exactly one waiter.
BOOL GetQueuedCompletionStatus(HANDLE port, DWORD* bytes, ULONG_PTR* key,
                               LPOVERLAPPED* overlapped, DWORD milliseconds);

// Queues a packet that a waiter receives as a successful completion with these three values.
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, LPOVERLAPPED overlapped);

}  // namespace pal
