// Wiping secrets from memory.
//
// explicit_bzero is a store the optimiser must keep: an ordinary memset of memory that is freed
// right after may be dropped as a dead store, and the secret would stay where the buffer goes
// back to (a string-pool block, the heap).
#pragma once

#include <cstddef>
#include <cstring>

#include "core/string.h"

// Zeroes n bytes at bytes (nothing for null or 0).
inline void ryWipeBytes(void* bytes, std::size_t n) noexcept {
  if (bytes != nullptr && n > 0) explicit_bzero(bytes, n);
}

// Zeroes the whole buffer of text (its capacity, so also what an earlier, longer text left
// behind the terminator), then lets the buffer go: text is null afterwards.
inline void ryWipe(ryString& text) noexcept {
  if (!text.IsNull()) ryWipeBytes(text.data(), static_cast<std::size_t>(text.Capacity()));
  text = ryString();
}
