// A second process for the endpoint tests: a fresh process is the only place where a channel
// counter is known to be unused, and the only honest peer for a cross-process write.
//
//   endpoint_peer names           creates two servers one after the other on the main thread and
//                                 prints "<pid> <tid>" and then each server's name on its own line
//   endpoint_peer race THREADS    starts THREADS threads that each create one server at the same
//                                 moment (the first Creates of the process) and prints the names
//   endpoint_peer write BASE N    opens a client on BASE and writes messages 0..N-1 (see
//                                 endpoint_message.h), waiting for space when the channel is full
//   endpoint_peer hold            creates a server, prints its name and then holds it, reading
//                                 nothing, until the process is ended by a signal
//
// Exit status: 0 done; 2 bad arguments; 3 the client could not open the channel; 4 the reader
// stopped taking messages.
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/endpoint.h"
#include "ipc/tests/endpoint_message.h"
#include "pal/thread.h"

namespace {

int Names() {
  ryIPC::Server first;
  ryIPC::Server second;
  std::printf("%u %u\n%s\n%s\n", static_cast<unsigned>(pal::GetCurrentProcessId()),
              static_cast<unsigned>(pal::GetCurrentThreadId()), first.GetName().c_str(),
              second.GetName().c_str());
  return 0;
}

int Race(int threads) {
  std::vector<std::string> names(static_cast<std::size_t>(threads));
  std::barrier start(threads);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      start.arrive_and_wait();
      ryIPC::Server server;
      const ryString name = server.GetName();
      names[static_cast<std::size_t>(i)] = name.c_str() != nullptr ? name.c_str() : "";
    });
  }
  for (auto& w : workers) w.join();
  for (const auto& n : names) std::printf("%s\n", n.c_str());
  return 0;
}

int Write(const char* base, unsigned long count) {
  auto* client = new ryIPC::Client(base);
  int status = client->View() != nullptr ? 0 : 3;
  endpoint_test::Message message;
  for (unsigned long seq = 0; status == 0 && seq < count;) {
    const std::uint32_t n = message.Fill(static_cast<std::uint32_t>(seq));
    if (client->Write(message.bytes, n) == n) {
      ++seq;
    } else if (!client->WaitForSpace(endpoint_test::kPatienceMs)) {
      status = 4;  // nobody has taken a message for a long time
    }
  }
  client->Release();  // reference counted: the last release closes it
  return status;
}

[[noreturn]] void Hold() {
  ryIPC::Server server;
  std::printf("%s\n", server.GetName().c_str());
  for (;;) pal::Sleep(1000);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 2 && std::strcmp(argv[1], "names") == 0) return Names();
  if (argc == 3 && std::strcmp(argv[1], "race") == 0) {
    const int threads = std::atoi(argv[2]);
    return threads > 0 ? Race(threads) : 2;
  }
  if (argc == 2 && std::strcmp(argv[1], "hold") == 0) Hold();
  if (argc == 4 && std::strcmp(argv[1], "write") == 0) {
    char* end = nullptr;
    const unsigned long count = std::strtoul(argv[3], &end, 10);
    return *end == '\0' ? Write(argv[2], count) : 2;
  }
  std::fprintf(stderr, "usage: %s names | race THREADS | write BASE COUNT | hold\n", argv[0]);
  return 2;
}
