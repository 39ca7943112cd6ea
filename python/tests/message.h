// The messages of the Python tests, made and checked the same way by channel_peer.cpp and by
// message.py: a 32-bit little-endian sequence number, then bytes that depend on the number and
// their place, to a length between 4 and 4096 that depends on the number.
#pragma once

#include <cstdint>
#include <cstring>

namespace python_test {

inline std::uint32_t MessageLength(std::uint32_t seq) { return 4 + (seq * 7919u) % 4093u; }

inline std::uint32_t MakeMessage(std::uint32_t seq, unsigned char* out) {
  const std::uint32_t n = MessageLength(seq);
  std::memcpy(out, &seq, 4);
  for (std::uint32_t i = 4; i < n; ++i) out[i] = static_cast<unsigned char>(seq * 31u + i);
  return n;
}

// True when the n bytes are message seq (its number goes to seq), whole and unchanged.
inline bool CheckMessage(const unsigned char* p, std::uint32_t n, std::uint32_t& seq) {
  if (n < 4) return false;
  std::memcpy(&seq, p, 4);
  if (MessageLength(seq) != n) return false;
  for (std::uint32_t i = 4; i < n; ++i) {
    if (p[i] != static_cast<unsigned char>(seq * 31u + i)) return false;
  }
  return true;
}

}  // namespace python_test
