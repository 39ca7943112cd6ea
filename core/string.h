// The framework's text type.
//
// Ownership: a ryString owns its buffer and nothing else; copies are deep, moves hand the
// buffer over. Short texts live in 256-byte blocks of the process string pool (ryStringPool
// below), longer ones in heap blocks.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/block_pool.h"
#include "core/key_order.h"

// One string-pool payload: the 32-bit capacity word, then 252 bytes of text.
struct ryStringBlock {
  unsigned char bytes[256];
};

using ryStringPoolType = ryBlockPool<ryStringBlock, 256>;
static_assert(ryStringPoolType::kCellSize == sizeof(ryStringBlock) + 2 * sizeof(void*),
              "a string-pool cell is its link, its 256-byte block and its self pointer");

// The process's string pool: built before main with one chunk (see core/startup_order.h) and
// cleared at exit. Every ryString buffer of up to 256 bytes comes from here.
extern ryStringPoolType ryStringPool;

// A single pointer to zero-terminated text, or null for empty. When not null, the 32-bit word
// just before the text holds the capacity: the number of bytes usable from the text on. The
// text is always followed by two zero bytes, so length + 2 <= capacity. The length is not
// stored. A string is a plain value: one string must not be changed by two threads at once.
class ryString {
 public:
  // A pool block holds the capacity word and this many bytes.
  static constexpr std::int32_t kPoolCapacity = 252;
  // The longest text that a new buffer takes from the pool (wanted capacity 224 + 4 <= 256).
  static constexpr std::size_t kMaxPoolLength = 222;

  ryString() noexcept : data_(nullptr) {}

  // A copy of text; null or empty text gives a null string.
  ryString(const char* text) : data_(nullptr) {  // NOLINT: converts from text on purpose
    if (text != nullptr && text[0] != 0) {
      const std::size_t n = std::strlen(text);
      data_ = NewBuffer(n);
      std::memcpy(data_, text, n);
      Terminate(data_, n);
    }
  }

  // The bytes [begin, end) (none when end <= begin). Null if either pointer is null; otherwise
  // a buffer is made even for no bytes, giving an allocated empty string.
  ryString(const char* begin, const char* end) : data_(nullptr) {
    if (begin != nullptr && end != nullptr) {
      const std::size_t n = end > begin ? static_cast<std::size_t>(end - begin) : 0;
      data_ = NewBuffer(n);
      std::memcpy(data_, begin, n);
      Terminate(data_, n);
    }
  }

  // A deep copy; an empty source gives a null string.
  ryString(const ryString& other) : ryString(other.data_) {}
  ryString(ryString&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}

  ~ryString() { Release(); }

  // Null or empty text releases the buffer, as the destructor does. Otherwise the text is
  // copied in, growing the buffer when it does not fit. The text may lie inside this string.
  ryString& operator=(const char* text);
  ryString& operator=(const ryString& other) { return *this = other.data_; }
  ryString& operator=(ryString&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
  }

  // Appends text (null appends nothing). Appending to a null string makes a buffer even for an
  // empty text. The text may lie inside this string.
  ryString& operator+=(const char* text);
  ryString& operator+=(const ryString& other) { return *this += other.data_; }

  // printf-style formatting into a new string; a format that produces no characters (or that
  // cannot be formatted) gives a null string.
  static ryString Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static ryString FormatV(const char* format, va_list arguments)
      __attribute__((format(printf, 1, 0)));

  // The text, or null when the string is null.
  const char* c_str() const noexcept { return data_; }
  // The same, writable in place (for parsers that cut a text up); keep a terminator within the
  // capacity.
  char* data() noexcept { return data_; }

  bool IsNull() const noexcept { return data_ == nullptr; }
  // True for a null string and for an allocated empty one.
  bool IsEmpty() const noexcept { return data_ == nullptr || data_[0] == 0; }
  std::size_t Length() const noexcept { return data_ != nullptr ? std::strlen(data_) : 0; }
  // The recorded capacity: 252 for a pool buffer, a multiple of 32 for a heap buffer, 0 when
  // null.
  std::int32_t Capacity() const noexcept { return data_ != nullptr ? CapacityOf(data_) : 0; }

 private:
  // The capacity word sits in the 4 bytes before the text.
  static std::int32_t CapacityOf(const char* data) noexcept {
    std::int32_t capacity;
    std::memcpy(&capacity, data - sizeof capacity, sizeof capacity);
    return capacity;
  }
  static void SetCapacity(char* data, std::int32_t capacity) noexcept {
    std::memcpy(data - sizeof capacity, &capacity, sizeof capacity);
  }
  static void Terminate(char* data, std::size_t n) noexcept {
    data[n] = 0;
    data[n + 1] = 0;
  }

  // A buffer for a text of length n: a pool block for n <= 222 (capacity 252), else a heap
  // block by the capacity rule. Its first byte is zero.
  static char* NewBuffer(std::size_t n) {
    if (n <= kMaxPoolLength) {
      char* data = reinterpret_cast<char*>(ryStringPool.Pop()->bytes) + sizeof(std::int32_t);
      SetCapacity(data, kPoolCapacity);
      data[0] = 0;
      return data;
    }
    return NewHeapBuffer(n);
  }
  static char* NewHeapBuffer(std::size_t n);

  // Gives a buffer back to where it came from: blocks of up to 256 bytes to the pool, others to
  // the heap.
  static void FreeBuffer(char* data) noexcept {
    if (CapacityOf(data) + static_cast<std::int32_t>(sizeof(std::int32_t)) <=
        static_cast<std::int32_t>(sizeof(ryStringBlock))) {
      ryStringPool.Push(reinterpret_cast<ryStringBlock*>(data - sizeof(std::int32_t)));
    } else {
      FreeHeapBuffer(data);
    }
  }
  // Out of line: the rare path, and one where the compiler cannot mistake a pool block for
  // the block being freed.
  static void FreeHeapBuffer(char* data) noexcept;

  // Drops the buffer, as the destructor does. Once the string pool has been cleared (at exit)
  // the buffer is left alone: a pool block's chunk is already gone, and even reading its
  // capacity word would touch freed memory. Strings destroyed that late leak their buffer.
  void Release() noexcept {
    if (data_ != nullptr) {
      if (ryStringPool.IsAlive()) FreeBuffer(data_);
      data_ = nullptr;
    }
  }

  // Moves the text into a new buffer for a text of length n, keeping its first keep bytes, and
  // returns the old buffer. The caller releases it (with FreeBuffer) once it has copied what it
  // needs, so a text that lies in the old buffer can still be read.
  char* Grow(std::size_t n, std::size_t keep);

  char* data_;
};

static_assert(sizeof(ryString) == sizeof(char*), "a ryString is one pointer");

inline ryString& ryString::operator=(const char* text) {
  if (text == nullptr || text[0] == 0) {
    Release();
    return *this;
  }
  const std::size_t n = std::strlen(text);
  char* old = nullptr;
  if (data_ == nullptr) {
    data_ = NewBuffer(n);
  } else if (n + 1 >= static_cast<std::size_t>(CapacityOf(data_))) {
    old = Grow(n, 0);
  }
  // memmove, and the terminators after the copy: the text may be a tail of this very string.
  std::memmove(data_, text, n);
  Terminate(data_, n);
  if (old != nullptr) FreeBuffer(old);
  return *this;
}

inline ryString& ryString::operator+=(const char* text) {
  if (text == nullptr) return *this;
  const std::size_t m = data_ != nullptr ? std::strlen(data_) : 0;
  const std::size_t added = std::strlen(text);
  const std::size_t n = m + added;
  char* old = nullptr;
  if (data_ == nullptr) {
    data_ = NewBuffer(n);
  } else if (n + 1 >= static_cast<std::size_t>(CapacityOf(data_))) {
    old = Grow(n, m);
  }
  // The text may be this string itself: it is read from the old buffer, still held, and
  // memmove copes with a text that overlaps the place it goes to.
  std::memmove(data_ + m, text, added);
  Terminate(data_, n);
  if (old != nullptr) FreeBuffer(old);
  return *this;
}

// Texts as tree keys: byte order of the text, a null string ordering as the empty text.
template <>
struct ryKeyOrder<ryString> {
  static int Compare(const ryString& a, const ryString& b) {
    return std::strcmp(a.IsNull() ? "" : a.c_str(), b.IsNull() ? "" : b.c_str());
  }
  static void Assign(ryString& to, const ryString& from) { to = from; }
};
