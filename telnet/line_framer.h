// Cutting a stream of received bytes into lines.
//
// Ownership: a LineFramer owns its pending text (a heap buffer) and nothing else. It is fed the
// pieces of one byte stream, in order, by one thread at a time; it has no lock because a socket
// delivers the receives of one connection one after the other.
//
// The framer holds no socket, so the line client's receive handler, its tests and its fuzzer all
// run the very same code.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

namespace ryTelnet {

class LineFramer {
 public:
  // The longest unfinished line that the framer keeps: 64 KiB of bytes before a line feed. No
  // line of the text protocols spoken over this client comes anywhere near it (a security
  // service reply is a few dozen bytes). A peer that sends more without a line feed is broken or
  // hostile, and keeping what it sends without a bound would let it take the process's memory;
  // past the bound the framer stops, lets its text go and delivers nothing more.
  static constexpr std::size_t kMaxLine = 64 * 1024;

  enum class Result {
    kOk,        // the piece was taken; zero or more lines were delivered
    kOverflow,  // this piece took an unfinished line past kMaxLine: the stream must be dropped
    kStopped,   // the framer stopped on an earlier piece; this one was ignored
  };

  LineFramer() = default;
  LineFramer(const LineFramer&) = delete;
  LineFramer& operator=(const LineFramer&) = delete;

  // Takes one received piece: `length` bytes from `data` (a null pointer or a length of 0 or
  // less adds nothing). Lines are text, so a zero byte ends the text of its line: the bytes
  // after it up to the line feed are dropped, and the line feed still ends the line. That holds
  // wherever the zero falls, so the lines never depend on how the stream was cut into pieces.
  // Calls onLine(const char* line) once for every line that the piece completes, in
  // order: the bytes before the line feed, zero-terminated, never null, maybe empty, valid for
  // the call only. A carriage return before the line feed stays the line's last character.
  //
  // A line longer than kMaxLine (counted without its line feed) is never delivered: at the piece
  // that passes the bound, the lines completed before that point in the same piece have been
  // delivered, the rest is dropped, the pending text is released and the result is kOverflow.
  // From then on every piece is ignored (kStopped) until Reset.
  template <class OnLine>
  Result Feed(const char* data, int length, OnLine&& onLine);

  // Forgets the pending text and a stop: ready for a new stream.
  void Reset() noexcept {
    Release();
    stopped_ = false;
    cut_ = false;
  }

  bool Stopped() const noexcept { return stopped_; }
  // The unfinished line kept so far, zero-terminated; null before the first byte and after a
  // stop.
  const char* Pending() const noexcept { return pending_.get(); }
  std::size_t PendingLength() const noexcept { return length_; }
  // Bytes held for the pending text (its terminator included): never more than kMaxLine + 1.
  std::size_t Capacity() const noexcept { return capacity_; }

 private:
  // The first buffer; it doubles from here, so a line that arrives a byte at a time still costs
  // only a handful of copies, and stops at the bound.
  static constexpr std::size_t kFirstCapacity = 256;

  // Appends n bytes (none of them zero) to the pending text; the bound has been checked.
  void Append(const char* bytes, std::size_t n);
  void Release() noexcept {
    pending_.reset();
    capacity_ = 0;
    length_ = 0;
  }

  // The pending text is our own buffer rather than a ryString: a ryString grows to the exact
  // size of each append, and a peer that sends a long line in small pieces would make every
  // piece copy the whole line again.
  std::unique_ptr<char[]> pending_;
  std::size_t capacity_ = 0;
  std::size_t length_ = 0;
  bool stopped_ = false;
  bool cut_ = false;  // a zero byte ended the pending line's text: the rest of it is dropped
};

template <class OnLine>
LineFramer::Result LineFramer::Feed(const char* data, int length, OnLine&& onLine) {
  if (stopped_) return Result::kStopped;
  if (data == nullptr || length <= 0) return Result::kOk;
  const char* const end = data + length;
  const char* at = data;
  for (;;) {
    const auto left = static_cast<std::size_t>(end - at);
    const char* feed = static_cast<const char*>(std::memchr(at, '\n', left));
    std::size_t take = feed != nullptr ? static_cast<std::size_t>(feed - at) : left;
    if (cut_) {
      take = 0;
    } else if (const void* zero = std::memchr(at, 0, take)) {
      take = static_cast<std::size_t>(static_cast<const char*>(zero) - at);
      cut_ = true;
    }
    // Checked before anything is kept, so the pending text never holds more than the bound.
    if (take > kMaxLine - length_) {
      Release();
      stopped_ = true;
      return Result::kOverflow;
    }
    Append(at, take);
    if (feed == nullptr) return Result::kOk;
    cut_ = false;
    // The line is delivered from the pending text itself: Append always leaves a buffer, so
    // the line is never null, and the handler cannot reach the framer meanwhile.
    onLine(static_cast<const char*>(pending_.get()));
    // Emptied in place, keeping its storage for the next line.
    pending_[0] = 0;
    length_ = 0;
    at = feed + 1;
  }
}

}  // namespace ryTelnet
