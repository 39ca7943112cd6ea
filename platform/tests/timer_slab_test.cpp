// The blocks that a port's timers are carved from: distinct, aligned, each knowing its owner from
// its address; freed blocks handed out again; emptied chunks given back to the system (all but
// one with room); and, under AddressSanitizer, a freed block poisoned.
#include "timer_slab.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace pal::detail {
namespace {

constexpr std::size_t kBlock = 48;

class TimerSlabTest : public ::testing::Test {
 protected:
  const std::size_t mappedBefore_ = TimerSlab::MappedBytes();
  int owner_ = 0;
  TimerSlab slab_{kBlock, &owner_};

  std::size_t ChunksMapped() const { return (TimerSlab::MappedBytes() - mappedBefore_) / TimerSlab::kChunkBytes; }
  std::vector<void*> Take(std::size_t n) {
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < n; ++i) {
      blocks.push_back(slab_.Allocate());
      EXPECT_NE(blocks.back(), nullptr);
    }
    return blocks;
  }
};

TEST_F(TimerSlabTest, BlocksAreDistinctAlignedAndKnowTheirOwnerAcrossChunks) {
  const std::size_t perChunk = slab_.BlocksPerChunk();
  ASSERT_GE(perChunk * kBlock + TimerSlab::kHeaderBytes, TimerSlab::kChunkBytes - kBlock) << "a chunk is filled";
  std::vector<void*> blocks = Take(3 * perChunk + 5);
  EXPECT_EQ(ChunksMapped(), 4u);
  std::set<std::uintptr_t> chunks;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks[i]) % 16, 0u) << i;
    EXPECT_EQ(TimerSlab::OwnerOf(blocks[i]), &owner_) << i;
    chunks.insert(reinterpret_cast<std::uintptr_t>(blocks[i]) / TimerSlab::kChunkBytes);
    std::memset(blocks[i], static_cast<int>(i & 0xFF), kBlock);  // every byte of every block is its own
  }
  EXPECT_EQ(chunks.size(), 4u);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto* bytes = static_cast<const unsigned char*>(blocks[i]);
    for (std::size_t b = 0; b < kBlock; ++b) ASSERT_EQ(bytes[b], i & 0xFF) << "block " << i << " overlaps another";
    // The header that OwnerOf reads was not written over by any block either.
    ASSERT_EQ(TimerSlab::OwnerOf(blocks[i]), &owner_) << i;
  }
  for (void* b : blocks) slab_.Free(b);
  EXPECT_EQ(ChunksMapped(), 1u) << "emptied chunks go back, but for the one kept with room";
}

TEST_F(TimerSlabTest, FreedBlocksAreHandedOutAgainBeforeNewOnes) {
  std::vector<void*> blocks = Take(10);
  slab_.Free(blocks[3]);
  slab_.Free(blocks[7]);
  EXPECT_EQ(slab_.Allocate(), blocks[7]);
  EXPECT_EQ(slab_.Allocate(), blocks[3]);
  EXPECT_EQ(ChunksMapped(), 1u);
  for (void* b : blocks) slab_.Free(b);
}

// Making and closing one timer in turn at a chunk's edge neither maps nor unmaps each time; an
// emptied chunk goes once another has room.
TEST_F(TimerSlabTest, AnEmptiedChunkGoesUnlessItIsTheOnlyOneWithRoom) {
  const std::size_t perChunk = slab_.BlocksPerChunk();
  std::vector<void*> first = Take(perChunk);  // one chunk, full
  for (int round = 0; round < 3; ++round) {
    void* edge = slab_.Allocate();
    EXPECT_EQ(ChunksMapped(), 2u);
    slab_.Free(edge);
    EXPECT_EQ(ChunksMapped(), 2u) << "the only chunk with room is kept";
  }
  slab_.Free(first[0]);  // now both have room, and the emptied second one is still there
  for (std::size_t i = 1; i < perChunk; ++i) slab_.Free(first[i]);
  EXPECT_EQ(ChunksMapped(), 1u) << "the first chunk, emptied beside another with room, went";
}

TEST(TimerSlab, TheDestructorGivesBackEveryChunk) {
  const std::size_t before = TimerSlab::MappedBytes();
  {
    int owner = 0;
    TimerSlab slab(kBlock, &owner);
    for (std::size_t i = 0; i < 2 * slab.BlocksPerChunk(); ++i) ASSERT_NE(slab.Allocate(), nullptr);
    EXPECT_GT(TimerSlab::MappedBytes(), before);
  }
  EXPECT_EQ(TimerSlab::MappedBytes(), before);
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(TimerSlabTest, AFreedBlockIsPoisonedUntilHandedOutAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto* block = static_cast<volatile char*>(slab_.Allocate());
  block[kBlock - 1] = 1;
  slab_.Free(const_cast<char*>(block));
  EXPECT_DEATH(block[kBlock - 1] = 2, "use-after-poison");
  EXPECT_EQ(slab_.Allocate(), block);
  block[kBlock - 1] = 3;  // handed out again: no report
  slab_.Free(const_cast<char*>(block));
}
#endif

}  // namespace
}  // namespace pal::detail
