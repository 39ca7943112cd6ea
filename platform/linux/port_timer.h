// A completion port's timer (pal/port_timer.h) as the port keeps it. Internal to the platform
// layer; the calls are in port_timer.cpp, the hooks in the port's waits in iocp.cpp.
//
// A timer is an entry that its shard's queue holds while a firing waits to be taken (its
// `timer` set, its `shard` fixed for its life), a node of that shard's TimerStore (its
// deadline) and a TimerState (where its firing stands, and the rule that a firing is delivered
// once or cancelled, timer_state.h). Everything but the state word is written with the shard's
// lock held, or before the timer is first armed.
#pragma once

#include "overlapped_op.h"
#include "pal/port_timer.h"
#include "timer_slab.h"
#include "timer_state.h"
#include "timer_store.h"

namespace pal::detail {

class Port;

// The entry first, then the node, so that the state word fills the node's padding. The firing
// count and the kind are in the entry's padding (PortEntry::timerFirings, timerCallback). The
// port is not kept here: a timer is a block of its port's TimerSlab, whose chunk knows it
// (PortOf). The timer holds a reference on its port until it is freed.
struct PortTimer final : PortEntry, TimerNode {
  TimerState state;  // in the node's padding
  union {
    struct {
      ULONG_PTR key;
      LPOVERLAPPED overlapped;
    } packet;  // timerCallback clear
    struct {
      PORT_TIMER_CALLBACK function;
      void* context;
    } call;  // timerCallback set
  };
};

// With its slot in the shard's store (16 bytes), an armed timer costs 64 bytes and the part of
// its chunk's header that falls to it.
static_assert(sizeof(PortTimer) == 48, "a timer is an entry, a node and its delivery");
static_assert(sizeof(PortTimer) % 16 == 0, "timers are 16-byte blocks of their port's slab");

// The port a timer was made for.
inline Port& PortOf(const PortTimer& timer) { return *static_cast<Port*>(TimerSlab::OwnerOf(&timer)); }

// The timer of a queued entry whose `timer` is set, or of a node of a port's store.
inline PortTimer& TimerOf(PortEntry* entry) { return *static_cast<PortTimer*>(entry); }
inline PortTimer& TimerOf(TimerNode* node) { return *static_cast<PortTimer*>(node); }

}  // namespace pal::detail
