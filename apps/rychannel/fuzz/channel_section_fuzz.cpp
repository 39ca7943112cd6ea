// Any bytes as a channel's section (of any size, up to a whole one) and as an event's file:
// reading them must neither crash nor run away, and what it reports must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "apps/rychannel/section_view.h"

namespace {
// Inputs are short; spread them over a whole section so that the block records are reached:
// the input's bytes fill the heads and then land at the start of the records in turn.
void Spread(const std::uint8_t* data, std::size_t size, std::vector<unsigned char>& section) {
  section.assign(ryChannel::kSectionBytes, 0);
  std::size_t at = 0;
  for (std::size_t i = 0; i < size; ++i) {
    section[at] = data[i];
    ++at;
    if (at >= 8 && (at - 8) % ryChannel::kBlockRecordBytes == 8) {  // past a record's next and length
      at += ryChannel::kBlockRecordBytes - 8;
    }
    if (at >= section.size()) break;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static rychannel::Snapshot snapshot;
  // The bytes as they are: a short or odd-sized section.
  rychannel::TakeSnapshot(data, size, snapshot);
  rychannel::SectionState state = rychannel::Analyse(snapshot);
  // Spread over a whole section: every stack walk, cycle and index check is reached.
  static std::vector<unsigned char> section;
  Spread(data, size, section);
  rychannel::TakeSnapshot(section.data(), section.size(), snapshot);
  state = rychannel::Analyse(snapshot);
  const std::size_t onStacks = state.free.blocks.size() + state.filled.blocks.size();
  if (onStacks > ryChannel::kUsableBlocks) std::abort();  // a block was counted twice
  for (std::uint32_t b : state.free.blocks) {
    if (b == 0 || b >= ryChannel::kBlockRecords) std::abort();
  }
  for (std::uint32_t b : state.filled.blocks) {
    if (b == 0 || b >= ryChannel::kBlockRecords) std::abort();
  }
  // A live side's hands excuse blocks on neither stack, and nothing else.
  const rychannel::SectionState live = rychannel::Analyse(snapshot, rychannel::MaxHeld(true));
  if (live.held != state.held || live.problems.size() > state.problems.size()) std::abort();
  if (state.held <= rychannel::kMaxHeld && live.problems != state.problems) std::abort();
  rychannel::ReadEvent(data, size);
  return 0;
}
