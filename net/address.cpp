// Parsing host:port text into an address.
#include "net/address.h"

#include <arpa/inet.h>

#include <cstring>

#include "pal/winsock.h"

bool ryAddress::Parse(ryString text) {
  // text is our own copy, released when this call returns on every path.
  char* host = text.data();
  if (host == nullptr) return false;

  int dots = 0;
  std::uint32_t portNumber = 0;
  for (char* at = host; *at != 0; ++at) {
    if (*at == ':') {
      *at = 0;  // the host ends here
      // Each step keeps only the low 16 bits: the same result as taking the whole number modulo
      // 65536, and no overflow however many digits follow.
      for (const char* digit = at + 1; *digit >= '0' && *digit <= '9'; ++digit) {
        portNumber = (portNumber * 10 + static_cast<std::uint32_t>(*digit - '0')) & 0xFFFFu;
      }
      break;
    }
    if (*at == '.') ++dots;
  }
  if (dots < 3) return false;

  // The platform's thread-safe lookup: dotted decimal text without a query, names through the
  // system's configured sources (hosts file, DNS).
  in_addr resolved{};
  if (!pal::GetHostAddress(host, &resolved)) return false;

  Clear();
  family = AF_INET;
  port = htons(static_cast<std::uint16_t>(portNumber));
  std::memcpy(&address, &resolved, sizeof address);
  return portNumber != 0;
}
