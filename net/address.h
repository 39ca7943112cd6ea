// IPv4 endpoint addresses and the order that trees keyed by them sort by.
//
// A ryAddress is a plain 16-byte value laid out exactly as the system's sockaddr_in, so that it
// can be handed to socket calls unchanged. It owns nothing and is copied by value.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/node.h"
#include "core/string.h"

struct ryAddress {
  std::int16_t family = 0;   // 2 (AF_INET) when set, 0 when cleared
  std::uint16_t port = 0;    // network byte order
  std::uint32_t address = 0; // network byte order
  unsigned char zero[8] = {};

  // Sets all 16 bytes to zero.
  ryAddress& Clear() {
    *this = ryAddress{};
    return *this;
  }

  // Copies all 16 bytes of other. Always true.
  bool Copy(const ryAddress& other) {
    std::memcpy(this, &other, sizeof *this);
    return true;
  }

  // Sets the address from text of the form host:port. The host must have at least three dots
  // before the colon (dotted decimal or a fully qualified name) and resolve to an IPv4 address;
  // otherwise false and the address is left as it was. The port is the decimal digits after the
  // colon (reading stops at the first other character; none give 0), taken modulo 65536. On a
  // resolved host the address is set (family 2, port, address, zero tail) and the result is
  // whether the port is not 0. The lookup may block while the system's resolver asks a server.
  // text is this call's own copy: it is cut up in place.
  bool Parse(ryString text);

  // The system's view of the same 16 bytes, for socket calls.
  const sockaddr* AsSockaddr() const noexcept { return reinterpret_cast<const sockaddr*>(this); }
  sockaddr* AsSockaddr() noexcept { return reinterpret_cast<sockaddr*>(this); }

  // Address order: family, then address, then port, the first difference deciding. The family
  // is compared as a signed 16-bit number, the address as a signed 32-bit number made of its four
  // stored bytes read as one little-endian word, the port as an unsigned 16-bit number made of
  // its two stored bytes read the same way. So the order follows the stored bytes, not the
  // numeric address or port (port 256 comes before port 80). The zero tail takes no part.
  static int Compare(const ryAddress& a, const ryAddress& b) noexcept {
    if (a.family != b.family) return a.family < b.family ? -1 : 1;
    const std::int32_t aa = StoredWord32(a.address), ba = StoredWord32(b.address);
    if (aa != ba) return aa < ba ? -1 : 1;
    const std::uint16_t ap = StoredWord16(a.port), bp = StoredWord16(b.port);
    if (ap != bp) return ap < bp ? -1 : 1;
    return 0;
  }

  // Equal in family, address and port; the zero tail takes no part.
  friend bool operator==(const ryAddress& a, const ryAddress& b) noexcept {
    return Compare(a, b) == 0;
  }
  friend bool operator<(const ryAddress& a, const ryAddress& b) noexcept {
    return Compare(a, b) < 0;
  }

 private:
  // The stored bytes read as little-endian words, whatever the host's byte order.
  static std::int32_t StoredWord32(const std::uint32_t& field) noexcept {
    unsigned char b[4];
    std::memcpy(b, &field, 4);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) |
                                     static_cast<std::uint32_t>(b[1]) << 8 |
                                     static_cast<std::uint32_t>(b[2]) << 16 |
                                     static_cast<std::uint32_t>(b[3]) << 24);
  }
  static std::uint16_t StoredWord16(const std::uint16_t& field) noexcept {
    unsigned char b[2];
    std::memcpy(b, &field, 2);
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
  }
};

// The system's own layout, field for field: the address goes to socket calls as it is.
static_assert(sizeof(ryAddress) == 16);
static_assert(sizeof(ryAddress) == sizeof(sockaddr_in));
static_assert(offsetof(ryAddress, family) == offsetof(sockaddr_in, sin_family));
static_assert(sizeof(ryAddress::family) == sizeof(sockaddr_in::sin_family));
static_assert(offsetof(ryAddress, port) == offsetof(sockaddr_in, sin_port));
static_assert(sizeof(ryAddress::port) == sizeof(sockaddr_in::sin_port));
static_assert(offsetof(ryAddress, address) == offsetof(sockaddr_in, sin_addr));
static_assert(sizeof(ryAddress::address) == sizeof(sockaddr_in::sin_addr));
static_assert(offsetof(ryAddress, zero) == offsetof(sockaddr_in, sin_zero));
static_assert(sizeof(ryAddress::zero) == sizeof(sockaddr_in::sin_zero));
static_assert(alignof(ryAddress) <= alignof(sockaddr_in));

// Trees keyed by addresses sort in the address order and copy only the three fields that take
// part in it into a member's key.
template <>
struct ryKeyOrder<ryAddress> {
  static int Compare(const ryAddress& a, const ryAddress& b) noexcept {
    return ryAddress::Compare(a, b);
  }
  static void Assign(ryAddress& to, const ryAddress& from) noexcept {
    to.family = from.family;
    to.port = from.port;
    to.address = from.address;
  }
};
