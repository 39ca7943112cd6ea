// The C++ side of the Python tests and of bench/python, on the ryIPC endpoints.
//
//   channel_peer write NAME COUNT     opens NAME and writes messages 0..COUNT-1 (message.h),
//                                     waiting for space when the channel is full
//   channel_peer write1 NAME COUNT [SIZE]
//                                     the same with COUNT messages of SIZE bytes (default 1)
//                                     whose content means nothing
//   channel_peer read COUNT           creates a channel, prints its name, reads COUNT messages
//                                     oldest first, each in its place
//                                     and checks each; prints "ok COUNT" when every one came once
//                                     and whole
//   channel_peer hold                 creates a channel, prints its name and holds it without
//                                     reading until a signal ends the process
//
// Exit status: 0 done; 1 a message was wrong, repeated or missing; 2 bad arguments; 3 the
// channel could not be opened or created; 4 the other side went away.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/endpoint.h"
#include "pal/error_text.h"
#include "pal/thread.h"
#include "python/tests/message.h"

namespace {

constexpr pal::DWORD kPatienceMs = 30000;

bool Number(const char* text, unsigned long& value) {
  char* end = nullptr;
  value = std::strtoul(text, &end, 10);
  return *text != '\0' && *end == '\0';
}

// size 0: numbered messages (message.h); otherwise messages of that many bytes.
int Write(const char* name, unsigned long count, std::uint32_t size) {
  auto* client = new ryIPC::Client(name);
  if (!client->IsOpen()) {
    std::fprintf(stderr, "channel_peer: cannot open %s: %s\n", name, pal::ErrorText(client->Error()).c_str());
    client->Release();
    return 3;
  }
  static unsigned char message[ryChannel::kDataBytes];
  int status = 0;
  for (unsigned long seq = 0; seq < count && status == 0;) {
    const std::uint32_t n = size != 0 ? size : python_test::MakeMessage(static_cast<std::uint32_t>(seq), message);
    if (client->WriteMessage(message, n)) {
      ++seq;
      continue;
    }
    switch (client->AwaitSpace(kPatienceMs)) {
      case ryChannel::SpaceWait::Space: break;
      case ryChannel::SpaceWait::ReaderGone: status = 4; break;
      default: status = 1; break;
    }
  }
  client->Release();
  return status;
}

int Read(unsigned long count) {
  ryIPC::Server server;
  if (server.View() == nullptr) {
    std::fprintf(stderr, "channel_peer: cannot create a channel: %s\n", pal::ErrorText(pal::GetLastError()).c_str());
    return 3;
  }
  std::printf("%s\n", server.GetName().c_str());
  std::vector<bool> seen(count, false);
  static unsigned char buffer[ryChannel::kDataBytes];
  for (unsigned long got = 0; got < count; ++got) {
    std::uint32_t n = 0;
    if (!server.ReadMessageInOrder(buffer, sizeof buffer, kPatienceMs, n)) {
      std::printf("missing: %lu of %lu came\n", got, count);
      return 1;
    }
    std::uint32_t seq = 0;
    // In order: message number `got` is the got-th written.
    if (!python_test::CheckMessage(buffer, n, seq) || seq != got || seen[seq]) {
      std::printf("bad message %lu: %u bytes, number %u\n", got, n, seq);
      return 1;
    }
    seen[seq] = true;
  }
  std::uint32_t n = 0;
  if (server.ReadMessage(buffer, sizeof buffer, 200, n)) {
    std::printf("more than %lu messages came\n", count);
    return 1;
  }
  std::printf("ok %lu\n", count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  unsigned long count = 0;
  unsigned long size = 1;
  if (argc == 4 && std::strcmp(argv[1], "write") == 0 && Number(argv[3], count)) {
    return Write(argv[2], count, 0);
  }
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "write1") == 0 && Number(argv[3], count) &&
      (argc == 4 || (Number(argv[4], size) && size >= 1 && size <= ryChannel::kDataBytes))) {
    return Write(argv[2], count, static_cast<std::uint32_t>(size));
  }
  if (argc == 3 && std::strcmp(argv[1], "read") == 0 && Number(argv[2], count)) return Read(count);
  if (argc == 2 && std::strcmp(argv[1], "hold") == 0) {
    ryIPC::Server server;
    std::printf("%s\n", server.GetName().c_str());
    for (;;) pal::Sleep(1000);
  }
  std::fprintf(stderr, "usage: channel_peer write NAME COUNT | write1 NAME COUNT [SIZE] | read COUNT | hold\n");
  return 2;
}
