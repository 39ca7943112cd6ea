// A watch on a reader's channel that tells an event loop when messages are pending: a thread of
// its own calls notify() once when it finds messages on the filled stack, and again only after
// the reader, having found the channel empty, calls Rearm. With notify posting to a completion
// port (PostToPort), the framework's port delivers "messages pending" as a completion; with it
// writing an eventfd, select, epoll and asyncio can wait for the reader (ryipc's fileno()).
//
// The thread sleeps on the channel's filled event in turns of kTurnMs and looks at the filled
// stack after each, so an idle channel costs it a few short wake-ups a second. It shares the
// event with the reader's own waits, which also look at the stack again after each turn: a
// signal that one of them takes from the other delays a message by one turn at most, never
// loses it.
//
// Concurrency: notify runs on the watch's thread. Rearm may be called from any thread. The
// server must outlive the watch; destroying the watch stops its thread (within one turn).
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "ipc/endpoint.h"
#include "pal/iocp.h"

namespace ryIPC {

class PendingWatch {
 public:
  static constexpr pal::DWORD kTurnMs = 50;

  PendingWatch(const Server& server, std::function<void()> notify);
  ~PendingWatch();
  PendingWatch(const PendingWatch&) = delete;
  PendingWatch& operator=(const PendingWatch&) = delete;

  // The reader found nothing pending: notify again when a message comes. Then look at the
  // channel once more (read with time-out 0): one written between the empty read and this call
  // has been notified already and is not notified again.
  void Rearm() { armed_.store(false, std::memory_order_seq_cst); }

  // A notify that posts a packet (0 bytes, key, no overlapped) to a completion port.
  static std::function<void()> PostToPort(pal::HANDLE port, pal::ULONG_PTR key);

 private:
  void Run();

  const ryChannel::Section* view_;
  pal::HANDLE filled_;
  std::function<void()> notify_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ryIPC
