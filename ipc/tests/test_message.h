// Self-checking test messages: a sequence number, a length that depends on it, payload bytes that
// depend on both, and a checksum over everything before it. A reader can tell a message that
// arrived whole from one that was cut, mixed with another or overwritten.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace channel_test {

inline constexpr std::uint32_t kHeaderBytes = 4;    // sequence number
inline constexpr std::uint32_t kChecksumBytes = 4;  // at the end
inline constexpr std::uint32_t kMinMessageBytes = kHeaderBytes + kChecksumBytes;

// Lengths from 8 to 1507 bytes, spread over the sequence numbers.
inline std::uint32_t MessageLength(std::uint32_t seq) {
  return kMinMessageBytes + (seq * 7919u) % 1500u;
}

inline std::uint32_t Checksum(const unsigned char* p, std::uint32_t n) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (std::uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Fills out (at least MessageLength(seq) bytes) and returns the length.
inline std::uint32_t MakeMessage(std::uint32_t seq, unsigned char* out) {
  const std::uint32_t n = MessageLength(seq);
  std::memcpy(out, &seq, kHeaderBytes);
  for (std::uint32_t i = kHeaderBytes; i < n - kChecksumBytes; ++i) {
    out[i] = static_cast<unsigned char>(seq * 31u + i);
  }
  const std::uint32_t sum = Checksum(out, n - kChecksumBytes);
  std::memcpy(out + n - kChecksumBytes, &sum, kChecksumBytes);
  return n;
}

// True when the n bytes are a whole, unchanged message; its sequence number goes to seq.
inline bool CheckMessage(const unsigned char* p, std::uint32_t n, std::uint32_t& seq) {
  if (n < kMinMessageBytes) return false;
  std::memcpy(&seq, p, kHeaderBytes);
  if (MessageLength(seq) != n) return false;
  std::uint32_t sum;
  std::memcpy(&sum, p + n - kChecksumBytes, kChecksumBytes);
  return sum == Checksum(p, n - kChecksumBytes);
}

}  // namespace channel_test
