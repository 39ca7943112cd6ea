// shmbench: measures the framework's shared-memory channel. The main thread creates a channel
// under a name unique to the process and reads from it; a writer job on a pooled thread opens
// the channel by that name and writes one-byte messages as fast as the channel takes them. Once
// a second (after a read returns) the main thread prints the messages read and written so far,
// the read passes and the bytes read since the previous line. No arguments, no configuration;
// it runs until it is killed.
//
// Every framework global, the thread pool among them, is built before main in the order of
// core/startup_order.h; the harness's own three come first.
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "apps/shmbench/time_period.h"
#include "core/startup_order.h"
#include "core/string.h"
#include "ipc/endpoint.h"
#include "pal/time.h"
#include "pal/types.h"
#include "threadpool/delegate.h"
#include "threadpool/sleep.h"
#include "threadpool/thread_pool.h"

namespace {

constexpr std::uint32_t kReadBufferBytes = 2000;
constexpr std::uint32_t kReadBytes = 1400;
constexpr std::uint32_t kWriteBufferBytes = 12000;
constexpr pal::DWORD kLineIntervalMs = 1000;
// A writer whose channel has no avail event cannot wait for space; it pauses this long instead
// of spinning.
constexpr pal::DWORD kNoEventBackOffMs = 100;

}  // namespace

// The channel's base name, published by the main thread before the writer is started (the
// pool's hand-over of the job orders the two) and read by the writer.
RY_STARTUP(RY_STEP_CHANNEL_NAME) ryString channelName;

// Messages read (main thread) and written (writer). Each has one writing thread; the main
// thread reads both to print them. Relaxed throughout: the values are only printed and order
// nothing else, and a printed client count may lag by one.
RY_STARTUP(RY_STEP_SERVER_COUNT) std::atomic<std::int32_t> serverCount{0};
RY_STARTUP(RY_STEP_CLIENT_COUNT) std::atomic<std::int32_t> clientCount{0};

// The writer job: opens the channel by the published name and writes one-byte messages for
// ever, waiting for the reader to hand a block back whenever the channel is full.
void ChannelWriter() {
  ryIPC::Client client(channelName.c_str());
  // The first byte goes with every message; what it holds means nothing.
  unsigned char buffer[kWriteBufferBytes] = {};
  for (;;) {
    if (client.Write(buffer, 1) != 0) {
      clientCount.fetch_add(1, std::memory_order_relaxed);
    } else if (!client.WaitForSpace(pal::INFINITE)) {
      // No avail event (the open failed before it): nothing will ever wake us.
      rySleep(kNoEventBackOffMs);
    }
  }
}

int main(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  // One rate line per second, flushed as soon as it is written, also when stdout is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

  ryIPC::Server server;
  channelName = server.GetName().c_str();

  if (ryThreadPool* pool = ryThreadPool::Instance()) {
    // The harness never waits for the writer: the signal goes back at once.
    if (ryThreadPool::ThreadSignal* signal =
            pool->Run(ryDelegate::Function(&ChannelWriter), 0, nullptr, nullptr)) {
      signal->Release();
    }
  }

  ryTimePeriod period;
  unsigned char buffer[kReadBufferBytes];
  pal::DWORD last = pal::timeGetTime();
  std::uint64_t passes = 0;
  std::uint32_t passesAtLine = 0;
  std::uint64_t bytes = 0;
  for (;;) {
    const std::uint32_t n = server.Read(buffer, kReadBytes, pal::INFINITE);
    if (n > 0) {
      bytes += n;
      serverCount.fetch_add(1, std::memory_order_relaxed);
    }
    // The pass is counted before the time check, so that a line's rate includes the pass whose
    // bytes it reports: every line then shows Amount equal to Rate, the first one too.
    ++passes;
    if (pal::timeGetTime() - last > kLineIntervalMs) {
      last = pal::timeGetTime();
      const ryString line = ryString::Format(
          "Server:%01d\tClient%01d\tRate: %01u\tAmount: %01u\n",
          serverCount.load(std::memory_order_relaxed), clientCount.load(std::memory_order_relaxed),
          static_cast<unsigned>(static_cast<std::uint32_t>(passes) - passesAtLine),
          static_cast<unsigned>(static_cast<std::uint32_t>(bytes)));
      // The text is printed as data, never used as a format.
      if (!line.IsNull()) std::printf("%s", line.c_str());
      bytes = 0;
      passesAtLine = static_cast<std::uint32_t>(passes);
    }
  }
}
