// Critical sections (re-entrant locks) and interlocked singly linked lists.
#pragma once

#include <pthread.h>

#include "pal/types.h"

namespace pal {

// A re-entrant lock: the thread that holds it may enter it again, and must leave it as often.
struct CRITICAL_SECTION {
  pthread_mutex_t mutex;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

inline void EnterCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutex_lock(&section->mutex);
}
inline BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  return pthread_mutex_trylock(&section->mutex) == 0 ? TRUE : FALSE;
}
inline void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutex_unlock(&section->mutex);
}

// Interlocked singly linked list: a lock-free LIFO of entries that live inside the caller's
// records (8-byte aligned). Safe for any number of threads pushing and popping at once; a
// sequence number beside the top pointer, swapped with it by one 16-byte compare-exchange,
// keeps a pop from being fooled by an entry that was popped and pushed back meanwhile (ABA).
// An entry's memory must stay readable while it may still be popped (pools never free cells
// before they are cleared): a pop reads the top entry's Next before its exchange, and that
// entry may have been taken by another thread in the meantime. For the same reason, once an
// entry has been listed, change its Next only through these functions or with an atomic store.
struct alignas(8) SLIST_ENTRY {
  SLIST_ENTRY* Next;  // read and written only with atomic operations while the entry is listed
};
using PSLIST_ENTRY = SLIST_ENTRY*;

// Changed only as a whole, by the 16-byte compare-exchange; read field by field.
struct alignas(16) SLIST_HEADER {
  SLIST_ENTRY* first;  // top of the list, or null
  DWORD depth;         // number of entries
  DWORD sequence;      // raised by every push, pop and flush (wraps)
};
using PSLIST_HEADER = SLIST_HEADER*;
static_assert(sizeof(SLIST_HEADER) == 16);
static_assert(alignof(SLIST_HEADER) == 16);

// Empties the list. Not one atomic step: no other thread may push or pop meanwhile.
void InitializeSListHead(PSLIST_HEADER head);
// Returns the entry that was on top before the push (null when the list was empty).
PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry);
// Pushes a chain that the caller has linked in private (list is its top, listEnd its bottom,
// count its length) with one exchange; the result is that of pushing the entries one by one
// from listEnd up to list, with no other entry in between. Returns the previous top.
PSLIST_ENTRY InterlockedPushListSListEx(PSLIST_HEADER head, PSLIST_ENTRY list,
                                        PSLIST_ENTRY listEnd, DWORD count);
// Returns the entry taken from the top, or null when the list is empty.
PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER head);
// Takes the whole list at once and returns its top entry (the chain stays linked through Next).
PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER head);
// Number of entries (a snapshot).
DWORD QueryDepthSList(PSLIST_HEADER head);

}  // namespace pal
