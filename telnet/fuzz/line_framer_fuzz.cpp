// Fuzzes the line framer with arbitrary runs of received pieces and checks every line it
// delivers against a plain model of the framing, which reads the stream a byte at a time and
// knows nothing of pieces: a zero byte ends its line's text (the rest up to the line feed is
// dropped), a line feed ends a line, a line longer than the bound stops the stream for good.
//
// Input layout, repeated: two header bytes, then the piece. The piece's length is h0 plus the low
// three bits of h1 times 256 (0 to 2047; a receive is at most 1401, longer pieces check that the
// framer does not rely on it), and the piece is fed 1 + (h1 >> 3) * 4 times (up to 125), so that
// a short input can still reach the 64 KiB bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "telnet/fuzz/fuzz_check.h"
#include "telnet/line_framer.h"

namespace {

using ryTelnet::LineFramer;

struct Model {
  std::string pending;
  bool stopped = false;
  bool cut = false;  // a zero byte came in the pending line
  std::vector<std::string> lines;

  LineFramer::Result Feed(const std::uint8_t* data, std::size_t n) {
    if (stopped) return LineFramer::Result::kStopped;
    for (std::size_t i = 0; i < n; ++i) {
      if (data[i] == '\n') {
        lines.push_back(pending);
        pending.clear();
        cut = false;
      } else if (data[i] == 0 || cut) {
        cut = true;
      } else {
        pending.push_back(static_cast<char>(data[i]));
        if (pending.size() > LineFramer::kMaxLine) {
          pending.clear();
          stopped = true;
          return LineFramer::Result::kOverflow;
        }
      }
    }
    return LineFramer::Result::kOk;
  }
};

using ryfuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LineFramer framer;
  Model model;
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t wanted = data[at] | (static_cast<std::size_t>(data[at + 1] & 0x07) << 8);
    const int repeats = 1 + (data[at + 1] >> 3) * 4;
    at += 2;
    const std::size_t n = wanted < size - at ? wanted : size - at;
    // The piece in a buffer of its own, so that reading past it is caught.
    const std::vector<char> piece(data + at, data + at + n);
    at += n;
    for (int r = 0; r < repeats; ++r) {
      const LineFramer::Result got =
          framer.Feed(piece.empty() ? nullptr : piece.data(), static_cast<int>(piece.size()),
                      [&lines](const char* line) {
                        Check(line != nullptr);
                        lines.emplace_back(line);
                      });
      const LineFramer::Result want =
          model.Feed(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
      Check(got == want);
      // Lines checked are dropped on both sides, so a long run stays cheap.
      Check(lines == model.lines);
      lines.clear();
      model.lines.clear();
      Check(framer.PendingLength() == model.pending.size());
      Check(framer.Capacity() <= LineFramer::kMaxLine + 1);
    }
    Check(framer.Pending() == nullptr ? model.pending.empty()
                                      : model.pending == framer.Pending());
  }
  return 0;
}
