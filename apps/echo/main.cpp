// ryecho: an echo server and an echo load client on the socket layer.
//
//   ryecho server [PORT] [--idle-timeout SECONDS]
//   ryecho client HOST:PORT [--connections C] [--messages N] [--size BYTES]
//   ryecho --help | --version
//
// The server prints "listening on PORT" first, then echoes every byte on every connection until
// SIGINT or SIGTERM, when it closes its connections and exits 0. The client prints one line of
// messages/s and p50/p99 round trip, and exits 1 when a connection fails or a byte comes back
// wrong. Bad arguments, a port in use and a refused connection give one line on standard error
// and exit 2 (arguments) or 1. Options may come anywhere, as "--name value" or "--name=value";
// "--" ends the options.
#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "apps/common/number_argument.h"
#include "apps/common/standard_output.h"
#include "apps/common/version.h"
#include "apps/echo/echo_client.h"
#include "apps/echo/echo_server.h"
#include "pal/error_text.h"

namespace {

constexpr const char* kUsage =
    "usage: ryecho server [PORT] [--idle-timeout SECONDS]\n"
    "       ryecho client HOST:PORT [--connections C] [--messages N] [--size BYTES]\n"
    "       ryecho --help | --version\n"
    "\n"
    "server  listens on PORT (default 0: any free port), prints \"listening on PORT\" and\n"
    "        echoes every byte on every connection until Ctrl-C or SIGTERM. A client that\n"
    "        reads slowly is served at its pace: once 256 KB of its echo wait to go out, the\n"
    "        server reads no more from it until they have gone. A client that reads nothing\n"
    "        of its echo for 2 s meanwhile is taken for dead and its connection is reset;\n"
    "        the other clients are served all the while. With --idle-timeout, a\n"
    "        connection on which nothing comes or goes for SECONDS (1 to 86400; 0, the\n"
    "        default: never) is closed.\n"
    "client  opens C connections (default 1) to HOST:PORT, sends N messages (default 1000)\n"
    "        of BYTES bytes (default 32) on each, waiting for each echo, checks every byte\n"
    "        and prints messages/s and the p50/p99 round trip. HOST is a name or a dotted\n"
    "        address. Options may come in any order, also as --name=value.\n"
    "\n"
    "Exit status:\n"
    "  0  the server was stopped by Ctrl-C or SIGTERM; every echo came back whole\n"
    "  1  the port is in use or cannot be listened on, a connection was refused or failed,\n"
    "     a byte came back wrong, the server went silent, the program ran out of memory, or\n"
    "     its output could not be written (a full disk, a closed standard output)\n"
    "  2  bad arguments\n";

// The command line cut into the mode, the other plain arguments and the options (--name value
// or --name=value, anywhere; "--" ends the options).
struct Arguments {
  std::string mode;
  std::vector<std::string> plain;
  std::vector<std::pair<std::string, std::string>> options;
};

// Output that cannot be written ends the program like any other failure of its run: status 1.
constexpr int kOutputStatus = 1;

// The options that take a value; every other option is unknown.
bool TakesValue(const std::string& name) {
  return name == "--connections" || name == "--messages" || name == "--size" ||
         name == "--idle-timeout";
}

int Fail(int status, const std::string& what) {
  std::fprintf(stderr, "ryecho: %s\n", what.c_str());
  return status;
}

// The signals that stop the server, blocked in every thread (the layer's worker threads
// inherit the mask) so that only the main thread's sigwait takes them.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Cuts argv[1..] into `out`; false (with why) for an option without its value or unknown.
bool Parse(int argc, char** argv, Arguments& out, std::string& why) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      if (out.mode.empty() && !optionsEnded && !arg.empty() && arg[0] == '-') {
        why = "want a mode before option '" + arg + "' (see ryecho --help)";
        return false;
      }
      if (out.mode.empty()) out.mode = arg;
      else out.plain.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    if (!TakesValue(name)) {
      why = "unknown option '" + name + "' (see ryecho --help)";
      return false;
    }
    if (equals != std::string::npos) {
      out.options.emplace_back(name, arg.substr(equals + 1));
    } else if (i + 1 < argc) {
      out.options.emplace_back(name, argv[++i]);
    } else {
      why = name + " wants a value";
      return false;
    }
  }
  return true;
}

int Server(const Arguments& args) {
  long port = 0;
  long idleSeconds = 0;
  for (const auto& [flag, given] : args.options) {
    if (flag != "--idle-timeout") return Fail(2, "the server takes no option '" + flag + "'");
    if (!ryapp::DecimalIn(given.c_str(), 0, 86400, idleSeconds))
      return Fail(2, "bad value '" + given + "' for " + flag);
  }
  if (args.plain.size() > 1) return Fail(2, "too many arguments (see ryecho --help)");
  if (args.plain.size() == 1 && !ryapp::DecimalIn(args.plain[0].c_str(), 0, 65535, port))
    return Fail(2, "bad port '" + args.plain[0] + "'");
  const sigset_t stop = StopSignals();

  auto* listener = new ryecho::EchoListener(static_cast<int>(port));
  if (idleSeconds > 0) listener->connectionIdleMs = static_cast<unsigned>(idleSeconds) * 1000u;
  if (listener->handle == 0) {
    const int code = pal::WSAGetLastError();
    listener->Release();
    return Fail(1, "cannot listen on port " + std::to_string(port) +
                       (code == pal::WSAEADDRINUSE ? ": the port is in use"
                                                   : ": " + pal::ErrorText(code)));
  }
  if (!listener->Listen()) {
    const int code = pal::WSAGetLastError();
    listener->Release();
    return Fail(1, "cannot listen on port " + std::to_string(port) + ": " + pal::ErrorText(code));
  }
  std::printf("listening on %u\n", ntohs(listener->localAddress.port));
  // Whoever started the server learns its port from this line: a server that cannot say it
  // serves nobody who is waiting for it.
  if (!ryapp::CheckOutput("ryecho")) {
    listener->sckClose();
    listener->Release();
    return kOutputStatus;
  }

  int signal = 0;
  sigwait(&stop, &signal);
  listener->sckClose();  // closes every connection first
  listener->Release();
  return 0;
}

// HOST:PORT with HOST a name or a dotted address, resolved here (the layer wants dotted text).
bool Resolve(const std::string& text, std::string& address, std::string& why) {
  const std::size_t colon = text.rfind(':');
  long port = 0;
  if (colon == std::string::npos || colon == 0 ||
      !ryapp::DecimalIn(text.c_str() + colon + 1, 1, 65535, port)) {
    why = "bad address '" + text + "' (want HOST:PORT)";
    return false;
  }
  const std::string host = text.substr(0, colon);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    why = "cannot resolve host '" + host + "'";
    return false;
  }
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, dotted,
            sizeof dotted);
  freeaddrinfo(found);
  address = std::string(dotted) + ":" + std::to_string(port);
  return true;
}

int Client(const Arguments& args) {
  if (args.plain.empty()) return Fail(2, "client wants HOST:PORT (see ryecho --help)");
  if (args.plain.size() > 1) return Fail(2, "too many arguments (see ryecho --help)");
  ryecho::ClientOptions options;
  long value = 0;
  for (const auto& [flag, given] : args.options) {
    const char* text = given.c_str();
    if (flag == "--idle-timeout") return Fail(2, "the client takes no option '" + flag + "'");
    if (flag == "--connections" && ryapp::DecimalIn(text, 1, 100000, value))
      options.connections = static_cast<int>(value);
    else if (flag == "--messages" && ryapp::DecimalIn(text, 1, 1000000000, value))
      options.messages = static_cast<std::uint32_t>(value);
    else if (flag == "--size" && ryapp::DecimalIn(text, 1, 100000000, value))
      options.size = static_cast<std::uint32_t>(value);
    else
      return Fail(2, "bad value '" + given + "' for " + flag);
  }
  std::string why;
  if (!Resolve(args.plain[0], options.address, why)) return Fail(2, why);

  const ryecho::ClientResult r = ryecho::RunClient(options);
  if (!r.ok) return Fail(1, r.error);
  std::printf("%d connections, %u messages of %u bytes each: %.0f messages/s, p50 %.1f us, "
              "p99 %.1f us\n",
              options.connections, options.messages, options.size,
              static_cast<double>(r.messages) / r.seconds, r.p50Us, r.p99Us);
  return ryapp::CheckOutput("ryecho") ? 0 : kOutputStatus;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: no socket may become standard output.
  ryapp::ReserveStandardDescriptors();
  signal(SIGPIPE, SIG_IGN);
  // --help and --version win wherever they stand (before a "--").
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return ryapp::CheckOutput("ryecho") ? 0 : kOutputStatus;
    }
    if (arg == "--version") {
      std::printf("ryecho %s\n", RY_VERSION);
      return ryapp::CheckOutput("ryecho") ? 0 : kOutputStatus;
    }
  }
  Arguments args;
  std::string why;
  if (!Parse(argc, argv, args, why)) return Fail(2, why);
  if (args.mode.empty()) return Fail(2, "want a mode: server or client (see ryecho --help)");
  const std::string& mode = args.mode;
  try {
    if (mode == "server") return Server(args);
    if (mode == "client") return Client(args);
  } catch (const char* text) {  // the layer could not start its sockets
    return Fail(1, text);
  } catch (const std::bad_alloc&) {
    return Fail(1, "out of memory");
  } catch (const std::exception& e) {
    return Fail(1, e.what());
  }
  return Fail(2, "unknown mode '" + mode + "' (see ryecho --help)");
}
