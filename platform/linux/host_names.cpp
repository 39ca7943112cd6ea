// gethostname and GetHostAddress, the thread-safe stand-in for gethostbyname.
//
// Where this departs from Windows, and why:
// - GetHostAddress replaces gethostbyname, whose static result is not thread-safe: it returns
//   the first IPv4 address that getaddrinfo gives for the name (dotted text is converted without
//   a lookup). A name without one fails with WSAHOST_NOT_FOUND.
// - gethostname fails with WSAEFAULT when the name does not fit, as on Windows (Linux would cut
//   it short).
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "wsa_error.h"

namespace pal {

int gethostname(char* name, int length) {
  if (name == nullptr || length <= 0) return detail::FailWith(WSAEFAULT);
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return detail::FailWithErrno(errno);
  const std::size_t size = std::strlen(buffer);
  if (size + 1 > static_cast<std::size_t>(length)) return detail::FailWith(WSAEFAULT);
  std::memcpy(name, buffer, size + 1);
  return 0;
}

BOOL GetHostAddress(const char* name, in_addr* address) {
  if (name == nullptr || address == nullptr) {
    detail::FailWith(WSAEFAULT);
    return FALSE;
  }
  if (inet_pton(AF_INET, name, address) == 1) return TRUE;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) {
    detail::FailWith(WSAHOST_NOT_FOUND);
    return FALSE;
  }
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return TRUE;
}

}  // namespace pal
