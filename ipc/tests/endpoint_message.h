// Self-checking messages for the endpoint tests: a sequence number, then bytes that follow from
// it, with a length that varies with it, so a message that is torn, mixed up or delivered twice
// shows.
#pragma once

#include <cstdint>
#include <cstring>

namespace endpoint_test {

// How long a side waits for the other before it calls the run failed: far beyond any real
// delay, so it only ends a run whose peer is gone.
inline constexpr std::uint32_t kPatienceMs = 20000;

struct Message {
  unsigned char bytes[4096];

  static std::uint32_t LengthFor(std::uint32_t seq) { return 4 + (seq * 37u) % 300u; }
  static unsigned char ByteFor(std::uint32_t seq, std::uint32_t i) {
    return static_cast<unsigned char>((seq * 131u + i * 7u) & 0xFFu);
  }

  // Writes message seq; returns its length.
  std::uint32_t Fill(std::uint32_t seq) {
    const std::uint32_t n = LengthFor(seq);
    std::memcpy(bytes, &seq, 4);
    for (std::uint32_t i = 4; i < n; ++i) bytes[i] = ByteFor(seq, i);
    return n;
  }

  // The sequence number of a well-formed message of n bytes in data, or -1.
  static std::int64_t Check(const unsigned char* data, std::uint32_t n) {
    if (n < 4) return -1;
    std::uint32_t seq;
    std::memcpy(&seq, data, 4);
    if (LengthFor(seq) != n) return -1;
    for (std::uint32_t i = 4; i < n; ++i) {
      if (data[i] != ByteFor(seq, i)) return -1;
    }
    return seq;
  }
};

}  // namespace endpoint_test
