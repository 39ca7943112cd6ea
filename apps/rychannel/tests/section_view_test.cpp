// rychannel's reading of a section's bytes: a fresh channel, one in use, blocks in a side's
// hands (a live side's too), torn copies of a busy channel, and every kind of damage a broken or
// hostile peer can leave; and an event's file.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/rychannel/section_view.h"

namespace {

using namespace rychannel;
using ryChannel::Section;

struct Case {
  const char* what;
  std::function<void(Section&)> change;
  std::size_t free, filled;
  std::uint32_t held;
  const char* problem;  // a part of the first problem's text, or nullptr for none
  bool aSideLives = false;  // the section's reader or writer runs
};

// Both ends are included, and a `from` above `to` gives an empty list.
std::vector<std::uint32_t> Range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t k = from; k <= to; ++k) v.push_back(k);
  return v;
}

TEST(SectionView, StacksOfChannelsInUseAndDamaged) {
  auto write = [](Section& s, std::uint32_t length) {
    const std::uint32_t b = ryChannel::Pop(s, s.free_head);
    s.blocks[b].length = length;
    ryChannel::Push(s, s.filled_head, b);
  };
  const Case cases[] = {
      {"fresh", [](Section&) {}, 127, 0, 0, nullptr},
      {"three written", [&](Section& s) { for (int i = 0; i < 3; ++i) write(s, 5); }, 124, 3, 0, nullptr},
      {"one in the writer's hands",
       [](Section& s) { ryChannel::Pop(s, s.free_head); }, 126, 0, 1, nullptr},
      {"one in each side's hands",
       [&](Section& s) {
         write(s, 1);
         ryChannel::Pop(s, s.free_head);
         ryChannel::Pop(s, s.filled_head);
       },
       125, 0, 2, nullptr},
      {"three on no stack",
       [](Section& s) { for (int i = 0; i < 3; ++i) ryChannel::Pop(s, s.free_head); }, 124, 0, 3,
       "neither stack"},
      {"never initialised", [](Section& s) { std::memset(&s, 0, sizeof s); }, 0, 0, 127, "neither stack"},
      {"head out of range", [](Section& s) { s.free_head = 500; }, 0, 0, 127, "out of range"},
      {"next out of range", [](Section& s) { s.blocks[3].next = 0xFFFFFFFF; }, 3, 0, 124, "out of range"},
      {"cycle", [](Section& s) { s.blocks[5].next = 2; }, 5, 0, 122, "cycle"},
      {"block below itself", [](Section& s) { s.blocks[1].next = 1; }, 1, 0, 126, "cycle"},
      {"a block on both stacks", [](Section& s) { s.filled_head = 3; }, 127, 0, 0, "other stack"},
      {"a length beyond the block", [&](Section& s) { write(s, 5000); }, 126, 1, 0, "claims 5000"},
      // While a side lives, blocks on neither stack are in its hands however many there are (a
      // writer giving back a dead writer's blocks holds the whole filled stack); stacks that
      // cross or loop are damage whoever lives.
      {"filled stack taken off, a side lives",
       [&](Section& s) { for (int i = 0; i < 5; ++i) write(s, 1); s.filled_head = 0; }, 122, 0, 5, nullptr, true},
      {"filled stack taken off, nobody lives",
       [&](Section& s) { for (int i = 0; i < 5; ++i) write(s, 1); s.filled_head = 0; }, 122, 0, 5,
       "5 blocks are on neither stack"},
      {"all but one in hand, a side lives", [](Section& s) { s.free_head = 127; }, 1, 0, 126, nullptr, true},
      {"a block on both stacks, a side lives", [](Section& s) { s.filled_head = 3; }, 127, 0, 0, "other stack", true},
      {"a cycle, a side lives", [](Section& s) { s.blocks[5].next = 2; }, 5, 0, 122, "cycle", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto section = std::make_unique<Section>();
    ryChannel::Initialise(*section);
    c.change(*section);
    Snapshot snapshot;
    TakeSnapshot(reinterpret_cast<const unsigned char*>(section.get()), sizeof(Section), snapshot);
    const SectionState state = Analyse(snapshot, MaxHeld(c.aSideLives));
    EXPECT_EQ(state.free.blocks.size(), c.free);
    EXPECT_EQ(state.filled.blocks.size(), c.filled);
    EXPECT_EQ(state.held, c.held);
    if (c.problem == nullptr) {
      EXPECT_FALSE(state.Damaged()) << state.problems.front();
    } else {
      ASSERT_TRUE(state.Damaged());
      EXPECT_NE(state.problems.front().find(c.problem), std::string::npos) << state.problems.front();
    }
  }
}

// A full channel whose reader takes the newest message and whose writer refills its block at
// once trades one block to and fro, and comes back to the same words after every message. A copy
// whose heads were read while that block was free and whose records were read after the writer
// had put it back crosses the stacks, and every such copy has the same words: only the counts
// tell them apart. Those copies never count as a channel standing still; copies that are really
// the same do, once they span kStillUs.
TEST(SectionView, TornCopiesOfABusyChannelNeverStandStill) {
  auto section = std::make_unique<Section>();
  ryChannel::Initialise(*section);
  ryChannel::Endpoint e;  // both sides' operations on a section of our own, without events
  e.view = section.get();
  while (ryChannel::Write(e, "m", 1) == 1) {
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(section.get());
  std::vector<unsigned char> heads(8), rest(sizeof(Section));
  auto tornCopy = [&] {
    char buffer[8];
    EXPECT_EQ(ryChannel::Read(e, buffer, sizeof buffer, 0), 1u);  // its block is on the free stack
    std::memcpy(heads.data(), bytes, heads.size());
    EXPECT_EQ(ryChannel::Write(e, "m", 1), 1u);  // and back on the filled one
    std::memcpy(rest.data(), bytes, rest.size());
    std::memcpy(rest.data(), heads.data(), heads.size());
    Snapshot s;
    TakeSnapshot(rest.data(), rest.size(), s);
    return s;
  };
  Stillness still;
  Snapshot first = tornCopy();
  std::uint64_t at = 0;
  EXPECT_FALSE(still.Add(first, at));
  for (int copy = 1; copy < 50; ++copy) {
    at += 1000;
    const Snapshot next = tornCopy();
    const SectionState state = Analyse(next, MaxHeld(true));
    ASSERT_TRUE(state.Damaged());
    EXPECT_NE(state.problems.front().find("is on the other stack too"), std::string::npos);
    EXPECT_EQ(next.freeHead, first.freeHead);  // the same words each time,
    EXPECT_EQ(std::memcmp(next.next, first.next, sizeof next.next), 0);
    EXPECT_EQ(next.written, first.written + copy);  // but not the same counts
    EXPECT_FALSE(SameCopy(next, first));
    EXPECT_FALSE(still.Add(next, at)) << "copy " << copy;
  }

  // The channel stops: every copy is the same from now on.
  Snapshot stopped;
  TakeSnapshot(bytes, sizeof(Section), stopped);
  const struct {
    std::uint64_t at;
    bool still;
  } looks[] = {{0, false}, {0, false}, {1000, false}, {kStillUs - 1, false}, {kStillUs, true}, {3 * kStillUs, true}};
  Stillness fromNow;
  for (const auto& look : looks) {
    EXPECT_EQ(fromNow.Add(stopped, at + look.at), look.still) << look.at;
  }
  // One different copy starts the wait afresh.
  Snapshot moved = stopped;
  ++moved.read;
  EXPECT_FALSE(fromNow.Add(moved, at + 4 * kStillUs));
  EXPECT_FALSE(fromNow.Add(moved, at + 5 * kStillUs - 1));
  EXPECT_TRUE(fromNow.Add(moved, at + 5 * kStillUs));
}

TEST(SectionView, FreshStackOrderAndCounts) {
  auto section = std::make_unique<Section>();
  ryChannel::Initialise(*section);
  ryChannel::Endpoint e;  // the message operations on a section of our own, without events
  e.view = section.get();
  ASSERT_EQ(ryChannel::Write(e, "abc", 3), 3u);
  Snapshot snapshot;
  TakeSnapshot(reinterpret_cast<const unsigned char*>(section.get()), sizeof(Section), snapshot);
  const SectionState state = Analyse(snapshot);
  // The order counts too: the write took block 1 off the top, leaving 2 to 127 from the top down.
  EXPECT_EQ(state.free.blocks, Range(2, 127));
  EXPECT_EQ(state.filled.blocks, std::vector<std::uint32_t>{1});
  EXPECT_EQ(snapshot.written, 1u);
  EXPECT_EQ(snapshot.length[1], 3u);
  EXPECT_EQ(std::memcmp(snapshot.preview[1], "abc", 3), 0);
}

TEST(SectionView, ShortOrMissingBytesAreDamageNotAFault) {
  const unsigned char few[10] = {1, 0, 0, 0, 0, 0, 0, 0, 9, 9};
  for (std::size_t size : {std::size_t{0}, std::size_t{3}, sizeof few}) {
    Snapshot snapshot;
    TakeSnapshot(few, size, snapshot);
    const SectionState state = Analyse(snapshot);
    ASSERT_TRUE(state.Damaged());
    // The number is the size of Section in bytes, so a change of its layout changes this text.
    EXPECT_NE(state.problems.front().find("bytes, not 525320"), std::string::npos);
  }
  Snapshot snapshot;
  TakeSnapshot(nullptr, 100, snapshot);
  EXPECT_TRUE(Analyse(snapshot).Damaged());
}

TEST(SectionView, EventFiles) {
  // Builds the 16-byte event file: four 32-bit words in the machine's byte order.
  auto file = [](std::uint32_t magic, std::uint32_t version, std::uint32_t flags, std::uint32_t word) {
    std::vector<unsigned char> b(16);
    std::memcpy(&b[0], &magic, 4);
    std::memcpy(&b[4], &version, 4);
    std::memcpy(&b[8], &flags, 4);
    std::memcpy(&b[12], &word, 4);
    return b;
  };
  const auto idle = file(0x56455952, 1, 0, 0);
  EventState e = ReadEvent(idle.data(), idle.size());
  EXPECT_TRUE(e.valid);
  EXPECT_FALSE(e.signalled);
  EXPECT_EQ(e.waiters, 0u);
  // Bit 0 is the signal and the waiter count starts at bit 1. The 7 from bit 16 up must stay out
  // of the count: the word is 0x70005, yet waiters is 2.
  const auto busy = file(0x56455952, 1, 1, (7u << 16) | (2u << 1) | 1u);
  e = ReadEvent(busy.data(), busy.size());
  EXPECT_TRUE(e.valid && e.manual && e.signalled);
  EXPECT_EQ(e.waiters, 2u);
  const auto foreign = file(0x12345678, 1, 0, 0);
  EXPECT_FALSE(ReadEvent(foreign.data(), foreign.size()).valid);
  // One byte short of the full 16 is refused even though the contents are good.
  EXPECT_FALSE(ReadEvent(idle.data(), 15).valid);
  // The size is right here, so the null pointer alone must make it invalid.
  EXPECT_FALSE(ReadEvent(nullptr, 16).valid);
}

}  // namespace
