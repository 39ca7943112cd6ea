// The fields every operation record of the socket layer begins with (net/controller.h holds the
// records), apart so that a socket can carry its own record for its zero-byte receive.
#pragma once

#include <cstdint>

#include "pal/winsock.h"

class rySocket;

// The fields every record begins with. The overlapped block's address is the record's.
struct ryRecordHead {
  pal::OVERLAPPED overlapped;
  std::int32_t op;
  rySocket* owner;  // the socket that posted the operation (held, see net/socket.h)
  // The owner's connection number when it posted (rySocket::Connection): a completion of an
  // earlier connection leaves the present one alone.
  std::uint32_t connection;
};
