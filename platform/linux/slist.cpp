// Interlocked singly linked lists on one 16-byte compare-exchange (lock cmpxchg16b).
//
// The header {first, depth, sequence} changes only as a whole. Every push, pop and flush raises
// the sequence, so a pop whose snapshot has gone stale fails its exchange even when the same
// entry is back on top with a different successor (the ABA case).
//
// Departures from the Windows object:
// - depth and sequence are 32 bits each (Windows keeps a 16-bit depth); the depth does not wrap
//   at 65535 entries.
// - entries need 8-byte alignment, not 16: the header keeps a whole pointer.
// - InterlockedPushListSListEx takes a DWORD count; FirstEntrySList and the region variants are
//   not provided (nothing uses them).
// - InitializeSListHead is not atomic as a whole: as on Windows, no other thread may push or
//   pop while it runs.
#include <bit>

#include "pal/sync.h"

// Without -mcx16 the compiler turns the 16-byte exchange into a call to libatomic, which may
// fall back to a lock; the lists must stay lock-free, so refuse to build instead.
#if !defined(__GCC_HAVE_SYNC_COMPARE_AND_SWAP_16)
#error "interlocked lists need the 16-byte compare-exchange: build with -mcx16"
#endif

namespace pal {
namespace {

// The header seen as one 16-byte word for the exchange. may_alias: the header object is an
// SLIST_HEADER, and this word is only ever used through the atomic builtin.
typedef unsigned __int128 HeaderWord __attribute__((may_alias));
static_assert(sizeof(HeaderWord) == sizeof(SLIST_HEADER));

// A snapshot of the header, read field by field. The fields may come from different moments;
// that is harmless, because the exchange below succeeds only if the snapshot equals the header
// as a whole at that instant, and the sequence makes every state of the header distinct.
// Acquire on the reads (free on x86-64): the caller then reads the top entry's Next, which
// must be at least as new as the push that put the entry on top.
inline SLIST_HEADER Snapshot(const SLIST_HEADER* head) {
  SLIST_HEADER seen;
  seen.sequence = __atomic_load_n(&head->sequence, __ATOMIC_ACQUIRE);
  seen.first = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE);
  seen.depth = __atomic_load_n(&head->depth, __ATOMIC_ACQUIRE);
  return seen;
}

// Replaces the header with desired if it still equals expected; otherwise stores the header
// as it is now into expected (an atomic 16-byte reading) and returns false. The __sync builtin
// is a full barrier: release for a push (the entry's Next and the caller's writes to the
// record are visible to whoever pops it), acquire for a pop (the popper sees them).
inline bool Exchange(PSLIST_HEADER head, SLIST_HEADER& expected, const SLIST_HEADER& desired) {
  const auto want = std::bit_cast<unsigned __int128>(expected);
  const auto give = std::bit_cast<unsigned __int128>(desired);
  const unsigned __int128 found =
      __sync_val_compare_and_swap(reinterpret_cast<HeaderWord*>(head), want, give);
  if (found == want) return true;
  expected = std::bit_cast<SLIST_HEADER>(found);
  return false;
}

}  // namespace

void InitializeSListHead(PSLIST_HEADER head) {
  // Not one atomic step (no other thread may push or pop meanwhile), but each field is stored
  // atomically, relaxed, so that a thread that merely asks for the depth at that moment (a
  // string checking whether its pool is alive) reads a defined value.
  __atomic_store_n(&head->first, nullptr, __ATOMIC_RELAXED);
  __atomic_store_n(&head->depth, 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&head->sequence, 0u, __ATOMIC_RELAXED);
}

PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry) {
  return InterlockedPushListSListEx(head, entry, entry, 1);
}

PSLIST_ENTRY InterlockedPushListSListEx(PSLIST_HEADER head, PSLIST_ENTRY list,
                                        PSLIST_ENTRY listEnd, DWORD count) {
  SLIST_HEADER seen = Snapshot(head);
  for (;;) {
    // Relaxed: the chain is still the caller's; the exchange publishes it. The store is atomic
    // because a popper holding a stale snapshot with this entry on top may be reading Next right
    // now (the entry was popped and is being pushed back); that popper's exchange then fails.
    __atomic_store_n(&listEnd->Next, seen.first, __ATOMIC_RELAXED);
    const SLIST_HEADER desired{list, seen.depth + count, seen.sequence + 1};
    if (Exchange(head, seen, desired)) return seen.first;
  }
}

PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER head) {
  SLIST_HEADER seen = Snapshot(head);
  for (;;) {
    if (seen.first == nullptr) return nullptr;
    // Relaxed: the entry's memory stays valid (entries are not freed while the list is in use),
    // but another thread may have popped it since the snapshot and be pushing it back, writing
    // Next at this moment. The value read matters only if the exchange succeeds, and then the
    // header has not changed since the snapshot, so Next is the one the acquiring snapshot saw.
    PSLIST_ENTRY next = __atomic_load_n(&seen.first->Next, __ATOMIC_RELAXED);
    const SLIST_HEADER desired{next, seen.depth - 1, seen.sequence + 1};
    if (Exchange(head, seen, desired)) return seen.first;
  }
}

PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER head) {
  SLIST_HEADER seen = Snapshot(head);
  for (;;) {
    if (seen.first == nullptr) return nullptr;
    const SLIST_HEADER desired{nullptr, 0, seen.sequence + 1};
    if (Exchange(head, seen, desired)) return seen.first;
  }
}

DWORD QueryDepthSList(PSLIST_HEADER head) {
  // Relaxed: a snapshot with no ordering promise, as on Windows.
  return __atomic_load_n(&head->depth, __ATOMIC_RELAXED);
}

}  // namespace pal
