// The blocks of a port's timers (timer_slab.h).
#include "timer_slab.h"

#include <sys/mman.h>

#include <atomic>
#include <cstring>

#include "pal/check.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define RY_SLAB_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define RY_SLAB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define RY_SLAB_POISON(p, n) ((void)(p), (void)(n))
#define RY_SLAB_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace pal::detail {

struct TimerSlab::Chunk {
  void* owner;
  Chunk* prev;          // in roomy_ or full_
  Chunk* next;
  void* freed;          // blocks given back, linked through their first word
  std::uint32_t used;   // blocks handed out now
  std::uint32_t carved; // blocks handed out at least once; the ones after them are untouched
  bool roomy;           // in roomy_ (else in full_)

  char* Block(std::size_t i, std::size_t bytes) { return reinterpret_cast<char*>(this) + kHeaderBytes + i * bytes; }
};

namespace {

std::atomic<std::size_t> g_mappedBytes{0};

}  // namespace

TimerSlab::TimerSlab(std::size_t blockBytes, void* owner)
    : blockBytes_(blockBytes), perChunk_((kChunkBytes - kHeaderBytes) / blockBytes), owner_(owner) {
  static_assert(sizeof(Chunk) <= kHeaderBytes, "a chunk's header fits before its first block");
  RY_ASSERT(blockBytes % 16 == 0 && perChunk_ >= 1);
}

TimerSlab::~TimerSlab() {
  pal::Locked<pal::Mutex> guard(mu_);
  for (Chunk** list : {&roomy_, &full_}) {
    while (*list != nullptr) UnmapChunk(*list);
  }
}

std::size_t TimerSlab::MappedBytes() { return g_mappedBytes.load(std::memory_order_relaxed); }

TimerSlab::Chunk* TimerSlab::ChunkOf(const void* block) {
  return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(block) & ~std::uintptr_t{kChunkBytes - 1});
}

void* TimerSlab::OwnerOf(const void* block) { return ChunkOf(block)->owner; }

void TimerSlab::Link(Chunk* chunk) {
  Chunk*& head = chunk->roomy ? roomy_ : full_;
  chunk->prev = nullptr;
  chunk->next = head;
  if (head != nullptr) head->prev = chunk;
  head = chunk;
}

void TimerSlab::Unlink(Chunk* chunk) {
  Chunk*& head = chunk->roomy ? roomy_ : full_;
  if (chunk->prev != nullptr) {
    chunk->prev->next = chunk->next;
  } else {
    head = chunk->next;
  }
  if (chunk->next != nullptr) chunk->next->prev = chunk->prev;
}

void TimerSlab::MoveTo(Chunk* chunk, bool roomy) {
  if (chunk->roomy == roomy) return;
  Unlink(chunk);
  chunk->roomy = roomy;
  Link(chunk);
}

TimerSlab::Chunk* TimerSlab::MapChunk() {
  // Twice the size, then the parts before and after an aligned chunk given back.
  void* mapped = mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kChunkBytes - 1) & ~std::uintptr_t{kChunkBytes - 1};
  if (aligned != start) munmap(mapped, aligned - start);
  if (const std::uintptr_t after = start + 2 * kChunkBytes - (aligned + kChunkBytes); after != 0) {
    munmap(reinterpret_cast<void*>(aligned + kChunkBytes), after);
  }
  auto* chunk = new (reinterpret_cast<void*>(aligned)) Chunk{owner_, nullptr, nullptr, nullptr, 0, 0, true};
  RY_SLAB_POISON(chunk->Block(0, blockBytes_), perChunk_ * blockBytes_);
  g_mappedBytes.fetch_add(kChunkBytes, std::memory_order_relaxed);
  Link(chunk);
  return chunk;
}

void TimerSlab::UnmapChunk(Chunk* chunk) {
  Unlink(chunk);
  // The shadow of an unmapped range must be clean for whatever is mapped there next.
  RY_SLAB_UNPOISON(chunk, kChunkBytes);
  munmap(chunk, kChunkBytes);
  g_mappedBytes.fetch_sub(kChunkBytes, std::memory_order_relaxed);
}

void* TimerSlab::Allocate() {
  pal::Locked<pal::Mutex> guard(mu_);
  Chunk* chunk = roomy_ != nullptr ? roomy_ : MapChunk();
  if (chunk == nullptr) return nullptr;
  char* block;
  if (chunk->freed != nullptr) {
    block = static_cast<char*>(chunk->freed);
    RY_SLAB_UNPOISON(block, blockBytes_);
    std::memcpy(&chunk->freed, block, sizeof(void*));
  } else {
    block = chunk->Block(chunk->carved++, blockBytes_);
    RY_SLAB_UNPOISON(block, blockBytes_);
  }
  if (++chunk->used == perChunk_) MoveTo(chunk, false);
  return block;
}

void TimerSlab::Free(void* block) {
  Chunk* chunk = ChunkOf(block);
  pal::Locked<pal::Mutex> guard(mu_);
  RY_ASSERT(chunk->owner == owner_ && chunk->used != 0);
  std::memcpy(block, &chunk->freed, sizeof(void*));
  chunk->freed = block;
  RY_SLAB_POISON(block, blockBytes_);
  MoveTo(chunk, true);
  // An empty chunk goes, unless it is the only one with room.
  if (--chunk->used == 0 && (roomy_ != chunk || chunk->next != nullptr)) UnmapChunk(chunk);
}

}  // namespace pal::detail
