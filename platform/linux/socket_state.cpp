// The table of per-descriptor socket states.
//
// Where this departs from Windows, and why:
// - A SOCKET carries the Linux descriptor number in its low half, so the table is indexed by
//   it, and the generation of the descriptor's state in its high half, so that a SOCKET of a
//   closed socket fails (WSAENOTSOCK) instead of reaching whatever socket got its number next.
//   Descriptors from 2^20 up are refused (WSAEMFILE) rather than growing the table without
//   bound.
#include "socket_state.h"

#include <time.h>

#include <new>

#include "wsa_error.h"

namespace pal::detail {
namespace {

constexpr std::uint32_t kChunkBits = 8;
constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
constexpr std::uint32_t kChunks = kMaxSockets / kChunkSize;

struct Chunk {
  SocketState states[kChunkSize];
};

// Acquire/release: a chunk is fully built before a reader can see its pointer.
std::atomic<Chunk*> g_chunks[kChunks];
std::mutex g_growLock;

}  // namespace

SocketState* FindSocket(SOCKET s) {
  const std::uint32_t fd = FdOf(s);
  if (fd >= kMaxSockets) return nullptr;
  Chunk* chunk = g_chunks[fd >> kChunkBits].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : &chunk->states[fd & (kChunkSize - 1)];
}

SocketState* SocketSlot(int fd) {
  if (fd < 0 || static_cast<std::uint32_t>(fd) >= kMaxSockets) return nullptr;
  const auto index = static_cast<std::uint32_t>(fd);
  std::atomic<Chunk*>& slot = g_chunks[index >> kChunkBits];
  Chunk* chunk = slot.load(std::memory_order_acquire);
  if (chunk == nullptr) {
    std::lock_guard<std::mutex> guard(g_growLock);
    chunk = slot.load(std::memory_order_relaxed);
    if (chunk == nullptr) {
      chunk = new (std::nothrow) Chunk;
      if (chunk == nullptr) return nullptr;
      const std::uint32_t first = index & ~(kChunkSize - 1);
      for (std::uint32_t i = 0; i < kChunkSize; ++i) chunk->states[i].fd = first + i;
      slot.store(chunk, std::memory_order_release);
    }
  }
  return &chunk->states[index & (kChunkSize - 1)];
}

LockedSocket::LockedSocket(SOCKET s) {
  SocketState* state = FindSocket(s);
  if (state != nullptr) {
    lock_ = std::unique_lock<SocketLock>(state->lock);
    // The generation is written under this lock, so it is the open socket's own.
    if (state->open && state->generation.load(std::memory_order_relaxed) == GenerationOf(s)) {
      state_ = state;
      fd_ = static_cast<int>(FdOf(s));
      return;
    }
    lock_.unlock();
  }
  SetLastError(WSAENOTSOCK);
}

std::uint64_t MonotonicUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

std::uint64_t MonotonicMs() { return MonotonicUs() / 1000u; }

}  // namespace pal::detail
