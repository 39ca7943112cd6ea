// Parsing host:port text into an address.
#include "net/address.h"

#include <arpa/inet.h>
#include <netdb.h>


namespace {

// The first IPv4 address of host, in network byte order. getaddrinfo is the thread-safe
// resolver: it accepts dotted decimal text without any query and looks names up through the
// system's configured sources (hosts file, DNS).
bool LookUpIPv4(const char* host, std::uint32_t* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One entry per address instead of one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0) return false;
  bool ok = false;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    if (at->ai_family == AF_INET && at->ai_addr != nullptr &&
        at->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
      sockaddr_in in;
      std::memcpy(&in, at->ai_addr, sizeof in);
      std::memcpy(address, &in.sin_addr, sizeof *address);
      ok = true;
      break;
    }
  }
  freeaddrinfo(found);
  return ok;
}

}  // namespace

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

  std::uint32_t resolved = 0;
  if (!LookUpIPv4(host, &resolved)) return false;

  Clear();
  family = AF_INET;
  port = htons(static_cast<std::uint16_t>(portNumber));
  address = resolved;
  return portNumber != 0;
}
