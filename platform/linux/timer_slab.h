// Blocks of one fixed size for the timers of one completion port, carved from chunks that are
// aligned to their own size, so that what every block of a chunk shares (its owner, the port)
// is found from a block's address instead of a pointer in each block. Internal to the platform
// layer.
//
// Concurrency rule: Allocate and Free take the slab's own lock, a leaf (nothing is locked while
// it is held, and it may be taken with a shard's lock held). A block is the caller's between
// Allocate and Free; OwnerOf reads only its chunk's header, which never changes while the chunk
// holds a block.
//
// Cost: a chunk is kChunkBytes mapped on its own (not from malloc, so that an emptied chunk goes
// back to the system at once), a 64-byte header and as many blocks as fit after it. A chunk left
// empty is unmapped, unless it is the only one with room (so that making and closing one timer
// in turn at a chunk's edge does not map and unmap every time). Blocks are handed out in the
// order freed blocks came back, then untouched ones; pages a chunk never handed out stay
// untouched.
//
// Under AddressSanitizer a block is poisoned from the moment it is freed (and before it is first
// handed out) until it is handed out again, so a use of a freed timer is reported as such.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "pal/thread_safety.h"

namespace pal::detail {

class TimerSlab {
 public:
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  static constexpr std::size_t kHeaderBytes = 64;

  // Blocks of `blockBytes` (a multiple of 16, at most what a chunk holds after its header),
  // whose OwnerOf is `owner`.
  TimerSlab(std::size_t blockBytes, void* owner);
  // Unmaps every chunk: the blocks still handed out go with them.
  ~TimerSlab();
  TimerSlab(const TimerSlab&) = delete;
  TimerSlab& operator=(const TimerSlab&) = delete;

  // A block, or null when the memory could not be had.
  void* Allocate();
  // Gives back a block that Allocate handed out.
  void Free(void* block);

  // The owner of the slab a block of it belongs to.
  static void* OwnerOf(const void* block);
  // Blocks per chunk, and bytes mapped by every slab of the process (for the benchmark).
  std::size_t BlocksPerChunk() const { return perChunk_; }
  static std::size_t MappedBytes();

 private:
  struct Chunk;

  // The chunk a block lies in: the start of the chunk-aligned range around it.
  static Chunk* ChunkOf(const void* block);

  Chunk* MapChunk() RY_REQUIRES(mu_);
  void UnmapChunk(Chunk* chunk) RY_REQUIRES(mu_);
  void Link(Chunk* chunk) RY_REQUIRES(mu_);
  void Unlink(Chunk* chunk) RY_REQUIRES(mu_);
  // Moves a chunk to the list of those with room (roomy) or to the others, if not there.
  void MoveTo(Chunk* chunk, bool roomy) RY_REQUIRES(mu_);

  const std::size_t blockBytes_;
  const std::size_t perChunk_;
  void* const owner_;
  pal::Mutex mu_;
  Chunk* roomy_ RY_GUARDED_BY(mu_) = nullptr;  // the chunks with a block to hand out
  Chunk* full_ RY_GUARDED_BY(mu_) = nullptr;   // the others
};

}  // namespace pal::detail
