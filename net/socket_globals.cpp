// The socket layer's process globals, at their steps of the start-up order. Nothing outside the
// layer refers to them by name, so net/CMakeLists.txt names them to the linker.
#include "net/socket_globals.h"

#include "core/startup_order.h"

RY_STARTUP(RY_STEP_SOCKET_USERS) std::atomic<std::int32_t> socketUsers{0};
RY_STARTUP(RY_STEP_SOCKET_LOCK) ryCriticalSection socketLock;
