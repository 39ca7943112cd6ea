// Reading a channel's state out of its bytes; see section_view.h.
#include "apps/rychannel/section_view.h"

#include <cstring>

namespace rychannel {
namespace {

using ryChannel::kBlockRecords;
using ryChannel::kBlockRecordBytes;
using ryChannel::kDataBytes;
using ryChannel::kSectionBytes;
using ryChannel::kUsableBlocks;

// The two stack heads fill bytes 0 to 7, so block record 0 starts at 8, with its next index at 8,
// its length at 12 and its data from 16.
constexpr std::size_t kBlocksOffset = 8;

// A word that does not fit wholly inside size reads as 0, so callers can pass any offset of the
// layout without checking it: size 6 and offset 4 give 0. The memcpy also allows unaligned bytes.
std::uint32_t Word32(const unsigned char* bytes, std::size_t size, std::size_t offset) {
  std::uint32_t w = 0;
  if (offset + 4 <= size) std::memcpy(&w, bytes + offset, 4);
  return w;
}

std::uint64_t Word64(const unsigned char* bytes, std::size_t size, std::size_t offset) {
  std::uint64_t w = 0;
  if (offset + 8 <= size) std::memcpy(&w, bytes + offset, 8);
  return w;
}

// Walks one stack from head. `owner` marks the blocks already put on a stack (1 free,
// 2 filled); the walk ends at the bottom, at an index out of range, at a block met twice on this
// stack (a cycle) or at one already on the other stack. At most kBlockRecords steps.
Stack Walk(const Snapshot& s, std::uint32_t head, unsigned char mark, unsigned char* owner) {
  Stack stack;
  std::uint32_t idx = head;
  // Index 0 means the bottom of a stack, so block 0 is never listed as a member.
  for (std::uint32_t steps = 0; idx != 0 && steps <= kBlockRecords; ++steps) {
    if (idx >= kBlockRecords) {
      stack.end = Stack::End::OutOfRange;
      stack.bad = idx;
      return stack;
    }
    // With free 3, 5, 0 and filled 7, 5, the filled walk keeps 7 and stops at 5, whose mark is 1
    // and not 2: OnOtherStack. The block that ends a walk is not added to the list.
    if (owner[idx] != 0) {
      stack.end = owner[idx] == mark ? Stack::End::Cycle : Stack::End::OnOtherStack;
      stack.bad = idx;
      return stack;
    }
    owner[idx] = mark;
    stack.blocks.push_back(idx);
    idx = s.next[idx];
  }
  return stack;
}

// An empty result means the walk reached the bottom; Analyse relies on that to tell a whole stack
// from a problem.
std::string Describe(const char* which, const Stack& stack) {
  const std::string at = std::to_string(stack.bad);
  switch (stack.end) {
    case Stack::End::Bottom: return {};
    case Stack::End::OutOfRange: return std::string(which) + " stack: index " + at + " out of range";
    case Stack::End::Cycle: return std::string(which) + " stack: cycle at block " + at;
    case Stack::End::OnOtherStack:
      return std::string(which) + " stack: block " + at + " is on the other stack too";
  }
  return {};
}

}  // namespace

void TakeSnapshot(const unsigned char* bytes, std::size_t size, Snapshot& out) {
  // Clearing first matters when out is reused: previews past the end of the bytes are not written
  // below and would keep old data.
  out = Snapshot{};
  out.size = size;
  if (bytes == nullptr) size = 0;
  out.freeHead = Word32(bytes, size, 0);
  out.filledHead = Word32(bytes, size, 4);
  for (std::uint32_t k = 0; k < kBlockRecords; ++k) {
    const std::size_t record = kBlocksOffset + std::size_t{k} * kBlockRecordBytes;
    out.next[k] = Word32(bytes, size, record);
    out.length[k] = Word32(bytes, size, record + 4);
    // The test keeps the unsigned subtraction from wrapping. With size 20, record 0 has 4 bytes
    // available, and the other 12 of its preview stay 0.
    if (record + 8 < size) {
      const std::size_t available = size - (record + 8);
      std::memcpy(out.preview[k], bytes + record + 8,
                  available < Snapshot::kPreviewBytes ? available : Snapshot::kPreviewBytes);
    }
  }
  out.written = Word64(bytes, size, ryChannel::kWrittenCountOffset);
  out.read = Word64(bytes, size, ryChannel::kReadCountOffset);
  out.readerRole = Word64(bytes, size, ryChannel::kReaderRoleOffset);
  out.writerRole = Word64(bytes, size, ryChannel::kWriterRoleOffset);
}

SectionState Analyse(const Snapshot& s, std::uint32_t maxHeld) {
  SectionState state;
  if (s.size != kSectionBytes) {
    state.problems.push_back("section is " + std::to_string(s.size) + " bytes, not " +
                             std::to_string(kSectionBytes));
  }
  // Both walks share these marks, so a block on both stacks is reported once, by the filled walk.
  unsigned char owner[kBlockRecords] = {};
  state.free = Walk(s, s.freeHead, 1, owner);
  state.filled = Walk(s, s.filledHead, 2, owner);
  for (const auto* p : {&state.free, &state.filled}) {
    if (std::string d = Describe(p == &state.free ? "free" : "filled", *p); !d.empty()) {
      state.problems.push_back(d);
    }
  }
  const auto onStacks = static_cast<std::uint32_t>(state.free.blocks.size() + state.filled.blocks.size());
  state.held = onStacks <= kUsableBlocks ? kUsableBlocks - onStacks : 0;
  // A walk cut short leaves the blocks below it uncounted, which would inflate held, so the count
  // is judged only when nothing else is wrong.
  if (state.problems.empty() && state.held > maxHeld) {
    state.problems.push_back(std::to_string(state.held) + " blocks are on neither stack");
  }
  // Lengths matter only for filled blocks, and the first bad one is enough to report.
  for (std::uint32_t idx : state.filled.blocks) {
    if (s.length[idx] > kDataBytes) {
      state.problems.push_back("block " + std::to_string(idx) + " claims " +
                               std::to_string(s.length[idx]) + " bytes");
      break;
    }
  }
  return state;
}

bool SameCopy(const Snapshot& a, const Snapshot& b) {
  return a.size == b.size && a.freeHead == b.freeHead && a.filledHead == b.filledHead &&
         std::memcmp(a.next, b.next, sizeof a.next) == 0 &&
         std::memcmp(a.length, b.length, sizeof a.length) == 0 && a.written == b.written &&
         a.read == b.read && a.readerRole == b.readerRole && a.writerRole == b.writerRole &&
         std::memcmp(a.preview, b.preview, sizeof a.preview) == 0;
}

bool Stillness::Add(const Snapshot& copy, std::uint64_t atUs) {
  // Equal copies at 1000, 6000 and 11000 give false, false, true; a different one at 6000 restarts
  // the run there.
  if (!any_ || !SameCopy(first_, copy)) {
    first_ = copy;
    sinceUs_ = atUs;
    any_ = true;
    return false;
  }
  return atUs - sinceUs_ >= kStillUs;
}

EventState ReadEvent(const unsigned char* bytes, std::size_t size) {
  constexpr std::uint32_t kMagic = 0x56455952;  // "RYEV"
  constexpr std::uint32_t kVersion = 1;
  EventState e;
  if (bytes == nullptr || size < 16) {
    e.problem = "event file is " + std::to_string(size) + " bytes, not 16";
    return e;
  }
  if (Word32(bytes, size, 0) != kMagic || Word32(bytes, size, 4) != kVersion) {
    e.problem = "not an event of this platform";
    return e;
  }
  e.valid = true;
  e.manual = (Word32(bytes, size, 8) & 1u) != 0;
  // Bit 0 is the signal and the 15 bits above it count waiters: 7 means signalled with 3 waiting.
  const std::uint32_t word = Word32(bytes, size, 12);
  e.signalled = (word & 1u) != 0;
  e.waiters = (word >> 1) & 0x7FFFu;
  return e;
}

}  // namespace rychannel
