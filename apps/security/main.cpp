// rysecurity: a command-line client of the security service.
//
//   rysecurity HOST:PORT --user NAME [--timeout MS] login
//   rysecurity HOST:PORT --user NAME [--timeout MS] REQUEST ARGS...
//
// Logs in with the user name and a password read from the terminal without echo (or from the
// first line of standard input when that is not a terminal; never from the command line, where
// every user of the machine can read it), then prints the ticket or runs one request and prints
// the fields of its reply on one line. Every failure is one line on standard error and an exit
// status of its own (see Usage).
#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pal/time.h"
#include "telnet/security_client.h"
#include "telnet/security_protocol.h"
#include "telnet/wipe.h"

namespace {

namespace wire = rySecurityProtocol;

enum Exit {
  kOk = 0,
  kUsage = 1,
  kCannotConnect = 2,
  kLoginFailed = 3,
  kTimedOut = 4,
  kRefused = 5,
  kNoPassword = 6,
};

const char kUsageText[] =
    "usage: rysecurity HOST:PORT --user NAME [--timeout MS] COMMAND [ARGS...]\n"
    "\n"
    "Logs in to the security service at HOST:PORT, then runs COMMAND:\n"
    "  login                    print the ticket (40 lower-case hexadecimal digits)\n"
    "  get-access A B           print the reply's fields: A B STATUS VALUE\n"
    "  set-access A B VALUE     VALUE from 0 to 255 (decimal, or hexadecimal with 0x)\n"
    "  create-user A B\n"
    "  get-address K            print K STATUS ADDRESS\n"
    "  set-address A B\n"
    "  add-address A B\n"
    "  remove-address A B\n"
    "  auth A CODE1 CODE2       codes are 32-bit integers (decimal, or hexadecimal with 0x)\n"
    "A request prints the fields of the service's reply on one line.\n"
    "\n"
    "The password is read from the terminal without echo, or from the first line of standard\n"
    "input when that is not a terminal. It is never taken from the command line. The service's\n"
    "protocol carries it in the clear: use it only on a network nobody else can read.\n"
    "\n"
    "Options:\n"
    "  --user NAME      the user to log in as (required)\n"
    "  --timeout MS     how long to wait for the connection and for each reply (default 5000)\n"
    "  --help           show this text\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  wrong arguments\n"
    "  2  could not connect (refused, unreachable, unknown host) or the connection was lost\n"
    "  3  login failed\n"
    "  4  no reply within the time-out\n"
    "  5  the service refused the request (its status was not 1)\n"
    "  6  no password could be read\n";

int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "rysecurity: %s\n", message.c_str());
  return status;
}

// --- Arguments --------------------------------------------------------------------------------

struct Command {
  const char* name;      // on the command line
  int arguments;         // how many follow it
  const char* keyword;   // the keyword of the reply it waits for (null: login)
  int statusField;       // the reply field (from 1, after the keyword) that is the status; 0: none
};

// The address requests have no status that the client reads: any reply of that name ends them.
const Command kCommands[] = {
    {"login", 0, nullptr, 0},
    {"get-access", 2, "get_access", 3},
    {"set-access", 3, "set_access", 1},
    {"create-user", 2, "create_user", 1},
    {"get-address", 1, "get_address", 2},
    {"set-address", 2, "set_address", 0},
    {"add-address", 2, "add_address", 0},
    {"remove-address", 2, "remove_address", 0},
    {"auth", 3, "auth", 2},
};

struct Arguments {
  std::string host;
  int port = 0;
  std::string user;
  unsigned timeoutMs = 5000;
  const Command* command = nullptr;
  std::vector<std::string> values;
};

// A whole decimal number, or hexadecimal with 0x, within [low, high]. A leading zero is
// decimal still: nobody types "010" meaning eight.
bool ParseNumber(const std::string& text, long long low, long long high, long long* value) {
  if (text.empty()) return false;
  const std::size_t sign = text[0] == '-' || text[0] == '+' ? 1 : 0;
  const bool hex = text.compare(sign, 2, "0x") == 0 || text.compare(sign, 2, "0X") == 0;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || end == nullptr || *end != 0 || v < low || v > high) return false;
  *value = v;
  return true;
}

// Returns kOk, or the status to leave with (usage errors have been reported; --help printed).
int ParseArguments(int argc, char** argv, Arguments* out) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsageText, stdout);
      return -1;
    }
    if (positional.size() < 2 && (a == "--user" || a == "--timeout")) {
      if (i + 1 >= argc) return Fail(kUsage, a + " needs a value (see --help)");
      const std::string v = argv[++i];
      if (a == "--user") {
        out->user = v;
      } else {
        long long ms = 0;
        if (!ParseNumber(v, 1, 0x7FFFFFFF, &ms)) {
          return Fail(kUsage, "--timeout wants a number of milliseconds, not '" + v + "'");
        }
        out->timeoutMs = static_cast<unsigned>(ms);
      }
      continue;
    }
    if (positional.size() < 2 && a.size() > 1 && a[0] == '-') {
      return Fail(kUsage, "unknown option '" + a + "' (see --help)");
    }
    positional.push_back(a);
  }
  if (positional.size() < 2) return Fail(kUsage, "wants HOST:PORT and a command (see --help)");
  if (out->user.empty()) return Fail(kUsage, "wants --user NAME (see --help)");

  const std::string& target = positional[0];
  const std::size_t colon = target.rfind(':');
  long long port = 0;
  if (colon == std::string::npos || colon == 0 ||
      !ParseNumber(target.substr(colon + 1), 1, 65535, &port) ||
      target.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
    return Fail(kUsage, "'" + target + "' is not HOST:PORT");
  }
  out->host = target.substr(0, colon);
  out->port = static_cast<int>(port);

  for (const Command& c : kCommands) {
    if (positional[1] == c.name) out->command = &c;
  }
  if (out->command == nullptr) {
    return Fail(kUsage, "unknown command '" + positional[1] + "' (see --help)");
  }
  out->values.assign(positional.begin() + 2, positional.end());
  if (static_cast<int>(out->values.size()) != out->command->arguments) {
    return Fail(kUsage, std::string(out->command->name) + " wants " +
                            std::to_string(out->command->arguments) + " argument(s)");
  }
  for (const std::string& v : out->values) {
    if (!wire::IsSendableField(v.c_str())) {
      return Fail(kUsage, "'" + v + "' holds a '/', a backslash or a line feed, which the "
                          "service's protocol cannot carry");
    }
  }
  if (!wire::IsSendableField(out->user.c_str())) {
    return Fail(kUsage, "the user name holds a character the service's protocol cannot carry");
  }
  return kOk;
}

// The host's first IPv4 address as dotted text (the form the socket layer connects to).
bool Resolve(const std::string& host, std::string* dotted) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  char text[INET_ADDRSTRLEN] = {};
  sockaddr_in in;
  std::memcpy(&in, found->ai_addr, sizeof in);
  const bool ok = inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) != nullptr;
  freeaddrinfo(found);
  if (ok) *dotted = text;
  return ok;
}

// --- The password -----------------------------------------------------------------------------

constexpr std::size_t kMaxPassword = 4096;

// The terminal's settings while echo is off, for the signal handler that puts them back.
termios savedTerminal;
volatile sig_atomic_t echoOff = 0;

void RestoreTerminalAndLeave(int signal) {
  if (echoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  _exit(128 + signal);
}

// Reads one line (without its line end) into buffer. False when nothing could be read, the
// input ended before any byte, or the line is too long.
bool ReadLine(char (&buffer)[kMaxPassword + 1], std::size_t* length, std::string* why) {
  std::size_t n = 0;
  for (;;) {
    char c;
    const ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *why = std::string("cannot read the password: ") + std::strerror(errno);
      return false;
    }
    if (got == 0) {
      if (n == 0) {
        *why = "no password on standard input";
        return false;
      }
      break;
    }
    if (c == '\n') break;
    if (n == kMaxPassword) {
      *why = "the password is longer than " + std::to_string(kMaxPassword) + " bytes";
      return false;
    }
    buffer[n++] = c;
  }
  if (n > 0 && buffer[n - 1] == '\r') --n;
  buffer[n] = 0;
  *length = n;
  return true;
}

// The password from the terminal without echo, or the first line of standard input.
bool ReadPassword(char (&buffer)[kMaxPassword + 1], std::size_t* length, std::string* why) {
  if (!isatty(STDIN_FILENO)) return ReadLine(buffer, length, why);
  if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
    *why = std::string("cannot set the terminal up: ") + std::strerror(errno);
    return false;
  }
  struct sigaction restore {};
  restore.sa_handler = RestoreTerminalAndLeave;
  sigemptyset(&restore.sa_mask);
  struct sigaction previous[3];
  const int signals[3] = {SIGINT, SIGTERM, SIGQUIT};
  for (int i = 0; i < 3; ++i) sigaction(signals[i], &restore, &previous[i]);
  termios quiet = savedTerminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  // Echo goes off before the prompt shows, so nothing typed after the prompt is echoed.
  echoOff = 1;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::fputs("Password: ", stderr);
  std::fflush(stderr);
  const bool ok = ReadLine(buffer, length, why);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  echoOff = 0;
  for (int i = 0; i < 3; ++i) sigaction(signals[i], &previous[i], nullptr);
  return ok;
}

// --- The client -------------------------------------------------------------------------------

// The security client, watched: every reply line after the client has acted on it, and the
// connection's end, wake the main thread.
class WatchedClient : public rySecurity_Client {
 public:
  void OnLine(const char* line) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inLine_ = true;
    }
    rySecurity_Client::OnLine(line);
    const wire::Reply reply(line);
    std::lock_guard<std::mutex> lock(mutex_);
    inLine_ = false;
    using Kind = wire::Reply::Kind;
    const bool loginStep = reply.kind() == Kind::kUser || reply.kind() == Kind::kPass ||
                           reply.kind() == Kind::kLogin || reply.kind() == Kind::kTicket;
    if (loginStep) lastLoginReply_ = Clock::now();
    // A refused user name or password ends nothing for the client; here it ends the login.
    if ((reply.kind() == Kind::kUser || reply.kind() == Kind::kPass) && !reply.ok()) {
      loginRefused_ = true;
    }
    if (awaited_ != nullptr && reply_.empty() && Keyword(line) == awaited_) reply_ = line;
    changed_.notify_all();
  }
  void OnClose() override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  enum class Outcome { kDone, kRefused, kClosed, kTimedOut };

  // Waits for the login to end. The time-out bounds each of its replies: it starts again
  // whenever one comes.
  Outcome WaitLogin(unsigned timeoutMs) {
    return Wait(timeoutMs, &lastLoginReply_, [this] {
      if (Result() != -1) return Outcome::kDone;
      return loginRefused_ ? Outcome::kRefused : Outcome::kTimedOut;
    });
  }

  void Await(const char* keyword) {
    std::lock_guard<std::mutex> lock(mutex_);
    awaited_ = keyword;
  }
  // Waits for the awaited reply; *line gets it.
  Outcome WaitReply(unsigned timeoutMs, std::string* line) {
    const Outcome outcome = Wait(timeoutMs, nullptr, [this] {
      return reply_.empty() ? Outcome::kTimedOut : Outcome::kDone;
    });
    std::lock_guard<std::mutex> lock(mutex_);
    *line = reply_;
    return outcome;
  }

 private:
  static std::string Keyword(const char* line) {
    const char* end = std::strpbrk(line, "/\\");
    return end != nullptr ? std::string(line, end) : std::string(line);
  }

  using Clock = std::chrono::steady_clock;

  // check() tells kDone/kRefused when the wait is over, kTimedOut otherwise. The time-out runs
  // from the start of the wait, or from *restart (under the lock) when that is later. A close
  // that the client makes itself inside a reply (a failed login) is looked at only once that
  // reply has been acted on, so the result it wrote is seen first.
  template <class Check>
  Outcome Wait(unsigned timeoutMs, const Clock::time_point* restart, Check check) {
    std::unique_lock<std::mutex> lock(mutex_);
    const Clock::time_point began = Clock::now();
    const auto deadline = [&] {
      return std::max(began, restart != nullptr ? *restart : began) +
             std::chrono::milliseconds(timeoutMs);
    };
    Outcome outcome = Outcome::kTimedOut;
    const auto over = [&] {
      outcome = check();
      if (outcome == Outcome::kTimedOut && closed_ && !inLine_) outcome = Outcome::kClosed;
      return outcome != Outcome::kTimedOut;
    };
    while (!changed_.wait_until(lock, deadline(), over)) {
      if (Clock::now() >= deadline()) return Outcome::kTimedOut;
    }
    return outcome;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool inLine_ = false;
  bool loginRefused_ = false;
  bool closed_ = false;
  Clock::time_point lastLoginReply_;  // when a reply of the login's steps last came
  const char* awaited_ = nullptr;
  std::string reply_;
};

// The fields of a reply after its keyword, separated by single spaces; a trailing separator
// is dropped.
std::string FieldsOf(const std::string& line, std::vector<std::string>* fields) {
  std::string rest;
  const std::size_t first = line.find_first_of("/\\");
  if (first != std::string::npos) rest = line.substr(first + 1);
  if (!rest.empty() && wire::IsSeparator(rest.back())) rest.pop_back();
  std::string field;
  for (char c : rest) {
    if (wire::IsSeparator(c)) {
      fields->push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (!rest.empty()) fields->push_back(field);
  std::string joined;
  for (std::size_t i = 0; i < fields->size(); ++i) joined += (i ? " " : "") + (*fields)[i];
  return joined;
}

// The reply as it may be shown on a terminal: the service's bytes below 0x20 and 0x7F are
// written as \xNN, so a reply cannot move the cursor, retitle the window or clear the screen.
// The fields themselves (and the status check) keep the bytes as they came.
std::string Printable(const std::string& text) {
  std::string shown;
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

bool SendRequest(rySecurity_Client& client, const Arguments& args) {
  const std::string& c = args.command->name;
  const auto v = [&args](std::size_t i) { return args.values[i].c_str(); };
  long long n1 = 0, n2 = 0;
  if (c == "get-access") return client.GetAccess(v(0), v(1));
  if (c == "set-access") {
    ParseNumber(args.values[2], 0, 255, &n1);
    return client.SetAccess(v(0), v(1), static_cast<std::uint8_t>(n1));
  }
  if (c == "create-user") return client.CreateUser(v(0), v(1));
  if (c == "get-address") return client.GetAddress(v(0));
  if (c == "set-address") return client.SetAddress(v(0), v(1));
  if (c == "add-address") return client.AddAddress(v(0), v(1));
  if (c == "remove-address") return client.RemoveAddress(v(0), v(1));
  ParseNumber(args.values[1], -2147483648LL, 4294967295LL, &n1);
  ParseNumber(args.values[2], -2147483648LL, 4294967295LL, &n2);
  return client.Auth(v(0), static_cast<std::int32_t>(static_cast<std::uint32_t>(n1)),
                     static_cast<std::int32_t>(static_cast<std::uint32_t>(n2)));
}

// Arguments that are numbers are checked before anything goes on the wire.
int CheckNumbers(const Arguments& args) {
  long long n = 0;
  const std::string c = args.command->name;
  if (c == "set-access" && !ParseNumber(args.values[2], 0, 255, &n)) {
    return Fail(kUsage, "VALUE must be a number from 0 to 255, not '" + args.values[2] + "'");
  }
  if (c == "auth") {
    for (std::size_t i = 1; i < 3; ++i) {
      if (!ParseNumber(args.values[i], -2147483648LL, 4294967295LL, &n)) {
        return Fail(kUsage, "'" + args.values[i] + "' is not a 32-bit integer");
      }
    }
  }
  return kOk;
}

int Run(const Arguments& args) {
  std::string address;
  if (!Resolve(args.host, &address)) {
    return Fail(kCannotConnect, "cannot resolve host '" + args.host + "'");
  }
  const std::string target = args.host + ":" + std::to_string(args.port);

  char password[kMaxPassword + 1];
  std::size_t passwordLength = 0;
  std::string why;
  if (!ReadPassword(password, &passwordLength, &why)) {
    ryWipeBytes(password, sizeof password);
    return Fail(kNoPassword, why);
  }
  if (passwordLength == 0) return Fail(kNoPassword, "the password is empty");
  if (!wire::IsSendableField(password)) {
    ryWipeBytes(password, sizeof password);
    return Fail(kUsage, "the password holds a '/' or a backslash, which the service's protocol "
                        "cannot carry");
  }

  WatchedClient* client = new WatchedClient();
  const auto leave = [&client, &password](int status) {
    ryWipeBytes(password, sizeof password);
    client->Logout();
    client->Release();
    return status;
  };

  const pal::DWORD start = pal::GetTickCount();
  if (!client->Open(address.c_str(), args.port) || !client->WaitConnected(args.timeoutMs)) {
    const pal::DWORD took = pal::GetTickCount() - start;
    if (took >= args.timeoutMs) {
      return leave(Fail(kTimedOut, "no connection to " + target + " within " +
                                       std::to_string(args.timeoutMs) + " ms"));
    }
    return leave(Fail(kCannotConnect, "cannot connect to " + target + ": refused or unreachable"));
  }

  const bool sent = client->Login(args.user.c_str(), password);
  ryWipeBytes(password, sizeof password);  // the client holds its own copy until it is sent
  if (!sent) return leave(Fail(kCannotConnect, "connection to " + target + " lost"));
  switch (client->WaitLogin(args.timeoutMs)) {
    case WatchedClient::Outcome::kDone:
      break;
    case WatchedClient::Outcome::kRefused:
      return leave(Fail(kLoginFailed, "login failed: the service refused the user or password"));
    case WatchedClient::Outcome::kClosed:
      return leave(Fail(kCannotConnect, "the service closed the connection during the login"));
    case WatchedClient::Outcome::kTimedOut:
      return leave(Fail(kTimedOut, "no reply to the login within " +
                                       std::to_string(args.timeoutMs) + " ms"));
  }
  if (client->Result() != 1) return leave(Fail(kLoginFailed, "login failed"));

  if (args.command->keyword == nullptr) {
    char hex[2 * rySecurity_Client::kTicketBytes + 1];
    for (std::size_t i = 0; i < rySecurity_Client::kTicketBytes; ++i) {
      std::snprintf(hex + 2 * i, 3, "%02x", client->ticket[i]);
    }
    std::printf("%s\n", hex);
    return leave(kOk);
  }

  client->Await(args.command->keyword);
  if (!SendRequest(*client, args)) {
    return leave(Fail(kCannotConnect, "connection to " + target + " lost"));
  }
  std::string line;
  switch (client->WaitReply(args.timeoutMs, &line)) {
    case WatchedClient::Outcome::kDone:
      break;
    case WatchedClient::Outcome::kClosed:
      return leave(Fail(kCannotConnect, "the service closed the connection"));
    case WatchedClient::Outcome::kRefused:
    case WatchedClient::Outcome::kTimedOut:
      return leave(Fail(kTimedOut, std::string("no reply to ") + args.command->name +
                                       " within " + std::to_string(args.timeoutMs) + " ms"));
  }
  std::vector<std::string> fields;
  std::printf("%s\n", Printable(FieldsOf(line, &fields)).c_str());
  // The reply comes before a refusal's message, also when standard output is a pipe.
  std::fflush(stdout);
  const int statusField = args.command->statusField;
  if (statusField > 0 && (static_cast<int>(fields.size()) < statusField ||
                          fields[static_cast<std::size_t>(statusField - 1)] != "1")) {
    return leave(Fail(kRefused, std::string("the service refused ") + args.command->name));
  }
  return leave(kOk);
}

}  // namespace

int main(int argc, char** argv) {
  // A connection the service drops must not end the program with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  Arguments args;
  const int parsed = ParseArguments(argc, argv, &args);
  if (parsed == -1) return kOk;
  if (parsed != kOk) return parsed;
  if (const int numbers = CheckNumbers(args); numbers != kOk) return numbers;
  std::fflush(stdout);
  const int status = Run(args);
  std::fflush(stdout);
  return status;
}
