// echo_bench: echo round trips over loopback, every server driven by the same load generator in
// one run, and one table with each server's ratio to each peer.
//
// Servers (each with N threads; N defaults to the processors the servers may run on, see
// below):
//   ry       the framework: ryecho's listener on the socket layer (N worker loops)
//   port     written directly on the platform's completion port, N threads on one port
//   port1k4  the same with the socket layer's limits: receives of 1401 bytes, sends of 1400
//   asio1    Boost.Asio, one io_context run by N threads        (when Boost is installed)
//   asioN    Boost.Asio, one io_context per thread              (when Boost is installed)
//   epoll    raw epoll, one epoll per thread
//
// Each cell of the matrix (depth x connections x message size) runs every server in turn, with a
// short warm-up that is not counted, for --seconds, and its rows are printed as soon as it is
// done. A row gives messages/s, the p50 and p99 round trip and the ratios to every other server
// of the same cell: rate ratios above 1 and p99 ratios below 1 mean this row's server did better.
//
//   echo_bench [--seconds S] [--warmup S] [--quick] [--threads N] [--client-threads T]
//              [--connections 1,100,1000] [--sizes 32,1400,16384] [--depth 1,8] [--repeat R]
//              [--servers name,name] [--load epoll|port] [--server-cpus L] [--load-cpus L]
//              [--shared-cpus]
// --quick runs 0.4 s per cell; --load port drives the servers from the completion port instead
// of plain epoll; --depth D keeps D messages in flight per connection (a pipelined stream
// rather than a closed loop of one; 1 is the closed loop); --repeat runs each cell R times in
// alternation and keeps the run with the median rate. Each connection takes two descriptors
// (both ends are in this process): the soft limit is raised to the hard one, and 5000
// connections need a hard limit above 10000.
//
// Processors: the servers and the load generator run on separate processors, so that a row
// measures its server rather than how the scheduler shares processors between a server and its
// load (a server thread that waits behind a load thread for its time slice holds up every
// connection it serves). By default the processors this process may run on are split in two
// halves, the larger for the servers: the load generator costs about as much per message as a
// server, and a row whose load is the bottleneck tells little of its server. --server-cpus and
// --load-cpus
// (lists such as 4-9,12) choose them, and --shared-cpus runs both on all of them, the servers with
// one thread per processor and the load with half as many.
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/echo/echo_server.h"
#include "bench/echo/load_generator.h"
#include "bench/echo/sockets.h"
#include "net/socket.h"

namespace echo_bench {
namespace {

struct Options {
  double seconds = 1.5;
  double warmup = 0.3;
  int threads = 0;        // 0: the framework's worker loop count
  int clientThreads = 0;  // 0: half of the processors, at least 2
  std::vector<int> connections{1, 100, 1000};
  std::vector<int> sizes{32, 1400, 16384};
  std::vector<int> depths{1, 8};
  int repeat = 1;
  std::vector<std::string> only;
  bool loadOnPort = false;
  std::vector<int> serverCpus;  // empty: see CpuSplit
  std::vector<int> loadCpus;
  bool sharedCpus = false;
};

std::vector<std::unique_ptr<EchoServer>> MakeServers() {
  std::vector<std::unique_ptr<EchoServer>> servers;
  servers.push_back(MakeFrameworkServer());
  servers.push_back(MakePortServer());
  servers.push_back(MakePortLayerLimitsServer());
#if RY_HAVE_BOOST_ASIO
  servers.push_back(MakeAsioSharedServer());
  servers.push_back(MakeAsioPerThreadServer());
#endif
  servers.push_back(MakeEpollServer());
  return servers;
}

std::vector<int> IntList(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p;) {
    out.push_back(std::atoi(p));
    p = std::strchr(p, ',');
    if (!p) break;
    ++p;
  }
  return out;
}

// "4-9,12" as {4,5,6,7,8,9,12}; empty when malformed.
std::vector<int> CpuList(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    const long first = std::strtol(p, &end, 10);
    long last = first;
    if (end == p || first < 0 || first >= CPU_SETSIZE) return {};
    if (*end == '-') {
      p = end + 1;
      last = std::strtol(p, &end, 10);
      if (end == p || last < first || last >= CPU_SETSIZE) return {};
    }
    for (long c = first; c <= last; ++c) out.push_back(static_cast<int>(c));
    if (*end == '\0') break;
    if (*end != ',') return {};
    p = end + 1;
  }
  return out;
}

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// Moves the calling thread onto `cpus`; the threads it starts afterwards inherit them.
bool RunOn(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

std::string Describe(const std::vector<int>& cpus) {
  std::string out;
  for (std::size_t i = 0; i < cpus.size();) {
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(cpus[i]);
    if (j > i) out += '-' + std::to_string(cpus[j]);
    i = j + 1;
  }
  return out;
}

std::vector<std::string> NameList(const char* text) {
  std::vector<std::string> out;
  std::string all(text);
  for (std::size_t at = 0; at <= all.size();) {
    const std::size_t comma = std::min(all.find(',', at), all.size());
    out.push_back(all.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: echo_bench [--seconds S] [--warmup S] [--quick] [--threads N] "
               "[--client-threads T]\n"
               "                  [--connections 1,100,1000] [--sizes 32,1400,16384] "
               "[--depth 1,8] [--repeat R] [--servers a,b]\n"
               "                  [--load epoll|port] [--server-cpus L] [--load-cpus L] "
               "[--shared-cpus]\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--seconds") o.seconds = std::atof(value());
    else if (a == "--warmup") o.warmup = std::atof(value());
    else if (a == "--quick") o.seconds = 0.4, o.warmup = 0.15;
    else if (a == "--threads") o.threads = std::atoi(value());
    else if (a == "--client-threads") o.clientThreads = std::atoi(value());
    else if (a == "--connections") o.connections = IntList(value());
    else if (a == "--sizes") o.sizes = IntList(value());
    else if (a == "--depth") o.depths = IntList(value());
    else if (a == "--repeat") o.repeat = std::atoi(value());
    else if (a == "--servers") o.only = NameList(value());
    else if (a == "--load") {
      const std::string load = value();
      if (load != "epoll" && load != "port") Usage();
      o.loadOnPort = load == "port";
    } else if (a == "--server-cpus") {
      o.serverCpus = CpuList(value());
      if (o.serverCpus.empty()) Usage();
    } else if (a == "--load-cpus") {
      o.loadCpus = CpuList(value());
      if (o.loadCpus.empty()) Usage();
    } else if (a == "--shared-cpus") o.sharedCpus = true;
    else Usage();
  }
  if (o.seconds <= 0 || o.repeat < 1 || o.connections.empty() || o.sizes.empty() || o.depths.empty())
    Usage();
  for (int d : o.depths)
    if (d < 1) Usage();
  for (int c : o.connections)
    if (c < 1) Usage();
  for (int s : o.sizes)
    if (s < 1) Usage();
  return o;
}

struct Row {
  int depth, connections, size;
  std::size_t server;
  LoadResult result;
};

void PrintHeader(const std::vector<std::unique_ptr<EchoServer>>& servers) {
  std::printf("%5s %6s %6s %-6s %11s %9s %9s |", "depth", "conns", "bytes", "server", "msg/s",
              "p50 us", "p99 us");
  std::printf(" msg/s ratio to:");
  for (auto& s : servers) std::printf(" %6s", s->Name());
  std::printf(" | p99 ratio to:");
  for (auto& s : servers) std::printf(" %6s", s->Name());
  std::printf("\n");
}

// The rows of one cell, with each one's ratios to the others of the cell.
void PrintCell(const std::vector<Row>& cell, const std::vector<std::unique_ptr<EchoServer>>& servers) {
  for (const Row& row : cell) {
    const LoadResult& r = row.result;
    std::printf("%5d %6d %6d %-6s ", row.depth, row.connections, row.size, servers[row.server]->Name());
    if (!r.ok) {
      std::printf("failed: %s\n", r.error.c_str());
      continue;
    }
    std::printf("%11.0f %9.1f %9.1f |", r.messagesPerSecond, r.p50Us, r.p99Us);
    auto peers = [&](auto ratio) {
      for (const Row& peer : cell) {
        if (peer.server == row.server || !peer.result.ok) {
          std::printf(" %6s", peer.server == row.server ? "-" : "n/a");
          continue;
        }
        std::printf(" %5.2fx", ratio(peer.result));
      }
    };
    std::printf("%15s", "");
    peers([&](const LoadResult& p) { return r.messagesPerSecond / p.messagesPerSecond; });
    std::printf(" |%13s", "");
    peers([&](const LoadResult& p) { return r.p99Us / p.p99Us; });
    std::printf("\n");
  }
  std::fflush(stdout);
}

int Main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  RaiseDescriptorLimit();
  const std::vector<int> allowed = AllowedCpus();
  if (o.sharedCpus) {
    o.serverCpus = o.loadCpus = allowed;
  } else if (o.serverCpus.empty() || o.loadCpus.empty()) {
    // The smaller half for the load, the rest for the servers (unless one side was chosen: then
    // the other has what is left, or everything when nothing is).
    auto without = [](const std::vector<int>& from, const std::vector<int>& taken) {
      std::vector<int> out;
      for (int c : from)
        if (std::find(taken.begin(), taken.end(), c) == taken.end()) out.push_back(c);
      return out;
    };
    if (!o.serverCpus.empty()) {
      o.loadCpus = without(allowed, o.serverCpus);
    } else if (!o.loadCpus.empty()) {
      o.serverCpus = without(allowed, o.loadCpus);
    } else if (allowed.size() >= 4) {
      const std::size_t load = allowed.size() / 2;
      o.serverCpus.assign(allowed.begin(), allowed.end() - static_cast<std::ptrdiff_t>(load));
      o.loadCpus.assign(allowed.end() - static_cast<std::ptrdiff_t>(load), allowed.end());
    }
    if (o.serverCpus.empty()) o.serverCpus = allowed;
    if (o.loadCpus.empty()) o.loadCpus = allowed;
  }
  // The servers' threads, started below, inherit these processors.
  if (!RunOn(o.serverCpus)) {
    std::fprintf(stderr, "echo_bench: cannot run on processors %s\n", Describe(o.serverCpus).c_str());
    return 2;
  }
  const bool split = o.serverCpus != o.loadCpus;
  const int threads = o.threads > 0 ? o.threads : static_cast<int>(o.serverCpus.size());
  const int loadCpus = static_cast<int>(o.loadCpus.size());
  const int clientThreads =
      o.clientThreads > 0 ? o.clientThreads : split ? loadCpus : std::max(2, loadCpus / 2);

  // The framework's loops are made with its first socket: the same count as the others.
  rySocket::SetWorkerLoops(static_cast<std::uint32_t>(threads));
  std::vector<std::unique_ptr<EchoServer>> servers;
  for (auto& s : MakeServers()) {
    if (!o.only.empty() && std::find(o.only.begin(), o.only.end(), s->Name()) == o.only.end())
      continue;
    std::string why;
    if (!s->Start(threads, why)) {
      std::fprintf(stderr, "%s: cannot start: %s\n", s->Name(), why.c_str());
      continue;
    }
    servers.push_back(std::move(s));
  }
  if (servers.empty()) {
    std::fprintf(stderr, "echo_bench: no server to measure\n");
    return 1;
  }
  // The load generator's threads, started for each row, inherit these.
  if (!RunOn(o.loadCpus)) {
    std::fprintf(stderr, "echo_bench: cannot run on processors %s\n", Describe(o.loadCpus).c_str());
    return 2;
  }
  std::printf("echo round trips over 127.0.0.1: %d server threads on processors %s, %d load threads "
              "on %s %s, %.2f s per cell after %.2f s warm-up, median of %d\n",
              threads, Describe(o.serverCpus).c_str(), clientThreads, Describe(o.loadCpus).c_str(),
              o.loadOnPort ? "(the port)" : "(epoll)", o.seconds, o.warmup, o.repeat);
  PrintHeader(servers);

  for (int depth : o.depths) {
    for (int connections : o.connections) {
      for (int size : o.sizes) {
        std::vector<std::vector<LoadResult>> runs(servers.size());
        for (int r = 0; r < o.repeat; ++r) {
          for (std::size_t s = 0; s < servers.size(); ++s) {
            LoadSpec spec;
            spec.port = servers[s]->Port();
            spec.connections = connections;
            spec.size = size;
            spec.depth = depth;
            spec.threads = clientThreads;
            spec.onPort = o.loadOnPort;
            spec.warmupSeconds = o.warmup;
            spec.seconds = o.seconds;
            runs[s].push_back(RunLoad(spec));
            servers[s]->Settle();
          }
        }
        std::vector<Row> cell;
        for (std::size_t s = 0; s < servers.size(); ++s) {
          auto& v = runs[s];
          std::sort(v.begin(), v.end(), [](const LoadResult& a, const LoadResult& b) {
            return a.ok != b.ok ? !a.ok : a.messagesPerSecond < b.messagesPerSecond;
          });
          cell.push_back({depth, connections, size, s, v[v.size() / 2]});
        }
        PrintCell(cell, servers);
      }
    }
  }
  for (auto& s : servers) s->Stop();
  return 0;
}

}  // namespace
}  // namespace echo_bench

int main(int argc, char** argv) { return echo_bench::Main(argc, argv); }
