// shmbench: measures the framework's shared-memory channel. The main thread creates a channel
// under a name unique to the process and reads from it; a writer job on a pooled thread opens
// the channel by that name and writes one-byte messages as fast as the channel takes them. Once
// a second (after a read returns) the main thread prints the messages read and written so far,
// the read passes and the bytes read since the previous line. No configuration; it runs until
// it is killed. It takes no arguments but --help and --version (apps/common/command_line.h).
//
// When the channel cannot be made (a full /dev/shm, no descriptor to spare) it says once, on
// standard error, which step failed and why, starts no writer, and goes on printing zero rate
// lines at the usual pace: with no channel there is nothing to read, so it waits for the next
// line instead of calling Read (which would return 0 at once and spin).
//
// A rate line that cannot be written (a full disk, a closed standard output) ends it with status
// 1 and a message on standard error, as ipc does: the reader closes the channel, the writer job
// sees it go and returns, and exit removes the names and shuts the pool down.
//
// Every framework global, the thread pool among them, is built before main in the order of
// core/startup_order.h; the harness's own three come first.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "apps/common/command_line.h"
#include "apps/common/standard_output.h"
#include "apps/shmbench/time_period.h"
#include "core/startup_order.h"
#include "core/string.h"
#include "ipc/endpoint.h"
#include "pal/error_text.h"
#include "pal/handle.h"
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

constexpr const char* kSynopsis = "usage: shmbench [--help | --version]";
constexpr const char* kHelp =
    "\n"
    "Measures the framework's shared-memory channel: the main thread creates a channel and\n"
    "reads from it, a pooled writer job writes one-byte messages into it as fast as it takes\n"
    "them. Once a second it prints\n"
    "\n"
    "  Server:READ\tClientWRITTEN\tRate: CALLS\tAmount: BYTES\n"
    "\n"
    "READ and WRITTEN count messages since start (32-bit: they turn negative after 2^31),\n"
    "CALLS and BYTES the read calls and bytes of the last interval. It runs until stopped\n"
    "(Ctrl-C, SIGTERM, SIGPIPE) and leaves nothing behind in /dev/shm. When the channel cannot\n"
    "be made it says why on standard error and prints zero rates.\n"
    "\n"
    "Exit status: 0 for --help and --version, 2 for a usage error, 1 when its output cannot be\n"
    "written (a full disk, a closed standard output); otherwise it ends only by a signal.\n";

// The step of the channel's creation that failed, from what the server holds (it stops at the
// first failure, in this order); null when the channel was made.
const char* FailedStep(const ryIPC::Server& server) {
  if (server.GetName().IsNull()) return "formatting its name";
  if (server.FilledEvent() == nullptr) return "creating the filled event";
  if (server.AvailEvent() == nullptr) return "creating the avail event";
  if (server.SectionHandle() == nullptr) return "creating the section";
  if (server.View() == nullptr) return "mapping the view";
  return nullptr;
}

}  // namespace

// The channel's base name, published by the main thread before the writer is started (the
// pool's hand-over of the job orders the two) and read by the writer.
RY_STARTUP(RY_STEP_CHANNEL_NAME) ryString channelName;

// Messages read (main thread) and written (writer). Each has one writing thread; the main
// thread reads both to print them. Relaxed throughout: the values are only printed and order
// nothing else, and a printed client count may lag by one.
RY_STARTUP(RY_STEP_SERVER_COUNT) std::atomic<std::int32_t> serverCount{0};
RY_STARTUP(RY_STEP_CLIENT_COUNT) std::atomic<std::int32_t> clientCount{0};

// Set by the main thread when it stops reading (its output cannot be written), before it closes
// the channel; the writer then returns at its next turn. Constant-initialised, so it needs no
// place in the start-up order. Release/acquire: nothing else is handed over, but the writer must
// not take the closed channel's "reader gone" for a reason to back off and write again.
std::atomic<bool> writerStop{false};

// The writer job: opens the channel by the published name and writes one-byte messages until
// the main thread stops it, waiting for the reader to hand a block back whenever the channel is
// full.
void ChannelWriter() {
  ryIPC::Client client(channelName.c_str());
  // The first byte goes with every message; what it holds means nothing.
  unsigned char buffer[kWriteBufferBytes] = {};
  while (!writerStop.load(std::memory_order_acquire)) {
    if (client.Write(buffer, 1) != 0) {
      clientCount.fetch_add(1, std::memory_order_relaxed);
    } else if (!client.WaitForSpace(pal::INFINITE) &&
               !writerStop.load(std::memory_order_acquire)) {
      // No avail event (the open failed before it): nothing will ever wake us. (A wait that
      // ends because the reader closed the channel is the stop above.)
      rySleep(kNoEventBackOffMs);
    }
  }
}

int main(int argc, char** argv, char** /*envp*/) {
  // Before anything is opened: no channel file may become standard output.
  ryapp::ReserveStandardDescriptors();
  if (const int status = ryapp::NoArguments(argc, argv, "shmbench", kSynopsis, kHelp); status >= 0)
    return status;
  // One rate line per second, flushed as soon as it is written, also when stdout is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

  // Optional only so that a main that stops reading can close the channel before it exits.
  std::optional<ryIPC::Server> channel;
  ryIPC::Server& server = channel.emplace();
  // Read at once: the step that failed left its code as the thread's last error.
  const pal::DWORD createError = pal::GetLastError();
  channelName = server.GetName().c_str();
  const char* failedStep = FailedStep(server);
  if (failedStep != nullptr) {
    std::fprintf(stderr, "shmbench: cannot create the channel%s%s: %s failed: %s\n",
                 server.GetName().IsNull() ? "" : " ",
                 server.GetName().IsNull() ? "" : server.GetName().c_str(), failedStep,
                 pal::ErrorText(createError).c_str());
  }

  ryThreadPool* pool = failedStep == nullptr ? ryThreadPool::Instance() : nullptr;
  if (pool != nullptr) {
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
    if (failedStep == nullptr) {
      const std::uint32_t n = server.Read(buffer, kReadBytes, pal::INFINITE);
      if (n > 0) {
        bytes += n;
        serverCount.fetch_add(1, std::memory_order_relaxed);
      }
      // The pass is counted before the time check, so that a line's rate includes the pass
      // whose bytes it reports: every line then shows Amount equal to Rate, the first one too.
      ++passes;
    } else {
      // No channel, nothing to read: wait for the next line (no read call, so Rate is 0).
      const pal::DWORD waited = pal::timeGetTime() - last;
      if (waited <= kLineIntervalMs) rySleep(kLineIntervalMs + 1 - waited);
    }
    if (pal::timeGetTime() - last > kLineIntervalMs) {
      last = pal::timeGetTime();
      const ryString line = ryString::Format(
          "Server:%01d\tClient%01d\tRate: %01u\tAmount: %01u\n",
          serverCount.load(std::memory_order_relaxed), clientCount.load(std::memory_order_relaxed),
          static_cast<unsigned>(static_cast<std::uint32_t>(passes) - passesAtLine),
          static_cast<unsigned>(static_cast<std::uint32_t>(bytes)));
      // The text is printed as data, never used as a format.
      if (!line.IsNull()) std::printf("%s", line.c_str());
      if (!ryapp::CheckOutput("shmbench")) {
        // Nobody gets the lines: stop the writer, close the channel (the writer's wait for
        // space sees the reader go within 100 ms) and exit, which removes the names and waits
        // for the writer job to return.
        writerStop.store(true, std::memory_order_release);
        channel.reset();
        std::exit(ryapp::kOutputStatus);
      }
      bytes = 0;
      passesAtLine = static_cast<std::uint32_t>(passes);
    }
  }
}
