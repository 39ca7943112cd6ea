// Handles: pointers to reference-counted kernel objects.
//
// Where this departs from Windows handles, and why:
// - A HANDLE is the object's address, not an index into a per-process table. NULL,
//   INVALID_HANDLE_VALUE and the pseudo handles are recognised and fail harmlessly, and a handle
//   to an object of the wrong kind fails with ERROR_INVALID_HANDLE; but a handle that was
//   already closed (or a made-up value) is not detected, because checking every handle against
//   a table would put a lock on the channel's data path, where SetEvent runs once per message.
// - Handles cannot be duplicated or inherited; a forked child shares the parent's objects as
//   plain memory.
// - CloseHandle on a pseudo handle returns FALSE (Windows returns TRUE and does nothing).
#include <atomic>

#include "kernel_object.h"

namespace pal {
namespace detail {

DWORD KernelObject::Wait(DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

KernelObject* ObjectFromHandle(HANDLE handle) {
  if (IsSpecialHandle(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto* object = static_cast<KernelObject*>(handle);
  if (!object->IsLive()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

}  // namespace detail

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

BOOL CloseHandle(HANDLE handle) {
  detail::KernelObject* object = detail::ObjectFromHandle(handle);
  if (object == nullptr) return FALSE;
  object->OnHandleClosed();
  object->Release();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  detail::KernelObject* object = detail::ObjectFromHandle(handle);
  if (object == nullptr) return WAIT_FAILED;
  if (milliseconds == 0) return object->Wait(0);
  // A wait that may block keeps the object alive: another thread may close the last handle
  // meanwhile, as Windows allows; the wait then goes on until it is satisfied or times out.
  object->AddRef();
  const DWORD result = object->Wait(milliseconds);
  object->Release();
  return result;
}

}  // namespace pal
