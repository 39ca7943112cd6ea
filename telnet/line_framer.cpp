// The out-of-line part of the line framer: growing the pending text.
#include "telnet/line_framer.h"

namespace ryTelnet {

void LineFramer::Append(const char* bytes, std::size_t n) {
  if (n == 0) {
    // Appending nothing to a null string still gives it a buffer, so a line is never null.
    if (pending_.IsNull()) pending_ += "";
    return;
  }
  // The received bytes are not zero-terminated; a ryString of exactly those bytes makes them a
  // text that the append can take.
  const ryString piece(bytes, bytes + n);
  pending_ += piece;
  pendingLength_ += n;
}

}  // namespace ryTelnet
