// UUIDs from the kernel's random source.
//
// Where this departs from Windows, and why: nothing visible; the bytes come from getrandom(2),
// and a kernel that cannot give them yields RPC_S_UUID_NO_ADDRESS with the UUID zeroed.
#include "pal/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace pal {

RPC_STATUS UuidCreate(UUID* uuid) {
  if (uuid == nullptr) return RPC_S_UUID_NO_ADDRESS;
  unsigned char bytes[sizeof(UUID)];
  std::size_t filled = 0;
  while (filled < sizeof(bytes)) {
    const ssize_t got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::memset(uuid, 0, sizeof(UUID));
      return RPC_S_UUID_NO_ADDRESS;
    }
    filled += static_cast<std::size_t>(got);
  }
  std::memcpy(uuid, bytes, sizeof(UUID));
  // Version 4 in the high nibble of Data3; the RFC 4122 variant (binary 10) in the top bits of
  // Data4[0].
  uuid->Data3 = static_cast<WORD>((uuid->Data3 & 0x0FFFu) | 0x4000u);
  uuid->Data4[0] = static_cast<BYTE>((uuid->Data4[0] & 0x3Fu) | 0x80u);
  return RPC_S_OK;
}

}  // namespace pal
