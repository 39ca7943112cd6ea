// The socket layer's two process globals: the count of live sockets and the lock that makes
// and destroys the socket controller. They are built among the process globals
// (core/startup_order.h), before the connection registry that the layer calls when one socket
// is left, and destroyed after it, so that a socket the registry still holds at exit can be
// released under the lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/lock.h"

// Live sockets of the process; raised and lowered with atomic operations only.
extern std::atomic<std::int32_t> socketUsers;

// Serialises starting and stopping the socket layer (the first and the last socket). Initialised
// before main, deleted at exit.
extern ryCriticalSection socketLock;
