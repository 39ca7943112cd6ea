// Cutting received pieces into lines: what a run of pieces delivers, and the bound on an
// unfinished line.
#include "telnet/line_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ryTelnet::LineFramer;
using Result = LineFramer::Result;

// Feeds every piece in turn and collects the lines; the result is that of the last piece.
struct Delivered {
  std::vector<std::string> lines;
  Result last = Result::kOk;
};
// Starts from kOk with no lines, so an empty list of pieces reports kOk. Lines are gathered over
// the whole run, but an overflow in an earlier piece shows only as whatever the last Feed
// returned. The framer belongs to the caller and keeps its state between calls.
Delivered FeedAll(LineFramer& framer, const std::vector<std::string>& pieces) {
  Delivered run;
  for (const std::string& piece : pieces) {
    run.last = framer.Feed(piece.data(), static_cast<int>(piece.size()),
                           [&run](const char* line) {
                             // A failed ASSERT leaves only this lambda, not the test: the null is
                             // reported and skipped before a std::string could be built from it.
                             ASSERT_NE(line, nullptr);
                             // Copied at once, because the framer reuses its storage for later
                             // text.
                             run.lines.emplace_back(line);
                           });
  }
  return run;
}

// The length is explicit because a string built from the literal alone would end at its first zero
// byte.
std::string Bytes(const char* text, std::size_t n) { return std::string(text, n); }

struct FramingCase {
  const char* name;
  std::vector<std::string> pieces;
  std::vector<std::string> lines;
  // What must remain after the last line feed, without being delivered.
  std::string pending;
};
void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }

const std::string kLargestReceive(1401, 'r');  // the most one receive delivers

const FramingCase kFramingCases[] = {
    {"TwoLinesInOnePiece", {"a\nb\n"}, {"a", "b"}, ""},
    {"LineAcrossTwoPieces", {"ab", "c\n"}, {"abc"}, ""},
    {"LineAcrossManyPieces", {"a", "b", "", "c", "d\ne"}, {"abcd"}, "e"},
    {"LoneLineFeedIsEmptyLine", {"\n"}, {""}, ""},
    {"EmptyLinesInARow", {"\n\n", "\n"}, {"", "", ""}, ""},
    {"CarriageReturnKept", {"x\r\n"}, {"x\r"}, ""},
    {"CarriageReturnAloneAcrossPieces", {"x\r", "\n"}, {"x\r"}, ""},
    // A zero byte ends its line's text; the line feed still ends the line, and the lines
    // after it come as they are.
    {"ZeroByteEndsItsLine", {Bytes("ab\0cd\nef", 8), "\n"}, {"ab", "ef"}, ""},
    {"LineLedByAZeroIsEmpty", {Bytes("\0x\n", 3), "y\n"}, {"", "y"}, ""},
    {"RestOfALineAfterAZeroDroppedAcrossPieces", {Bytes("ab\0c", 4), "d", "\ne\n"},
     {"ab", "e"}, ""},
    {"ZeroThenUnfinished", {Bytes("ab\0cd", 5)}, {}, "ab"},
    {"LinesThenUnfinished", {"one\ntwo\nthr", "ee"}, {"one", "two"}, "three"},
    {"LargestReceiveAppendedWhole", {kLargestReceive, "\n"}, {kLargestReceive}, ""},
    {"LargestReceiveHoldingLines", {"head\n" + kLargestReceive.substr(5)},
     {"head"}, kLargestReceive.substr(5)},
    {"NoLineFeedNoLine", {"abc"}, {}, "abc"},
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, DeliversLinesInOrderAndKeepsTheRest) {
  const FramingCase& c = GetParam();
  LineFramer framer;
  const Delivered run = FeedAll(framer, c.pieces);
  EXPECT_EQ(run.last, Result::kOk);
  EXPECT_EQ(run.lines, c.lines);
  // Pending may be null while nothing has been stored, and a std::string must not be built from
  // null.
  EXPECT_EQ(std::string(framer.Pending() == nullptr ? "" : framer.Pending()), c.pending);
  EXPECT_EQ(framer.PendingLength(), c.pending.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, Framing, ::testing::ValuesIn(kFramingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineFramer, ZeroBytesGiveTheSameLinesHoweverTheStreamIsCut) {
  struct Stream {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const Stream streams[] = {
      {Bytes("A\0\nB\n", 5), {"A", "B"}},
      {Bytes("k 1 1.1.1.1\0\nget_address\n", 25), {"k 1 1.1.1.1", "get_address"}},
      {Bytes("\0get_address/k/1/x\nnext\n", 24), {"", "next"}},
      {Bytes("a\0b\0c\n\0\n\n", 9), {"a", "", ""}},
  };
  for (const Stream& stream : streams) {
    // Every cut into two pieces, and a byte at a time.
    for (std::size_t cut = 0; cut <= stream.bytes.size(); ++cut) {
      LineFramer framer;
      const Delivered run =
          FeedAll(framer, {stream.bytes.substr(0, cut), stream.bytes.substr(cut)});
      EXPECT_EQ(run.lines, stream.lines) << "cut after byte " << cut;
    }
    std::vector<std::string> bytes;
    for (char c : stream.bytes) bytes.emplace_back(1, c);
    LineFramer framer;
    EXPECT_EQ(FeedAll(framer, bytes).lines, stream.lines) << "a byte at a time";
  }
}

TEST(LineFramer, NullOrEmptyPieceAddsNothing) {
  LineFramer framer;
  int lines = 0;
  const auto count = [&lines](const char*) { ++lines; };
  EXPECT_EQ(framer.Feed(nullptr, 5, count), Result::kOk);
  // The data does hold a line feed, so a Feed that looked past the given length would count a line
  // here.
  EXPECT_EQ(framer.Feed("\n", 0, count), Result::kOk);
  EXPECT_EQ(framer.Feed("\n", -1, count), Result::kOk);
  EXPECT_EQ(lines, 0);
  EXPECT_EQ(framer.PendingLength(), 0u);
}

TEST(LineFramer, LineSentByteByByteGrowsTheBufferByDoubling) {
  LineFramer framer;
  std::size_t grown = 0, capacity = 0;
  for (std::size_t i = 0; i < 5000; ++i) {
    framer.Feed("b", 1, [](const char*) {});
    if (framer.Capacity() != capacity) ++grown, capacity = framer.Capacity();
  }
  // Six capacities, each double the last, end at 32 times the first, which covers 5000 bytes from
  // a first size of about 157. Growing by a byte at a time would count thousands.
  EXPECT_LE(grown, 6u);
  EXPECT_EQ(framer.PendingLength(), 5000u);
}

TEST(LineFramer, EmptiedPendingKeepsItsStorage) {
  LineFramer framer;
  const std::string longLine(600, 'q');
  FeedAll(framer, {longLine + "\n"});
  const char* storage = framer.Pending();
  ASSERT_NE(storage, nullptr);
  EXPECT_STREQ(storage, "");
  FeedAll(framer, {"next"});
  // Comparing addresses, not text, shows that the second line reused the 600-byte line's buffer.
  EXPECT_EQ(framer.Pending(), storage);
}

// --- The bound on an unfinished line ----------------------------------------------------------

constexpr std::size_t kMax = LineFramer::kMaxLine;

// Pieces of at most the largest receive that together make n bytes of 'z'.
std::vector<std::string> Filler(std::size_t n) {
  std::vector<std::string> pieces;
  // Subtracting the smaller of n and 1401 keeps the unsigned n from wrapping below zero: 3000
  // gives pieces of 1401, 1401 and 198.
  for (; n > 0; n -= std::min<std::size_t>(n, 1401)) {
    pieces.emplace_back(std::min<std::size_t>(n, 1401), 'z');
  }
  return pieces;
}

TEST(LineFramerBound, LineOfExactlyTheBoundIsDelivered) {
  LineFramer framer;
  std::vector<std::string> pieces = Filler(kMax);
  pieces.emplace_back("\n");
  const Delivered run = FeedAll(framer, pieces);
  EXPECT_EQ(run.last, Result::kOk);
  ASSERT_EQ(run.lines.size(), 1u);
  // The bound is inclusive and the line feed does not count towards it.
  EXPECT_EQ(run.lines[0].size(), kMax);
}

TEST(LineFramerBound, OneByteMoreStopsAndNothingIsDeliveredAfter) {
  LineFramer framer;
  Delivered run = FeedAll(framer, Filler(kMax));
  EXPECT_EQ(run.last, Result::kOk);
  EXPECT_EQ(framer.PendingLength(), kMax);

  // The byte that passes the bound, even with its line feed right behind it.
  run = FeedAll(framer, {"z\nlater\n"});
  EXPECT_EQ(run.last, Result::kOverflow);
  EXPECT_TRUE(run.lines.empty());
  EXPECT_TRUE(framer.Stopped());
  EXPECT_EQ(framer.Pending(), nullptr) << "the text is let go at once";
  EXPECT_EQ(framer.Capacity(), 0u);

  run = FeedAll(framer, {"\nfine\n"});
  // kOverflow is reported once, by the piece that passes the bound; later pieces get kStopped,
  // even when they hold complete lines.
  EXPECT_EQ(run.last, Result::kStopped);
  EXPECT_TRUE(run.lines.empty());
}

TEST(LineFramerBound, LinesBeforeTheOverflowInTheSamePieceAreDelivered) {
  LineFramer framer;
  const std::string huge = "ok\n" + std::string(kMax + 1, 'z');
  const Delivered run = FeedAll(framer, {huge});
  EXPECT_EQ(run.last, Result::kOverflow);
  EXPECT_EQ(run.lines, std::vector<std::string>{"ok"});
}

TEST(LineFramerBound, PendingNeverOutgrowsTheBound) {
  LineFramer framer;
  std::size_t fed = 0;
  Result last = Result::kOk;
  // The limit of 4 * kMax only ends the loop should the bound fail to hold.
  for (; fed < 4 * kMax && last == Result::kOk; fed += 1401) {
    const std::string piece(1401, 'z');
    last = framer.Feed(piece.data(), 1401, [](const char*) {});
    EXPECT_LE(framer.PendingLength(), kMax);
    // One byte above the bound leaves room for the terminating zero, so doubling has to be capped
    // here.
    EXPECT_LE(framer.Capacity(), kMax + 1);
  }
  EXPECT_EQ(last, Result::kOverflow);
  // The step runs once more after the overflowing piece, so fed includes it. For a bound of 65536,
  // 46 pieces make 64446 bytes and fit; the 47th stops at 65847.
  EXPECT_EQ(fed, (kMax / 1401 + 1) * 1401) << "stopped at the first piece past the bound";
}

TEST(LineFramerBound, ResetStartsANewStream) {
  LineFramer framer;
  FeedAll(framer, {std::string(kMax + 1, 'z')});
  // Without this check the test could pass on a framer that had never stopped.
  ASSERT_TRUE(framer.Stopped());
  framer.Reset();
  const Delivered run = FeedAll(framer, {"again\n"});
  EXPECT_EQ(run.last, Result::kOk);
  EXPECT_EQ(run.lines, std::vector<std::string>{"again"});
}

}  // namespace
