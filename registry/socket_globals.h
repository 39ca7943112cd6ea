// The socket layer's two process globals: the count of live sockets and the lock that makes
// and destroys the socket controller. Defined here until the socket layer takes them over; they
// are built among the process globals (core/startup_order.h) so that the layer finds them ready
// from the first socket on.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/lock.h"

// Live sockets of the process; raised and lowered with atomic operations only.
extern std::atomic<std::int32_t> socketUsers;

// Serialises starting and stopping the socket layer (the first and the last socket). Initialised
// before main, deleted at exit.
extern ryCriticalSection socketLock;
