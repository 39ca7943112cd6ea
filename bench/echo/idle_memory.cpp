// Memory per idle connection: a server process holds N connections that have each echoed one
// byte and then stay silent, and reports its resident memory before, with them, and a few
// seconds after they have closed. The servers: the framework's (ryecho's EchoListener) and,
// when Boost is installed, Boost.Asio's (one io_context, a session reading up to 16 KB), each in
// a process of its own, driven by this program's parent side over 127.0.0.1.
//
//   idle_memory [--connections N] [--settle S]     both servers, one table
//   idle_memory --serve framework|asio             one server; commands on standard input
//
// N defaults to 20000 and is lowered to what the descriptor limit allows (both sides need one
// per connection). The table gives KB per idle connection beyond the server's start, and the
// resident memory S seconds (default 3) after the clients closed, against the start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "apps/echo/echo_server.h"
#include "bench/echo/asio_echo.h"

namespace {

long ResidentKb() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int RaiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<int>(limit.rlim_cur > 1000000 ? 1000000 : limit.rlim_cur);
}

// The server side: prints its port, then answers each line "rss" on standard input with its
// resident KB, until "quit" or the end of input.
int Serve(const std::string& which) {
  RaiseDescriptorLimit();
  std::uint16_t port = 0;
  ryecho::EchoListener* listener = nullptr;
#if RY_HAVE_BOOST_ASIO
  echo_bench::AsioEcho asio(false);
#endif
  if (which == "framework") {
    listener = new ryecho::EchoListener(0);
    if (listener->handle == 0 || !listener->Listen()) return 1;
    port = ntohs(listener->localAddress.port);
  } else {
#if RY_HAVE_BOOST_ASIO
    std::string why;
    if (!asio.Start(1, 0, why)) return 1;
    port = asio.Port();
#else
    return 1;
#endif
  }
  std::printf("port %u\n", port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    std::printf("%ld\n", ResidentKb());
    std::fflush(stdout);
  }
  if (listener != nullptr) {
    listener->sckClose();
    listener->Release();
  }
  return 0;
}

struct Server {
  pid_t pid = -1;
  FILE* in = nullptr;   // its commands
  FILE* out = nullptr;  // its answers
  long Ask() {
    std::fputs("rss\n", in);
    std::fflush(in);
    long kb = -1;
    if (std::fscanf(out, "%ld", &kb) != 1) return -1;
    return kb;
  }
};

bool Start(const char* self, const char* which, Server& server, std::uint16_t& port) {
  int toChild[2];
  int fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
  server.pid = fork();
  if (server.pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    close(toChild[1]);
    close(fromChild[0]);
    execl(self, self, "--serve", which, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  server.in = fdopen(toChild[1], "w");
  server.out = fdopen(fromChild[0], "r");
  unsigned p = 0;
  if (std::fscanf(server.out, "port %u", &p) != 1) return false;
  port = static_cast<std::uint16_t>(p);
  return true;
}

// Opens n connections, each echoing one byte; the descriptors, or fewer when one failed.
std::vector<int> Connect(std::uint16_t port, int n) {
  std::vector<int> fds;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < n; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 || send(fd, "x", 1, 0) != 1) {
      if (fd >= 0) close(fd);
      break;
    }
    fds.push_back(fd);
  }
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, 10000) != 1 || recv(fd, &c, 1, 0) != 1) std::fprintf(stderr, "no echo on a connection\n");
  }
  return fds;
}

void Measure(const char* self, const char* which, int n, double settle) {
  Server server;
  std::uint16_t port = 0;
  if (!Start(self, which, server, port)) {
    std::printf("%-10s could not start\n", which);
    return;
  }
  const long start = server.Ask();
  std::vector<int> fds = Connect(port, n);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long loaded = server.Ask();
  for (int fd : fds) close(fd);
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  const long after = server.Ask();
  std::fputs("quit\n", server.in);
  std::fflush(server.in);
  int status = 0;
  waitpid(server.pid, &status, 0);
  const double perConnection = fds.empty() ? 0 : static_cast<double>(loaded - start) / static_cast<double>(fds.size());
  std::printf("%-10s %7zu %10ld %10ld %10ld %12.2f %10.2f\n", which, fds.size(), start, loaded, after,
              perConnection, start > 0 ? static_cast<double>(after) / static_cast<double>(start) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  int connections = 20000;
  double settle = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--serve" && i + 1 < argc) return Serve(argv[i + 1]);
    if (a == "--connections" && i + 1 < argc) connections = std::atoi(argv[++i]);
    else if (a == "--settle" && i + 1 < argc) settle = std::atof(argv[++i]);
    else {
      std::fprintf(stderr, "usage: idle_memory [--connections N] [--settle S]\n");
      return 2;
    }
  }
  const int limit = RaiseDescriptorLimit() - 64;
  if (connections > limit) connections = limit;
  std::printf("%-10s %7s %10s %10s %10s %12s %10s\n", "server", "conns", "start_kb", "idle_kb", "after_kb",
              "kb_per_conn", "after/start");
  Measure(argv[0], "framework", connections, settle);
#if RY_HAVE_BOOST_ASIO
  Measure(argv[0], "asio", connections, settle);
#else
  std::printf("%-10s (not built: Boost is not installed)\n", "asio");
#endif
  return 0;
}
