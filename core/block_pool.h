// Lock-free pools of fixed-size cells, grown by whole chunks.
//
// Ownership: a pool owns every chunk it has allocated, and so every cell. A caller that pops a
// payload holds that cell until it pushes the payload back; the pool never looks at a payload.
// Chunks are freed only by Clear (and the destructor); payloads still held then become invalid.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include <atomic>

#include "pal/sync.h"

// The free list a thread uses first in every pool: dealt out in turn as threads first use one.
inline unsigned ryBlockPoolThreadSlot(unsigned lists) {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot % lists;
}

// A pool of cells that each carry one Payload, built CellsPerChunk at a time.
//
// Pop and Push are one interlocked list operation each and may be called from any thread. The
// free cells are kept on kLists lists, each on cache lines of its own: a thread pushes onto the
// list of its slot and pops from it first, and takes from the others only when its own is empty,
// so that threads that pop and push all the time (a server's worker loops taking records for
// every send and receive) do not all contend for one list head. The
// payload is raw storage: all zero when its chunk is new, otherwise whatever its last holder
// left. The pool never constructs or destroys a Payload; types that need construction are
// built in place by their users. Clear must not run while other threads use the pool.
template <class Payload, std::size_t CellsPerChunk>
class ryBlockPool {
  static_assert(CellsPerChunk > 0, "a chunk holds at least one cell");
  static_assert(CellsPerChunk <= 0xFFFFFFFFu, "list depths are 32-bit");

 public:
  // One cell: the list link, the payload, and a pointer to the cell itself right behind the
  // payload, by which Push finds the cell from the payload alone. Every cell starts on an 8-byte
  // boundary (the link's alignment), so the cell is padded at its end to a multiple of 8.
  struct Cell {
    pal::SLIST_ENTRY link;
    alignas(Payload) unsigned char payload[sizeof(Payload)];
    Cell* self;
  };
  static_assert(sizeof(Cell) % 8 == 0);

  // One allocation: the chunk's link into the chunk list (padded to the cells' alignment),
  // then the cells.
  struct Chunk {
    pal::SLIST_ENTRY link;
    Cell cells[CellsPerChunk];
  };

  static constexpr std::size_t kCellsPerChunk = CellsPerChunk;
  static constexpr std::size_t kCellSize = sizeof(Cell);
  static constexpr std::size_t kChunkSize = sizeof(Chunk);
  // Distance from a payload to its cell's self field.
  static constexpr std::size_t kSelfOffset = offsetof(Cell, self) - offsetof(Cell, payload);
  // Free lists (see the class comment).
  static constexpr unsigned kLists = 16;

  // Starts with one chunk.
  ryBlockPool() {
    for (FreeList& list : lists_) pal::InitializeSListHead(&list.cells);
    pal::InitializeSListHead(&chunks_);
    Refill();
  }
  ~ryBlockPool() { Clear(); }
  ryBlockPool(const ryBlockPool&) = delete;
  ryBlockPool& operator=(const ryBlockPool&) = delete;

  // Allocates one chunk, adds it to the chunk list, then adds its cells to the calling thread's
  // free list in address order (the last cell ends up on top).
  void Refill();

  // A free payload. Never null: while every free list is empty, a chunk is added and the pop
  // tried again. Several threads that find the lists empty at once may each add a chunk.
  // Ordering comes from the lists: their exchange is a full barrier, so whatever the last holder
  // wrote into the payload before Push is visible to the thread that pops it.
  Payload* Pop() {
    const unsigned home = ryBlockPoolThreadSlot(kLists);
    for (;;) {
      for (unsigned i = 0; i < kLists; ++i) {
        pal::SLIST_HEADER& list = lists_[(home + i) % kLists].cells;
        // Another thread's list is looked at only when it seems to hold something: reading
        // the depth does not take its cache line away from that thread.
        if (i != 0 && pal::QueryDepthSList(&list) == 0) continue;
        if (pal::PSLIST_ENTRY entry = pal::InterlockedPopEntrySList(&list)) {
          // The link is the cell's first member, so the entry's address is the cell's.
          return reinterpret_cast<Payload*>(reinterpret_cast<Cell*>(entry)->payload);
        }
      }
      Refill();
    }
  }

  // Gives a payload from this pool back. Pushing a payload twice, or one of another pool, is a
  // fault of the caller.
  void Push(Payload* payload) {
    Cell* cell = CellOf(payload);
    pal::InterlockedPushEntrySList(&lists_[ryBlockPoolThreadSlot(kLists)].cells, &cell->link);
  }

  // Frees every chunk and empties both lists. The pool is not alive afterwards; a later Pop
  // adds a chunk again.
  void Clear();

  // Alive from the first Refill to the next Clear.
  bool IsAlive() const { return pal::QueryDepthSList(&chunks_) > 0; }

  // Snapshots, for tests and diagnostics.
  std::uint32_t ChunkCount() const { return pal::QueryDepthSList(&chunks_); }
  std::uint32_t FreeCount() const {
    std::uint32_t free = 0;
    for (const FreeList& list : lists_) free += pal::QueryDepthSList(&list.cells);
    return free;
  }

  // The cell that carries payload, read from the self field right behind it.
  static Cell* CellOf(Payload* payload) {
    Cell* cell;
    std::memcpy(&cell, reinterpret_cast<unsigned char*>(payload) + kSelfOffset, sizeof cell);
    assert(reinterpret_cast<unsigned char*>(cell) + offsetof(Cell, payload) ==
               reinterpret_cast<unsigned char*>(payload) &&
           "not a payload of a block pool");
    return cell;
  }

 private:
  static constexpr bool kOverAligned = alignof(Chunk) > __STDCPP_DEFAULT_NEW_ALIGNMENT__;

  static void* AllocateChunk() {
    if constexpr (kOverAligned) {
      return ::operator new(sizeof(Chunk), std::align_val_t{alignof(Chunk)});
    } else {
      return ::operator new(sizeof(Chunk));
    }
  }
  static void FreeChunk(void* chunk) {
    if constexpr (kOverAligned) {
      ::operator delete(chunk, std::align_val_t{alignof(Chunk)});
    } else {
      ::operator delete(chunk);
    }
  }

  struct alignas(64) FreeList {
    // Mutable: the depth queries take the header by plain pointer, though they only read it.
    mutable pal::SLIST_HEADER cells;
  };
  FreeList lists_[kLists];            // free cells
  mutable pal::SLIST_HEADER chunks_;  // every chunk allocated since the last Clear
};

template <class Payload, std::size_t CellsPerChunk>
void ryBlockPool<Payload, CellsPerChunk>::Refill() {
  auto* chunk = static_cast<Chunk*>(AllocateChunk());
  // A new chunk is all zero except the self field of every cell.
  std::memset(static_cast<void*>(chunk), 0, sizeof(Chunk));
  for (std::size_t i = 0; i < CellsPerChunk; ++i) chunk->cells[i].self = &chunk->cells[i];
  pal::InterlockedPushEntrySList(&chunks_, &chunk->link);
  // Link the cells in private, each onto the one before it, and publish the chain with one
  // exchange: the same list as pushing them one by one in address order, at the cost of one
  // interlocked operation instead of CellsPerChunk. (The links are written plainly: no other
  // thread can see the cells before the exchange, which releases these writes.)
  for (std::size_t i = 1; i < CellsPerChunk; ++i) {
    chunk->cells[i].link.Next = &chunk->cells[i - 1].link;
  }
  pal::InterlockedPushListSListEx(&lists_[ryBlockPoolThreadSlot(kLists)].cells,
                                  &chunk->cells[CellsPerChunk - 1].link,
                                  &chunk->cells[0].link, static_cast<std::uint32_t>(CellsPerChunk));
}

template <class Payload, std::size_t CellsPerChunk>
void ryBlockPool<Payload, CellsPerChunk>::Clear() {
  // Taking the whole chunk list first makes the pool not alive before any chunk is freed.
  pal::PSLIST_ENTRY entry = pal::InterlockedFlushSList(&chunks_);
  while (entry != nullptr) {
    pal::PSLIST_ENTRY next = entry->Next;
    FreeChunk(entry);  // the link is the chunk's first member
    entry = next;
  }
  for (FreeList& list : lists_) pal::InitializeSListHead(&list.cells);
  pal::InitializeSListHead(&chunks_);
}
