// The process string pool and the out-of-line parts of ryString: heap buffers, growing and
// formatting.
#include "core/string.h"

#include <cstdio>
#include <limits>
#include <new>

#include "core/startup_order.h"

// Built before any other framework global that may hold strings, destroyed (cleared) after all
// of them; strings destroyed later still leave their buffers alone (see ryString::Release).
RY_STARTUP(RY_STEP_STRING_POOL) ryStringPoolType ryStringPool;

char* ryString::NewHeapBuffer(std::size_t n) {
  // The wanted capacity: a multiple of 32 that leaves room for the two terminators. It must fit
  // the 32-bit capacity word together with the word itself; a longer text is treated as an
  // allocation that cannot be met.
  constexpr std::size_t kLargest = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  if (n > kLargest - 64) throw std::bad_alloc();
  const std::size_t capacity = ((n + 1) / 32 + 1) * 32;
  void* block = std::malloc(capacity + sizeof(std::int32_t));
  if (block == nullptr) throw std::bad_alloc();
  char* data = static_cast<char*>(block) + sizeof(std::int32_t);
  SetCapacity(data, static_cast<std::int32_t>(capacity));
  data[0] = 0;
  return data;
}

void ryString::FreeHeapBuffer(char* data) noexcept { std::free(data - sizeof(std::int32_t)); }

char* ryString::Grow(std::size_t n, std::size_t keep) {
  char* old = data_;
  char* fresh = NewBuffer(n);
  std::memcpy(fresh, old, keep);
  data_ = fresh;
  return old;
}

ryString ryString::FormatV(const char* format, va_list arguments) {
  ryString result;
  if (format == nullptr) return result;
  // The arguments are walked twice, once to measure and once to write: the first walk uses a
  // copy, because a va_list that has been walked cannot be walked again.
  va_list measure;
  va_copy(measure, arguments);
  const int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n <= 0) return result;  // nothing to write, or a format that cannot be formatted
  const auto length = static_cast<std::size_t>(n);
  result.data_ = NewBuffer(length);
  result.data_[length + 1] = 0;
  std::vsnprintf(result.data_, length + 1, format, arguments);
  return result;
}

ryString ryString::Format(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ryString result = FormatV(format, arguments);
  va_end(arguments);
  return result;
}
