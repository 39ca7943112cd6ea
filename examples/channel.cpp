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
    for (int i = 0; i < 3; ++i) {
      char text[32];
      const int length = std::snprintf(text, sizeof text, "message %d", i);
      // Writes never block: 0 means all 127 blocks are in flight, so wait for one to come back.
      while (client.Write(text, static_cast<std::uint32_t>(length)) == 0) {
        if (!client.WaitForSpace(5000)) return;  // no reader took a block for 5 s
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
