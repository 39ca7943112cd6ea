// A channel from a writer to a reader: here two threads of one process; the writer may as well
// be another process of the same user that is handed the name.
#include <cstdint>
#include <cstdio>
#include <thread>

#include "ipc/endpoint.h"

int main() {
  // The reader creates the channel and its name ("IPC_1234_1234_0002").
  ryIPC::Server server;
  const ryString name = server.GetName();

  std::thread writer([&name] {
    ryIPC::Client client(name.c_str());
    if (!client.IsOpen()) {  // no such channel: fails at once and leaves nothing behind
      std::fprintf(stderr, "cannot open %s: error %lu\n", name.c_str(),
                   static_cast<unsigned long>(client.Error()));
      return;
    }
    for (int i = 0; i < 3; ++i) {
      char text[32];
      const int length = std::snprintf(text, sizeof text, "message %d", i);
      // Writes never block: 0 means all 127 blocks are in flight, so wait for one to come back.
      while (client.Write(text, static_cast<std::uint32_t>(length)) == 0) {
        // The wait also ends when the reader has closed the channel or died (within 100 ms).
        if (client.AwaitSpace(5000) != ryChannel::SpaceWait::Space) return;
      }
    }
  });

  // The channel is a stack: pending messages come newest first, so count them, not their order.
  char buffer[4096];
  for (int got = 0; got < 3;) {
    const std::uint32_t n = server.Read(buffer, sizeof buffer, 5000);
    if (n == 0) break;  // nothing for 5 s, or no channel
    std::printf("%.*s\n", static_cast<int>(n), buffer);
    ++got;
  }
  writer.join();
}
