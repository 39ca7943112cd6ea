// What rychannel reads out of a channel's objects, from their bytes alone: the stacks of a
// section and the state of an event. Nothing here does input or output, so the same code is
// fuzzed (fuzz/channel_section_fuzz.cpp) and tested on made-up bytes (tests/section_view_test.cpp).
//
// A section's bytes may come from a peer that is broken or hostile: every index is checked
// before it is used, every walk is bounded (at most 128 steps) and a block met twice ends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ipc/channel.h"

namespace rychannel {

// The words of a section that describe its state, copied out of it at one moment.
struct Snapshot {
  std::uint64_t size = 0;  // the section file's size in bytes
  std::uint32_t freeHead = 0;
  std::uint32_t filledHead = 0;
  std::uint32_t next[ryChannel::kBlockRecords] = {};
  std::uint32_t length[ryChannel::kBlockRecords] = {};
  std::uint64_t written = 0;  // the writer's and reader's counts in record 0
  std::uint64_t read = 0;
  std::uint64_t readerRole = 0;  // who reads and who writes, as record 0 says (ipc/channel.h)
  std::uint64_t writerRole = 0;
  // The first bytes of every block's data, for `show`.
  static constexpr std::size_t kPreviewBytes = 16;
  unsigned char preview[ryChannel::kBlockRecords][kPreviewBytes] = {};
};

// Copies a snapshot out of `size` bytes of a section (fewer than a whole section leave the
// missing words 0 and mark the size).
void TakeSnapshot(const unsigned char* bytes, std::size_t size, Snapshot& out);

// One stack, from its top, and how its walk ended.
struct Stack {
  enum class End { Bottom, OutOfRange, Cycle, OnOtherStack };
  std::vector<std::uint32_t> blocks;
  End end = End::Bottom;
  std::uint32_t bad = 0;  // the index that ended the walk, when it did not end at the bottom
};

struct SectionState {
  Stack free;
  Stack filled;
  std::uint32_t held = 0;       // blocks on neither stack (popped by a side, not yet pushed)
  std::vector<std::string> problems;  // empty when the stacks add up
  bool Damaged() const { return !problems.empty(); }
};

// Blocks on neither stack are in a side's hands, between taking them off one stack and putting
// them on the other. Each side takes one block at a time in its reads and writes, so a side that
// died there leaves one, and a channel that no live side uses may have at most kMaxHeld; more is
// reported as damage. While a side lives, nothing bounds what it holds at once: a writer that
// gives back what a dead writer held takes the whole filled stack off while it waits for the
// reader (ipc/channel.h, GiveBackLostBlocks), so then any number is in hand, not lost.
inline constexpr std::uint32_t kMaxHeld = 2;
inline std::uint32_t MaxHeld(bool aSideLives) { return aSideLives ? ryChannel::kUsableBlocks : kMaxHeld; }

// The stacks of a snapshot, and what does not add up in them; more than maxHeld blocks on
// neither stack is a problem.
SectionState Analyse(const Snapshot& s, std::uint32_t maxHeld = kMaxHeld);

// A section that is in use is copied while its sides move it, so a copy that does not add up may
// be torn: its words read at different moments. Nor do two identical copies in a row prove that
// it stands still: a busy channel comes back to the very same words over and over (a full one
// trades its top block to and fro), so two torn copies can come out alike. What does not come
// back is its counts in record 0, raised with every message. So a copy that does not add up is
// taken for the section's real state only once every copy, counts included, has been the same
// for kStillUs; the copies must be spread over that time (see shm_objects.cpp).
inline constexpr std::uint64_t kStillUs = 10000;

// Every word a snapshot copies is the same in both.
bool SameCopy(const Snapshot& a, const Snapshot& b);

class Stillness {
 public:
  // Adds a copy taken at atUs (microseconds on a clock that never goes back). True once copies
  // equal to this one have been added for at least kStillUs with no different one between.
  bool Add(const Snapshot& copy, std::uint64_t atUs);

 private:
  Snapshot first_;  // the oldest copy of the current run of equal ones
  std::uint64_t sinceUs_ = 0;
  bool any_ = false;
};

// A named event's 16-byte file.
struct EventState {
  bool valid = false;  // the magic and version of an event of this platform
  bool manual = false;
  bool signalled = false;
  std::uint32_t waiters = 0;  // threads sleeping (or about to) in a wait
  std::string problem;
};

EventState ReadEvent(const unsigned char* bytes, std::size_t size);

}  // namespace rychannel
