// A writer in another process, for the channel's cross-process tests. Opens a channel by its base
// name and writes self-checking messages with sequence numbers 0, 1, 2, ...
//
//   channel_peer BASE COUNT burst    writes until COUNT messages or the channel is full, never
//                                    waits; prints how many it wrote
//   channel_peer BASE COUNT stream   writes COUNT messages, waiting for space when full
//
// Exit status: 0 done; 2 bad arguments; 3 the open failed (the step on stderr); 4 a wait for space
// failed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipc/channel.h"
#include "ipc/tests/test_message.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s BASE COUNT burst|stream\n", argv[0]);
    return 2;
  }
  char* end = nullptr;
  const unsigned long count = std::strtoul(argv[2], &end, 10);
  const bool burst = std::strcmp(argv[3], "burst") == 0;
  if (*end != '\0' || (!burst && std::strcmp(argv[3], "stream") != 0)) {
    std::fprintf(stderr, "%s: bad arguments\n", argv[0]);
    return 2;
  }
  ryChannel::ObjectNames names;
  if (!names.Build(argv[1])) {
    std::fprintf(stderr, "%s: bad channel name\n", argv[0]);
    return 2;
  }
  ryChannel::Endpoint channel;
  const ryChannel::Step step = ryChannel::Open(channel, names.Refs());
  if (step != ryChannel::Step::Done) {
    std::fprintf(stderr, "open failed at the %s\n", ryChannel::StepName(step));
    ryChannel::Close(channel);
    return 3;
  }
  static unsigned char message[ryChannel::kDataBytes];
  unsigned long written = 0;
  int status = 0;
  while (written < count) {
    const std::uint32_t n = channel_test::MakeMessage(static_cast<std::uint32_t>(written), message);
    if (ryChannel::Write(channel, message, n) == n) {
      ++written;
    } else if (burst) {
      break;
    } else if (!ryChannel::WaitForSpace(channel, pal::INFINITE)) {
      status = 4;
      break;
    }
  }
  std::printf("%lu\n", written);
  ryChannel::Close(channel);
  return status;
}
