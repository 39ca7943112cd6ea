// The one table from Linux errno values to the WSA codes the socket layer tests for, and the
// helpers that set the calling thread's last error from it. Internal to the platform layer.
#pragma once

#include "pal/winsock.h"

namespace pal::detail {

// The WSA code for an errno value; WSAEINVAL for values the table does not know.
int WsaFromErrno(int error);

// Set the last error and return the usual failure value of a socket call.
inline int FailWith(int wsaError) {
  SetLastError(static_cast<DWORD>(wsaError));
  return SOCKET_ERROR;
}
int FailWithErrno(int error);

}  // namespace pal::detail
