// The out-of-line part of the line framer: growing the pending text.
#include "telnet/line_framer.h"

#include <algorithm>
#include <utility>

namespace ryTelnet {

void LineFramer::Append(const char* bytes, std::size_t n) {
  // The extra byte holds the terminator, and makes even n = 0 allocate a first buffer, which Feed
  // relies on for empty lines.
  const std::size_t needed = length_ + n + 1;
  if (needed > capacity_) {
    std::size_t capacity = std::max(capacity_, kFirstCapacity);
    while (capacity < needed) capacity *= 2;
    // A 65536-byte line needs 65537, which doubling overshoots to 131072; the cap still suffices
    // because Feed has bounded length_ + n.
    capacity = std::min(capacity, kMaxLine + 1);
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (length_ > 0) std::memcpy(grown.get(), pending_.get(), length_);
    pending_ = std::move(grown);
    capacity_ = capacity;
  }
  std::memcpy(pending_.get() + length_, bytes, n);
  length_ += n;
  pending_[length_] = 0;
}

}  // namespace ryTelnet
