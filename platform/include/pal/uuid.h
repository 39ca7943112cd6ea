// 16-byte identifiers.
#pragma once

#include "pal/types.h"

namespace pal {

struct UUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
using GUID = UUID;
static_assert(sizeof(UUID) == 16);

using RPC_STATUS = LONG;
inline constexpr RPC_STATUS RPC_S_OK = 0;
inline constexpr RPC_STATUS RPC_S_UUID_NO_ADDRESS = 1739;

// A random (version 4, RFC 4122 variant) UUID from the kernel's random source.
RPC_STATUS UuidCreate(UUID* uuid);

}  // namespace pal
