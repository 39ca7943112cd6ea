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
// before they are cleared).
struct alignas(8) SLIST_ENTRY {
  SLIST_ENTRY* Next;
};
using PSLIST_ENTRY = SLIST_ENTRY*;

struct alignas(16) SLIST_HEADER {
  SLIST_ENTRY* first;  // top of the list, or null
  DWORD depth;         // number of entries
  DWORD sequence;      // raised by every push and pop
};
using PSLIST_HEADER = SLIST_HEADER*;
static_assert(sizeof(SLIST_HEADER) == 16);

void InitializeSListHead(PSLIST_HEADER head);
// Returns the entry that was on top before the push (null when the list was empty).
PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry);
// Returns the entry taken from the top, or null when the list is empty.
PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER head);
// Takes the whole list at once and returns its top entry.
PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER head);
// Number of entries (a snapshot).
DWORD QueryDepthSList(PSLIST_HEADER head);

}  // namespace pal
