// The watch that tells an event loop when a reader's channel has messages; see pending_watch.h.
#include "ipc/pending_watch.h"

#include <utility>

#include "pal/event.h"
#include "pal/iocp.h"

namespace ryIPC {

PendingWatch::PendingWatch(const Server& server, std::function<void()> notify)
    : view_(static_cast<const ryChannel::Section*>(server.View())),
      filled_(server.FilledEvent()),
      notify_(std::move(notify)) {
  if (view_ != nullptr) thread_ = std::thread([this] { Run(); });
}

PendingWatch::~PendingWatch() {
  stop_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

std::function<void()> PendingWatch::PostToPort(pal::HANDLE port, pal::ULONG_PTR key) {
  return [port, key] { pal::PostQueuedCompletionStatus(port, 0, key, nullptr); };
}

void PendingWatch::Run() {
  // Only read here: the filled head is the reader's to change.
  std::atomic_ref<std::uint32_t> head(const_cast<std::uint32_t&>(view_->filled_head));
  while (!stop_.load(std::memory_order_acquire)) {
    // Sequentially consistent with Rearm: either this look follows the reader's Rearm and sees
    // what the reader missed, or the reader's look after its Rearm sees the message.
    if (head.load(std::memory_order_seq_cst) != 0 &&
        !armed_.exchange(true, std::memory_order_seq_cst)) {
      notify_();
    }
    pal::WaitForSingleObject(filled_, kTurnMs);
  }
}

}  // namespace ryIPC
