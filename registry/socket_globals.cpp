// The socket layer's process globals, kept here until the socket layer takes them over (with
// their place in the start-up order). Named to the linker in registry/CMakeLists.txt, as nothing
// refers to them yet.
#include "registry/socket_globals.h"

#include "core/startup_order.h"

RY_STARTUP(RY_STEP_SOCKET_USERS) std::atomic<std::int32_t> socketUsers{0};
RY_STARTUP(RY_STEP_SOCKET_LOCK) ryCriticalSection socketLock;
