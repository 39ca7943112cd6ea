// What an overlapped operation keeps in its caller's OVERLAPPED while it is parked or queued, so
// that no operation allocates. Internal to the platform layer.
//
// An OpState is built in OVERLAPPED::Private when an operation starts. `entry` links it into one
// list at a time: a socket's queue of parked operations, a waiter's batch, or a port shard's queue
// of completions. The finished operation's status and byte count go into Internal and InternalHigh,
// where GetQueuedCompletionStatus reads them.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <new>

#include "pal/winsock.h"

namespace pal::detail {

class Port;

// A packet of a port's queue: an operation's completion, a posted packet, or a timer's firing.
struct PortEntry {
  PortEntry* next;
  bool posted;          // a PostedPacket (completion_port.h), not an OpState
  bool timer;           // a PortTimer (port_timer.h), not an OpState
  std::uint16_t shard;  // the shard of the port whose queue it goes to (completion_port.h)
  // A timer's own, in what would be padding (port_timer.h): the deadlines passed since its last
  // delivery (its shard's lock guards it), and whether it is a callback timer.
  std::uint32_t timerFirings : 31;
  std::uint32_t timerCallback : 1;
};

static_assert(sizeof(PortEntry) == 16, "an entry is a link and a few small fields");

enum class OpKind : std::uint8_t { Recv, RecvFrom, Send, SendTo, Accept, Connect };

// Where a multi-step operation stands.
enum class OpPhase : std::uint8_t {
  Start,       // nothing done yet
  Connecting,  // ConnectEx: connect() in progress
  Sending,     // ConnectEx: connected, sending the initial data
  Accepted,    // AcceptEx: connection taken (fd in acceptTemp), not yet on the accept socket
  FirstData,   // AcceptEx: waiting for the first data on the accept socket
};

struct OpState {
  PortEntry entry;
  Port* port;           // where the completion goes
  ULONG_PTR key;        // the key it carries
  char* buffer;
  DWORD length;         // bytes the buffer holds (to send, or room to receive)
  DWORD done;           // bytes moved so far
  DWORD error;          // the outcome, once finished: 0 or a WSA code
  OpKind kind;
  OpPhase phase;
  bool holdsPortRef;    // AcceptEx keeps its listener's port alive until it completes
  union {
    struct {
      sockaddr* from;
      int* fromLength;
    } recvFrom;
    sockaddr_in sendTo;  // copied at the call: the caller's address may go away
    struct {
      const WSABUF* buffers;  // a gathered WSASend's array (count > 1), the caller's until done
      DWORD count;
    } gather;
    struct {
      OpState* prev;     // in the listener's list of accepts waiting for first data
      OpState* next;
      std::uint32_t listenSocket;  // descriptors: the generations are beside them
      std::uint32_t listenGeneration;
      std::uint32_t acceptSocket;
      std::uint32_t acceptGeneration;
      int acceptTemp;    // the accepted descriptor before it moves onto the accept socket
      std::uint16_t localLength;
      std::uint16_t remoteLength;
    } accept;
  } u;
};

static_assert(sizeof(OpState) <= sizeof(OVERLAPPED::Private),
              "the parked operation must fit in OVERLAPPED::Private");
static_assert(alignof(OpState) <= alignof(ULONG_PTR), "OVERLAPPED::Private is word aligned");

// Builds a fresh OpState in the OVERLAPPED (the caller zeroed the block).
inline OpState* NewOp(OVERLAPPED* overlapped, OpKind kind) {
  auto* op = new (static_cast<void*>(overlapped->Private)) OpState{};
  op->kind = kind;
  overlapped->Internal = 0;
  overlapped->InternalHigh = 0;
  return op;
}

inline OpState* OpOf(PortEntry* entry) { return reinterpret_cast<OpState*>(entry); }

inline OVERLAPPED* OverlappedOf(OpState* op) {
  return reinterpret_cast<OVERLAPPED*>(reinterpret_cast<char*>(op) - offsetof(OVERLAPPED, Private));
}

// A FIFO of parked operations (one socket's reads or writes), linked through entry.next.
struct OpQueue {
  OpState* head = nullptr;
  OpState* tail = nullptr;

  bool Empty() const { return head == nullptr; }
  void Push(OpState* op) {
    op->entry.next = nullptr;
    if (tail == nullptr) {
      head = op;
    } else {
      tail->entry.next = &op->entry;
    }
    tail = op;
  }
  OpState* Pop() {
    OpState* op = head;
    if (op == nullptr) return nullptr;
    head = op->entry.next == nullptr ? nullptr : OpOf(op->entry.next);
    if (head == nullptr) tail = nullptr;
    op->entry.next = nullptr;
    return op;
  }
  // Moves every operation of `other` to the end of this queue.
  void Splice(OpQueue& other) {
    while (OpState* op = other.Pop()) Push(op);
  }
};

}  // namespace pal::detail
