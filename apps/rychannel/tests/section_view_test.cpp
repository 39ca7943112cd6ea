// rychannel's reading of a section's bytes: a fresh channel, one in use, blocks in a side's
// hands, and every kind of damage a broken or hostile peer can leave; and an event's file.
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

// One row of the table: `change` is applied to a freshly initialised section, and the other fields
// say what Analyse must then report.
struct Case {
  const char* what;
  std::function<void(Section&)> change;
  // The walks stop at the first bad link, so these count the blocks reached before it. In each row
  // free + filled + held is 127, the number of blocks.
  std::size_t free, filled;
  std::uint32_t held;
  const char* problem;  // a part of the first problem's text, or nullptr for none
};

// Both ends are included, and a `from` above `to` gives an empty list.
std::vector<std::uint32_t> Range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t k = from; k <= to; ++k) v.push_back(k);
  return v;
}

TEST(SectionView, StacksOfChannelsInUseAndDamaged) {
  // Moves the top free block to the filled stack as a writer would, but copies no payload and does
  // not check the length, so a row can plant an impossible one such as 5000.
  auto write = [](Section& s, std::uint32_t length) {
    const std::uint32_t b = ryChannel::Pop(s, s.free_head);
    s.blocks[b].length = length;
    ryChannel::Push(s, s.filled_head, b);
  };
  // Up to two blocks on neither stack pass as one in each side's hands; a third is damage. A link
  // that closes a cycle adds nothing: with block 5 pointing back to 2, the walk counts 1 to 5 and
  // leaves 122 held.
  const Case cases[] = {
      {"fresh", [](Section&) {}, 127, 0, 0, nullptr},
      {"three written", [&](Section& s) { for (int i = 0; i < 3; ++i) write(s, 5); }, 124, 3, 0, nullptr},
      {"one in the writer's hands",
       [](Section& s) { ryChannel::Pop(s, s.free_head); }, 126, 0, 1, nullptr},
      {"one in each side's hands",
       [&](Section& s) {
         // Block 1 goes to filled, block 2 is popped from free, then block 1 from filled: 125 stay
         // free and two are held.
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A section is over 500 KB, so it lives on the heap; a new one for each row keeps damage from
    // carrying over.
    auto section = std::make_unique<Section>();
    ryChannel::Initialise(*section);
    c.change(*section);
    Snapshot snapshot;
    TakeSnapshot(reinterpret_cast<const unsigned char*>(section.get()), sizeof(Section), snapshot);
    const SectionState state = Analyse(snapshot);
    EXPECT_EQ(state.free.blocks.size(), c.free);
    EXPECT_EQ(state.filled.blocks.size(), c.filled);
    EXPECT_EQ(state.held, c.held);
    if (c.problem == nullptr) {
      EXPECT_FALSE(state.Damaged()) << state.problems.front();
    } else {
      // ASSERT, because front() on an empty list is undefined; a failure here also ends the
      // remaining rows.
      ASSERT_TRUE(state.Damaged());
      // Only the first problem is compared, so a bad link must be reported ahead of the blocks it
      // leaves unreachable.
      EXPECT_NE(state.problems.front().find(c.problem), std::string::npos) << state.problems.front();
    }
  }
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
