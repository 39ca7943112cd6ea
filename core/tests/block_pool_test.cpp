// Block pools: layout, growth by whole chunks, Clear, and many threads at once.
#include "core/block_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// --- Allocation count -------------------------------------------------------------------------
// Every operator new of this program is counted, so a test can tell whether chunks were freed.

namespace {
std::atomic<long> liveAllocations{0};

void* Allocate(std::size_t size, std::size_t alignment) {
  void* block = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    block = std::malloc(size != 0 ? size : 1);
  } else {
    block = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  }
  if (block == nullptr) throw std::bad_alloc();
  liveAllocations.fetch_add(1, std::memory_order_relaxed);
  return block;
}
void Deallocate(void* block) noexcept {
  if (block == nullptr) return;
  liveAllocations.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size, 1); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* block) noexcept { Deallocate(block); }
void operator delete(void* block, std::size_t) noexcept { Deallocate(block); }
void operator delete(void* block, std::align_val_t) noexcept { Deallocate(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { Deallocate(block); }

namespace {

// --- Layout ------------------------------------------------------------------------------------

struct Block256 {
  static constexpr const char* kName = "Block256";
  unsigned char bytes[256];
};
struct Odd13 {
  static constexpr const char* kName = "Odd13";
  char bytes[13];
};
struct OneByte {
  static constexpr const char* kName = "OneByte";
  char byte;
};
struct alignas(64) Line {
  static constexpr const char* kName = "Aligned64";
  char bytes[64];
};

using StringLikePool = ryBlockPool<Block256, 256>;
using LinePool = ryBlockPool<Line, 4>;

// The string pool's cell: link, 256-byte block, self pointer (272 bytes with 8-byte pointers).
static_assert(ryBlockPool<Block256, 256>::kCellSize == 256 + 2 * sizeof(void*));
static_assert(ryBlockPool<Block256, 256>::kChunkSize ==
              sizeof(void*) + 256 * ryBlockPool<Block256, 256>::kCellSize);
static_assert(offsetof(StringLikePool::Cell, payload) == sizeof(void*));
// Cells are padded at their end to a multiple of 8, and self sits on an 8-byte boundary.
static_assert(ryBlockPool<Odd13, 4>::kCellSize == 32);
static_assert(ryBlockPool<OneByte, 4>::kCellSize == 24);
static_assert(ryBlockPool<Odd13, 4>::kSelfOffset == 16);
// A payload that wants more alignment gets it, in cells and in the chunk.
static_assert(offsetof(LinePool::Cell, payload) % 64 == 0);

// --- One thread --------------------------------------------------------------------------------

template <class T>
class BlockPoolContract : public testing::Test {};

using Pools = testing::Types<ryBlockPool<OneByte, 5>, ryBlockPool<Odd13, 7>,
                             ryBlockPool<Line, 3>, ryBlockPool<Block256, 256>>;
template <class Pool>
using PayloadOf = std::remove_pointer_t<decltype(std::declval<Pool&>().Pop())>;
struct PoolName {
  template <class Pool>
  static std::string GetName(int) {
    return std::string(PayloadOf<Pool>::kName) + "x" + std::to_string(Pool::kCellsPerChunk);
  }
};
TYPED_TEST_SUITE(BlockPoolContract, Pools, PoolName);

// Every byte of a cell other than its link and self fields.
template <class Pool>
bool CellIsZeroExceptLinkAndSelf(typename Pool::Cell* cell) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(cell);
  for (std::size_t i = sizeof(pal::SLIST_ENTRY); i < Pool::kCellSize; ++i) {
    const std::size_t self = offsetof(typename Pool::Cell, self);
    if (i >= self && i < self + sizeof(void*)) continue;
    if (bytes[i] != 0) return false;
  }
  return true;
}

TYPED_TEST(BlockPoolContract, FreshChunkIsZeroExceptSelfAndGivesCellsFromTheLastOne) {
  using Pool = TypeParam;
  using Payload = PayloadOf<Pool>;
  constexpr std::size_t n = Pool::kCellsPerChunk;
  Pool pool;
  EXPECT_TRUE(pool.IsAlive());
  EXPECT_EQ(pool.ChunkCount(), 1u);
  EXPECT_EQ(pool.FreeCount(), n);

  std::vector<Payload*> taken;
  for (std::size_t i = 0; i < n; ++i) taken.push_back(pool.Pop());
  auto* first = reinterpret_cast<unsigned char*>(taken[0]);
  for (std::size_t i = 0; i < n; ++i) {
    auto* cell = Pool::CellOf(taken[i]);
    // Cells come from the top: the last cell of the chunk first, then down in address order.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(taken[i]), first - i * Pool::kCellSize) << i;
    EXPECT_EQ(cell->self, cell);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(taken[i]) % alignof(Payload), 0u);
    EXPECT_TRUE(CellIsZeroExceptLinkAndSelf<Pool>(cell)) << "cell " << i;
  }
  // The lowest cell is the chunk's first: right behind the chunk's link.
  auto* chunk = reinterpret_cast<unsigned char*>(Pool::CellOf(taken[n - 1])) -
                offsetof(typename Pool::Chunk, cells);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(chunk) % alignof(typename Pool::Chunk), 0u);
  EXPECT_EQ(pool.FreeCount(), 0u);
  EXPECT_EQ(pool.ChunkCount(), 1u);

  // Every cell in use: the next Pop adds exactly one whole chunk.
  Payload* extra = pool.Pop();
  EXPECT_EQ(pool.ChunkCount(), 2u);
  EXPECT_EQ(pool.FreeCount(), n - 1);
  auto* at = reinterpret_cast<unsigned char*>(extra);
  EXPECT_TRUE(at < chunk || at >= chunk + Pool::kChunkSize);

  for (Payload* p : taken) pool.Push(p);
  pool.Push(extra);
  EXPECT_EQ(pool.FreeCount(), 2 * n);
}

TYPED_TEST(BlockPoolContract, ClearFreesEveryChunkAndALaterPopStartsAgain) {
  using Pool = TypeParam;
  const long before = liveAllocations.load();
  {
    Pool pool;
    pool.Refill();
    pool.Refill();
    const long threeChunks = liveAllocations.load() - before;
    for (std::size_t i = 0; i < 3 * Pool::kCellsPerChunk; ++i) pool.Pop();
    const long afterAllTaken = liveAllocations.load() - before;
    pool.Pop();
    const long afterGrowth = liveAllocations.load() - before;
    pool.Clear();
    const long afterClear = liveAllocations.load() - before;
    EXPECT_EQ(threeChunks, 3);
    EXPECT_EQ(afterAllTaken, 3);
    EXPECT_EQ(afterGrowth, 4);
    EXPECT_EQ(afterClear, 0);
    EXPECT_FALSE(pool.IsAlive());
    EXPECT_EQ(pool.ChunkCount(), 0u);
    EXPECT_EQ(pool.FreeCount(), 0u);

    pool.Pop();  // a cleared pool grows again on demand
    EXPECT_TRUE(pool.IsAlive());
    EXPECT_EQ(pool.ChunkCount(), 1u);
    EXPECT_EQ(pool.FreeCount(), Pool::kCellsPerChunk - 1);
  }
  EXPECT_EQ(liveAllocations.load(), before);  // the destructor clears
}

TEST(BlockPool, LeavesPayloadsAloneAndHandsBackTheLastPushedFirst) {
  ryBlockPool<Block256, 4> pool;
  Block256* a = pool.Pop();
  Block256* b = pool.Pop();
  std::fill(std::begin(a->bytes), std::end(a->bytes), 0xA5);
  pool.Push(b);
  pool.Push(a);
  EXPECT_EQ(pool.Pop(), a);
  EXPECT_TRUE(std::all_of(std::begin(a->bytes), std::end(a->bytes),
                          [](unsigned char c) { return c == 0xA5; }));
  EXPECT_EQ(pool.Pop(), b);
}

// --- Many threads ------------------------------------------------------------------------------

struct Mark {
  int holder;  // 0 while free; taken with atomic_ref
  int serial;
};

// Threads pop and push at once from a pool with small chunks, so that it runs dry and grows
// while they race. No cell may be handed out twice, and once all are back none may be missing.
TEST(BlockPool, ManyThreadsNeverShareOrLoseACell) {
  constexpr std::size_t kCells = 8;
  constexpr int kThreads = 8;
  constexpr int kRounds = 15000;
  constexpr int kMaxHeld = 6;
  ryBlockPool<Mark, kCells> pool;
  std::atomic<long> shared{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, me = t + 1] {
      std::minstd_rand random(static_cast<unsigned>(me));
      std::vector<Mark*> held;
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const int want = 1 + static_cast<int>(random() % kMaxHeld);
        for (int k = 0; k < want; ++k) {
          Mark* mark = pool.Pop();
          // Relaxed is enough: the pool's own exchange orders the hand-over; the mark only
          // detects a second holder.
          if (std::atomic_ref<int>(mark->holder).exchange(me, std::memory_order_relaxed) != 0) {
            ++shared;
          }
          mark->serial = round;  // a plain write: TSan reports it if two threads hold the cell
          held.push_back(mark);
        }
        for (Mark* mark : held) {
          if (std::atomic_ref<int>(mark->holder).load(std::memory_order_relaxed) != me ||
              mark->serial != round) {
            ++shared;
          }
        }
        std::shuffle(held.begin(), held.end(), random);
        for (Mark* mark : held) {
          std::atomic_ref<int>(mark->holder).store(0, std::memory_order_relaxed);
          pool.Push(mark);
        }
        held.clear();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(shared.load(), 0);
  const std::uint32_t chunks = pool.ChunkCount();
  EXPECT_GE(chunks, 1u);
  ASSERT_EQ(pool.FreeCount(), chunks * kCells);
  std::set<Mark*> distinct;
  for (std::uint32_t i = 0; i < chunks * kCells; ++i) {
    Mark* mark = pool.Pop();
    EXPECT_EQ(mark->holder, 0);
    distinct.insert(mark);
  }
  EXPECT_EQ(distinct.size(), chunks * kCells);
  EXPECT_EQ(pool.ChunkCount(), chunks);  // everything was free: no growth while draining
}

}  // namespace
