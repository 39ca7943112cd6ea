// ipc: the prototype channel program. The main thread creates a channel under a name unique to
// the process and reads from it; a second thread opens the same channel by name and writes
// 3000-byte messages into it as fast as it takes them. Once a second (after a read returns) the
// main thread prints the totals of messages read and written, the read calls and the bytes read
// since the previous line. No configuration; it runs until it is killed. It takes no arguments
// but --help and --version (apps/common/command_line.h).
//
// When the channel cannot be created it prints its "server_create: failed: N" line once and goes
// on printing zero rate lines at the usual pace: with no channel there is nothing to read, so the
// main thread waits for the next line instead of calling read (which would return 0 at once and
// spin).
//
// Plain functions over the channel layout of ipc/channel.h and the platform layer; no framework.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apps/common/command_line.h"
#include "ipc/channel.h"
#include "pal/thread.h"
#include "pal/time.h"

namespace {

constexpr std::size_t kNameBufferBytes = 1024;
constexpr std::uint32_t kMessageBytes = 3000;
constexpr std::uint32_t kReadBufferBytes = 10000;
constexpr std::uint32_t kWriteBufferBytes = 12000;
constexpr pal::DWORD kLineIntervalMs = 1000;
// A writer without a usable channel retries its open with a back-off that grows to this.
constexpr pal::DWORD kMaxRetryMs = 1000;

constexpr const char* kSynopsis = "usage: ipc [--help | --version]";
constexpr const char* kHelp =
    "\n"
    "The channel with plain functions and no framework: the main thread creates a channel and\n"
    "reads from it, a second thread writes 3000-byte messages into it as fast as it takes them.\n"
    "Once a second it prints\n"
    "\n"
    "  Server:READ\tClientWRITTEN\tRate: CALLS\tAmount: BYTES\n"
    "\n"
    "READ and WRITTEN count messages since start (32-bit: they turn negative after 2^31),\n"
    "CALLS the read calls of the last interval and BYTES their bytes, modulo 2^32. It runs\n"
    "until stopped (Ctrl-C, SIGTERM, SIGPIPE) and leaves nothing behind in /dev/shm. When the\n"
    "channel cannot be created it prints \"server_create: failed: N\" with the step that failed\n"
    "(55 filled event, 57 avail event, 66 section, 74 view) and then zero rates.\n"
    "\n"
    "Exit status: 0 for --help and --version, 2 for a usage error, 0 when the writer thread\n"
    "cannot be started, 1 when its output cannot be written (a full disk, a closed standard\n"
    "output); otherwise it ends only by a signal.\n";

// One side of the channel: the name buffer and what the channel layout's endpoint holds
// (section, filled event, avail event, view), in that order.
struct Record {
  char* name;  // a 1024-byte heap buffer, or null
  ryChannel::Endpoint channel;
};

// Raised once per channel created; the value after the increment goes into the name, so the
// first channel carries 0002. Constant-initialised, so no thread can see it unset.
std::atomic<std::uint32_t> channelCounter{1};

// The main thread's name buffer. Written before the writer thread is created and only read
// after; thread creation orders the two.
const char* publishedName = nullptr;

// Messages read with a non-zero result, and messages written, since start. Each has one writing
// thread; the main thread reads both to print them. Relaxed is enough: the values are only
// printed and order nothing else, and a printed value may lag by one.
std::atomic<std::int32_t> serverCount{0};
std::atomic<std::int32_t> clientCount{0};

void PrintFailure(int code) { std::printf("server_create: failed: %01d\n", code); }

// Allocates one 1024-byte buffer and formats base + suffix into it; null when out of memory.
char* NewObjectName(const char* base, const char* suffix) {
  char* buffer = static_cast<char*>(std::malloc(kNameBufferBytes));
  if (buffer != nullptr) ryChannel::FormatObjectName(buffer, kNameBufferBytes, base, suffix);
  return buffer;
}

// Creates the channel as the reading side and fills the record. Prints a failure line with the
// step's code when a step fails; what was made before it stays in the record.
void server_create(Record* record) {
  record->name = static_cast<char*>(std::malloc(kNameBufferBytes));
  if (record->name == nullptr) return;
  // Relaxed: the counter only has to give each channel of the process its own value.
  const std::uint32_t counter = channelCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  ryChannel::FormatBaseName(record->name, kNameBufferBytes, pal::GetCurrentProcessId(),
                            pal::GetCurrentThreadId(), counter);

  char* availName = NewObjectName(record->name, ryChannel::kAvailSuffix);
  if (availName == nullptr) {
    PrintFailure(42);
    return;
  }
  char* filledName = NewObjectName(record->name, ryChannel::kFilledSuffix);
  if (filledName == nullptr) {
    std::free(availName);
    PrintFailure(46);
    return;
  }
  char* sectionName = NewObjectName(record->name, ryChannel::kSectionSuffix);
  if (sectionName == nullptr) {
    std::free(filledName);
    std::free(availName);
    PrintFailure(50);
    return;
  }

  const ryChannel::Step step =
      ryChannel::Create(record->channel, {filledName, availName, sectionName});
  std::free(sectionName);
  std::free(filledName);
  std::free(availName);
  switch (step) {
    case ryChannel::Step::Done: break;
    case ryChannel::Step::FilledEvent: PrintFailure(55); break;
    case ryChannel::Step::AvailEvent: PrintFailure(57); break;
    // A section of that name whose reader lives is one the program cannot make.
    case ryChannel::Step::Section:
    case ryChannel::Step::Role: PrintFailure(66); break;
    case ryChannel::Step::View: PrintFailure(74); break;
  }
}

// Reads one message (at most 10000 bytes), waiting without limit while the channel is empty.
std::uint32_t server_read(Record* record, void* buffer) {
  return ryChannel::Read(record->channel, buffer, kReadBufferBytes, pal::INFINITE);
}

// Releases what the record holds, each part only if set: the name, then the filled event, the
// avail event, the view and the section.
void server_close(Record* record) {
  if (char* name = record->name) {
    record->name = nullptr;
    std::free(name);
  }
  ryChannel::Close(record->channel);
}

// Opens the published channel as the writing side. Reports nothing on failure: the record then
// has no view and its writes return 0.
Record* client_open(Record* record) {
  record->channel = ryChannel::Endpoint{};
  record->name = static_cast<char*>(std::malloc(kNameBufferBytes));
  if (record->name == nullptr) return record;
  // A bounded copy: a name that does not fit leaves the buffer empty, and nothing is opened.
  if (publishedName == nullptr ||
      std::snprintf(record->name, kNameBufferBytes, "%s", publishedName) >=
          static_cast<int>(kNameBufferBytes)) {
    record->name[0] = '\0';
  }
  if (record->name[0] == '\0') return record;

  char* availName = NewObjectName(record->name, ryChannel::kAvailSuffix);
  char* filledName = NewObjectName(record->name, ryChannel::kFilledSuffix);
  char* sectionName = NewObjectName(record->name, ryChannel::kSectionSuffix);
  if (availName != nullptr && filledName != nullptr && sectionName != nullptr) {
    ryChannel::Open(record->channel, {filledName, availName, sectionName});
  }
  std::free(sectionName);
  std::free(filledName);
  std::free(availName);
  return record;
}

// The writer's record is given back like the reader's: name buffer, events, view, section.
void client_close(Record* record) { server_close(record); }

// Writes one message of exactly 3000 bytes: 3000, or 0 when there is no view or no free block.
std::uint32_t client_write(Record* record, const void* data) {
  return ryChannel::Write(record->channel, data, kMessageBytes);
}

pal::DWORD client_thread(pal::LPVOID) {
  // Message content carries no meaning; zero it so that nothing uninitialised is copied.
  unsigned char buffer[kWriteBufferBytes] = {};
  Record record{};
  client_open(&record);
  pal::HANDLE avail = record.channel.avail;
  pal::DWORD retryMs = 10;
  for (;;) {
    if (client_write(&record, buffer) != 0) {
      // Relaxed: a count that is only printed (see its declaration).
      clientCount.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (record.channel.view != nullptr &&
        pal::WaitForSingleObject(avail, pal::INFINITE) == pal::WAIT_OBJECT_0) {
      continue;  // the reader gave a block back: write again
    }
    // No usable channel (the open stopped early) or the wait failed at once: rather than spin
    // on a missing event, sleep and open again, backing off up to a second between tries.
    pal::Sleep(retryMs);
    retryMs = retryMs * 2 > kMaxRetryMs ? kMaxRetryMs : retryMs * 2;
    client_close(&record);
    client_open(&record);
    avail = record.channel.avail;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: no channel file may become standard output.
  ryapp::ReserveStandardDescriptors();
  if (const int status = ryapp::NoArguments(argc, argv, "ipc", kSynopsis, kHelp); status >= 0)
    return status;
  // One line a second: flush each as it is printed, also when stdout is a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

  Record server{};
  server_create(&server);
  const bool haveChannel = server.channel.view != nullptr;
  publishedName = server.name;

  pal::HANDLE writer = pal::CreateThread(nullptr, 0, client_thread, nullptr, 0, nullptr);
  if (writer == nullptr) {
    server_close(&server);
    return 0;
  }

  unsigned char buffer[kReadBufferBytes];
  pal::DWORD start = pal::GetTickCount();
  std::uint64_t passes = 0;
  std::uint64_t passesAtLine = 0;
  std::uint64_t bytes = 0;
  for (;;) {
    if (haveChannel) {
      const std::uint32_t n = server_read(&server, buffer);
      if (n > 0) {
        bytes += n;
        // Relaxed: a count that is only printed (see its declaration).
        serverCount.fetch_add(1, std::memory_order_relaxed);
      }
      // This pass is a read call of the current interval: count it before the line so that
      // Rate and Amount cover the same reads (Amount = 3000 x Rate on every line, the first
      // included).
      ++passes;
    } else {
      // No channel, nothing to read: wait for the next line (no read call, so Rate is 0).
      const pal::DWORD waited = pal::GetTickCount() - start;
      if (waited <= kLineIntervalMs) pal::Sleep(kLineIntervalMs + 1 - waited);
    }
    const pal::DWORD now = pal::GetTickCount();
    if (static_cast<pal::DWORD>(now - start) > kLineIntervalMs) {
      start = now;
      std::printf("Server:%01d\tClient%01d\tRate: %01u\tAmount: %01u\n",
                  static_cast<int>(serverCount.load(std::memory_order_relaxed)),
                  static_cast<int>(clientCount.load(std::memory_order_relaxed)),
                  static_cast<unsigned>(static_cast<std::uint32_t>(passes - passesAtLine)),
                  static_cast<unsigned>(static_cast<std::uint32_t>(bytes)));
      passesAtLine = passes;
      bytes = 0;
      // Lines nobody can get (a full disk, a closed descriptor): say so and stop, instead of
      // running on as if they were printed. exit() removes the channel's names.
      if (!ryapp::CheckOutput("ipc")) std::exit(ryapp::kOutputStatus);
    }
  }
}
