// The framework's two ends of the shared-memory channel (ipc/channel.h): a Server creates a
// channel under a fresh name and reads from it; a Client opens a channel by name and writes into
// it. Both go through the channel layout's own operations and add nothing to the format.
//
// Ownership: each endpoint owns its name, its two event handles, its section handle and its view,
// from construction (which opens) to destruction (which closes). The channel's shared memory
// belongs to the kernel and lives while either side holds it. Each endpoint is used by one
// thread: the server by the reader, the client by the writer.
#pragma once

#include <cstdint>

#include "core/node.h"
#include "core/object.h"
#include "core/string.h"
#include "ipc/channel.h"
#include "net/address.h"
#include "pal/types.h"

namespace ryIPC {

// The reading side. A plain record: made and destroyed by its owner, never shared.
class Server {
 public:
  // Creates a channel named "IPC_<process>_<thread>_<counter>" (each field at least four
  // digits), where counter is the process's channel counter after its increment: 0002 for the
  // first channel of the process, 0003 for the next, whatever threads create them. When a step
  // of the creation fails the server stays unusable: Read returns 0.
  Server();
  // Closes the filled event, the avail event, the view and the section, in this order.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A copy of the channel's base name; null if it could not be formatted.
  ryString GetName() const { return name_; }

  // Takes the most recently written message (the channel is a stack) and copies up to capacity
  // bytes of it into buffer; the rest of it is dropped. While the channel is empty, waits up to
  // timeout milliseconds per wake-up. Returns the bytes copied: 0 on a time-out, on a failed
  // wait and when the channel could not be created.
  std::uint32_t Read(void* buffer, std::uint32_t capacity, pal::DWORD timeout) {
    return ryChannel::Read(channel_, buffer, capacity, timeout);
  }

  // As Read, but tells an empty message from none: true when a message was taken (the bytes
  // copied in `copied`, 0 for an empty message), false on a time-out, a failed wait or when the
  // channel could not be created.
  bool ReadMessage(void* buffer, std::uint32_t capacity, pal::DWORD timeout, std::uint32_t& copied) {
    return ryChannel::ReadMessage(channel_, buffer, capacity, timeout, copied);
  }

  // Hands every pending message, up to max, to take(data, length), in the order Read would take
  // them, without waiting, and wakes a waiting writer once for all their blocks; a message whose
  // take throws stays in the channel. See ryChannel::ReadPending. Returns the messages taken.
  template <class Take>
  std::uint32_t ReadPending(std::uint32_t max, Take take) {
    return ryChannel::ReadPending(channel_, max, take);
  }

  // As Read, ReadMessage and ReadPending, but oldest first: the messages in the order they were
  // written (see ryChannel::ReadMessageInOrder). Each kind of read may follow any other.
  std::uint32_t ReadInOrder(void* buffer, std::uint32_t capacity, pal::DWORD timeout) {
    return ryChannel::ReadInOrder(channel_, buffer, capacity, timeout);
  }
  bool ReadMessageInOrder(void* buffer, std::uint32_t capacity, pal::DWORD timeout,
                          std::uint32_t& copied) {
    return ryChannel::ReadMessageInOrder(channel_, buffer, capacity, timeout, copied);
  }
  // How long the in-order reads look at the channel before they sleep (see ryChannel::SetSpin).
  void SetSpin(std::uint32_t microseconds) { ryChannel::SetSpin(channel_, microseconds); }
  template <class Take>
  std::uint32_t ReadPendingInOrder(std::uint32_t max, Take take) {
    return ryChannel::ReadPendingInOrder(channel_, max, take);
  }

  // Takes n back off the read count: messages taken by ReadPending that were never used.
  void Unread(std::uint64_t n) { ryChannel::Unread(channel_, n); }

  // What became of the writer: Unknown until one opened, Present while its process runs, Gone
  // once it closed or died (one look at /proc, no lock). When it died, the block it may have
  // held goes back to the free stack. Call it on the reading thread.
  ryChannel::Peer WriterState() { return ryChannel::WriterState(channel_); }

  // What the server holds, for diagnostics and tests; null where creation stopped.
  pal::HANDLE SectionHandle() const noexcept { return channel_.section; }
  pal::HANDLE FilledEvent() const noexcept { return channel_.filled; }
  pal::HANDLE AvailEvent() const noexcept { return channel_.avail; }
  const void* View() const noexcept { return channel_.view; }

 private:
  void Create();

  ryString name_;
  ryChannel::Endpoint channel_;
};

// The writing side. Reference counted and able to be a tree member keyed by address; the node
// part is never used by the channel code.
class Client : public ryNode<ryAddress, ryObject> {
 public:
  // Opens the channel with base name `name`: opens its section (which must exist: this does not
  // wait for it), creates or opens its two events, maps the section and takes the writer's role
  // (refused with ERROR_BUSY while another live process, or another client of this one, writes;
  // after a writer that died it gives back the block that writer held). When a step fails, or
  // the name is null or empty, the client gives back at once whatever it had opened, so that
  // nothing of it is left in the system, and stays closed: IsOpen() is false, Error() says why,
  // Write returns 0 and WaitForSpace false at once.
  explicit Client(const char* name);
  // Closes the filled event, the avail event, the view and the section, in this order.
  ~Client() override;

  // True when the channel was opened; the client then stays open until it is destroyed.
  bool IsOpen() const noexcept { return channel_.view != nullptr; }
  // Why the open failed: the platform's error code of the failing step (pal::ErrorText turns it
  // into text): ERROR_FILE_NOT_FOUND (2) when no channel of that name exists, ERROR_INVALID_NAME
  // (123) for a null, empty or impossible name. ERROR_SUCCESS when open.
  pal::DWORD Error() const noexcept { return error_; }
  // The step that failed (ryChannel::Step::Done when open).
  ryChannel::Step FailedStep() const noexcept { return failedStep_; }

  // Stores min(length, 4096) bytes of data as one message and wakes the reader. Returns the
  // bytes stored; 0 when nothing was stored (no channel, or all 127 blocks filled or held) and
  // for an empty message. Never waits: see WaitForSpace.
  std::uint32_t Write(const void* data, std::uint32_t length) {
    return ryChannel::Write(channel_, data, length);
  }

  // As Write, but tells an empty message from a full channel: true when the message was stored.
  bool WriteMessage(const void* data, std::uint32_t length) {
    return ryChannel::WriteMessage(channel_, data, length);
  }

  // Waits up to timeout milliseconds (pal::INFINITE: without end) for the reader to hand a block
  // back. True when it did (a write may still find the channel full: write and see). False on a
  // time-out, when the client is not open, and when the reader has gone: a reader that closes
  // or dies is noticed within ryChannel::kReaderCheckMs (100 ms), also by an INFINITE wait.
  // AwaitSpace tells these apart.
  bool WaitForSpace(pal::DWORD timeout) const { return ryChannel::WaitForSpace(channel_, timeout); }

  // As WaitForSpace, saying what ended the wait: Space, TimedOut, ReaderGone (nobody else holds
  // the channel any more; writes still succeed until the 127 blocks are full, and nobody reads
  // them), or Failed (the client is not open).
  ryChannel::SpaceWait AwaitSpace(pal::DWORD timeout) const {
    return ryChannel::AwaitSpace(channel_, timeout);
  }

  // True while the reader holds the channel (one system call, no lock). False when not open.
  bool ReaderPresent() const { return ryChannel::ReaderPresent(channel_); }

  // The base name the client was made with; null for a null or empty name.
  const ryString& Name() const noexcept { return name_; }

  // What the client holds, for diagnostics and tests; null where opening stopped.
  pal::HANDLE SectionHandle() const noexcept { return channel_.section; }
  pal::HANDLE FilledEvent() const noexcept { return channel_.filled; }
  pal::HANDLE AvailEvent() const noexcept { return channel_.avail; }
  const void* View() const noexcept { return channel_.view; }

 private:
  ryString name_;
  ryChannel::Endpoint channel_;
  pal::DWORD error_ = pal::ERROR_SUCCESS;
  ryChannel::Step failedStep_ = ryChannel::Step::Done;
};

}  // namespace ryIPC
