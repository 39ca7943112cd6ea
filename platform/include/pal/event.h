// Events: auto-reset and manual-reset, unnamed (process-private) or named (shared between
// processes of the same user).
#pragma once

#include "pal/handle.h"

namespace pal {

// Creates an event, or opens the named one that exists (then the two flags are ignored and
// GetLastError() says ERROR_ALREADY_EXISTS). NULL on failure, for instance a name that is too
// long or holds a character that cannot be part of a file name (ERROR_INVALID_NAME).
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);

// Sets the event. An auto-reset event releases one waiter, or stays set until the next wait.
BOOL SetEvent(HANDLE event);

// Clears the event.
BOOL ResetEvent(HANDLE event);

namespace testing {
// Threads (of any process, for a named event) that sleep or are about to sleep in a wait on the
// event and have not been released yet; -1 for a handle that is not an event. Lets tests wait
// for a waiter to be really waiting before they set the event.
LONG EventWaiters(HANDLE event);
}  // namespace testing

}  // namespace pal
