// One connection's closed loop as the load generator sees it, apart from how bytes move: which
// bytes to write next, the check of every byte that comes back, and the round-trip times.
//
// Message k of a connection is a window of that connection's own pattern that starts at
// k mod 251, so a lost, repeated or reordered piece shows as a wrong byte. A message is timed
// from when its first byte is handed to the socket to when its last echoed byte is read; only
// echoes that end inside the measured window count, so the warm-up stays out of the figures.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "apps/echo/round_trips.h"

namespace echo_bench {

using ryecho::NowNs;

// What one generator thread collects from its connections.
struct Tally {
  std::int64_t windowStart = 0, windowEnd = 0;
  std::vector<std::uint32_t> latencies;  // ns, of the echoes that ended inside the window
};

class Stream {
 public:
  static constexpr int kPatternShift = 251;

  Stream(int id, std::uint32_t size, int depth)
      : size_(size), depth_(static_cast<std::uint64_t>(depth)),
        pattern_(size + kPatternShift), startNs_(static_cast<std::size_t>(depth)) {
    for (std::size_t b = 0; b < pattern_.size(); ++b)
      pattern_[b] = static_cast<unsigned char>(b * 7 + static_cast<std::size_t>(id) * 13 + (b >> 8));
    lastDoneNs_ = NowNs();
  }

  // The bytes to write next (starting a new message when the last is out and fewer than
  // `depth` are in flight); false when there is nothing to write now.
  bool NextWrite(const unsigned char*& data, std::uint32_t& length) {
    if (sent_ == 0 || sentBytes_ == size_) {
      if (sent_ - received_ >= depth_) return false;
      startNs_[sent_ % depth_] = NowNs();
      ++sent_;
      sentBytes_ = 0;
    }
    data = pattern_.data() + (sent_ - 1) % kPatternShift + sentBytes_;
    length = size_ - sentBytes_;
    return true;
  }
  // The bytes to write now, as up to `max` pieces: the rest of a half-written message, then
  // further messages while fewer than `depth` would be in flight (a pipelining client writes
  // what it has in one call). Their round trips are timed from now; nothing counts as sent
  // until Wrote says how much the socket took. Returns the number of pieces.
  int Pending(iovec* pieces, int max) {
    std::uint64_t sent = sent_;
    std::uint32_t bytes = sentBytes_;
    int n = 0;
    std::int64_t now = 0;
    while (n < max) {
      if (sent == 0 || bytes == size_) {
        if (sent - received_ >= depth_) break;
        if (now == 0) now = NowNs();
        startNs_[sent % depth_] = now;
        ++sent;
        bytes = 0;
      }
      pieces[n++] = {pattern_.data() + (sent - 1) % kPatternShift + bytes, size_ - bytes};
      bytes = size_;
    }
    return n;
  }
  // The socket took n more bytes: of the message begun by NextWrite, or of those Pending gave.
  void Wrote(std::uint64_t n) {
    while (n > 0) {
      if (sent_ == 0 || sentBytes_ == size_) {
        ++sent_;
        sentBytes_ = 0;
      }
      const std::uint32_t take = static_cast<std::uint32_t>(std::min<std::uint64_t>(size_ - sentBytes_, n));
      sentBytes_ += take;
      n -= take;
    }
  }
  // A message is half written: the socket took only part of it.
  bool Unfinished() const { return sent_ != 0 && sentBytes_ != size_; }

  // Checks echoed bytes; the reason when they are wrong, null when they are right.
  const char* Received(const unsigned char* p, std::size_t n, Tally& tally) {
    while (n > 0) {
      if (received_ >= sent_) return "the server sent bytes nobody asked for";
      const std::uint32_t take =
          static_cast<std::uint32_t>(std::min<std::size_t>(size_ - receivedBytes_, n));
      if (std::memcmp(p, pattern_.data() + received_ % kPatternShift + receivedBytes_, take) != 0)
        return "a wrong byte came back";
      p += take;
      n -= take;
      receivedBytes_ += take;
      if (receivedBytes_ == size_) {
        const std::int64_t now = NowNs();
        if (now >= tally.windowStart && now < tally.windowEnd)
          tally.latencies.push_back(static_cast<std::uint32_t>(
              std::min<std::int64_t>(now - startNs_[received_ % depth_], UINT32_MAX)));
        lastDoneNs_ = now;
        receivedBytes_ = 0;
        ++received_;
      }
    }
    return nullptr;
  }

  // No echo has ended for over a second before the window's end.
  bool Stalled(const Tally& tally) const { return tally.windowEnd - lastDoneNs_ > 1000000000; }

 private:
  const std::uint32_t size_;
  const std::uint64_t depth_;
  std::vector<unsigned char> pattern_;
  std::uint64_t sent_ = 0;          // messages whose writing has begun
  std::uint32_t sentBytes_ = 0;     // bytes of message sent_ - 1 written so far
  std::uint64_t received_ = 0;      // messages whose echo is complete
  std::uint32_t receivedBytes_ = 0; // bytes of message received_ seen so far
  std::vector<std::int64_t> startNs_;  // per message in flight, by number mod depth
  std::int64_t lastDoneNs_;
};

}  // namespace echo_bench
