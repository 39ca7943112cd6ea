// Handles: opaque, reference-counted kernel objects (events, file mappings, threads).
#pragma once

#include "pal/types.h"

namespace pal {

// Never a valid handle; CloseHandle on it (or on NULL) fails harmlessly and waits on it return
// WAIT_FAILED at once.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// Drops one reference; the object goes when its last handle (and, for a thread, the thread
// itself) lets go. FALSE for NULL, INVALID_HANDLE_VALUE and pseudo handles.
BOOL CloseHandle(HANDLE handle);

// Waits until the object is signalled: an event that is set (an auto-reset event is reset by the
// wait that takes it), a thread that has ended. 0 polls; INFINITE waits without end.
// Returns WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED (at once, with ERROR_INVALID_HANDLE, for
// NULL, INVALID_HANDLE_VALUE, pseudo handles and sections, which cannot be waited on). Another
// thread may close the handle meanwhile: the wait keeps the object until it returns.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// The calling thread's last error, as set by the calls of this layer: every failure sets it;
// CreateEventA and CreateFileMappingA also set it on success (ERROR_ALREADY_EXISTS or 0).
DWORD GetLastError();
void SetLastError(DWORD error);

}  // namespace pal
