// A completion port's timer (pal/port_timer.h) as the port keeps it. Internal to the platform
// layer; the calls are in port_timer.cpp, the hooks in the port's waits in iocp.cpp.
//
// A timer is an entry that its shard's queue holds while a firing waits to be taken (its
// `timer` set, its `shard` fixed for its life), a node of that shard's TimerStore (its
// deadline) and a TimerState (where its firing stands, and the rule that a firing is delivered
// once or cancelled, timer_state.h). Everything but the state word
// is written with the shard's lock held, or before the timer is first armed.
#pragma once

#include "overlapped_op.h"
#include "pal/port_timer.h"
#include "timer_state.h"
#include "timer_store.h"

namespace pal::detail {

class Port;

// The entry first, then the node, so that the state word fills the node's padding.
struct PortTimer final : PortEntry, TimerNode {
  TimerState state;  // in the node's padding
  Port* port;         // held (a reference) until the timer is freed
  union {
    struct {
      ULONG_PTR key;
      LPOVERLAPPED overlapped;
    } packet;
    struct {
      PORT_TIMER_CALLBACK function;
      void* context;
    } call;
  };
  DWORD firings = 0;      // deadlines passed since the last delivery; the shard's lock guards it
  bool callback = false;  // a callback timer (call), else a packet timer (packet)
};

static_assert(sizeof(PortTimer) == 64, "a timer is one cache line");

// The timer of a queued entry whose `timer` is set, or of a node of a port's store.
inline PortTimer& TimerOf(PortEntry* entry) { return *static_cast<PortTimer*>(entry); }
inline PortTimer& TimerOf(TimerNode* node) { return *static_cast<PortTimer*>(node); }

}  // namespace pal::detail
