// rysecurity: a command-line client of the security service.
//
//   rysecurity HOST:PORT --user NAME [--timeout MS] login
//   rysecurity HOST:PORT --user NAME [--timeout MS] REQUEST ARGS...
//
// Logs in with the user name and a password read from the terminal without echo (or from the
// first line of standard input when that is not a terminal; never from the command line, where
// every user of the machine can read it), then prints the ticket or runs one request and prints
// the fields of its reply, as the client library read them, on one line. Every failure is one
// line on standard error and an exit status of its own (see Usage).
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

#include <fcntl.h>

#include "apps/common/standard_output.h"
#include "apps/common/version.h"
#include "apps/security/reply_view.h"
#include "pal/error_text.h"
#include "pal/time.h"
#include "pal/winsock.h"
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
  kOutputLost = 7,
};

const char kSynopsis[] = "usage: rysecurity HOST:PORT --user NAME [--timeout MS] COMMAND [ARGS...]\n";

const char kUsageText[] =
    "usage: rysecurity HOST:PORT --user NAME [--timeout MS] COMMAND [ARGS...]\n"
    "       rysecurity --help | --version\n"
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
    "A request prints the fields of the service's reply on one line, as the client reads them:\n"
    "STATUS is 1 or 0, VALUE the byte read as two hexadecimal digits. Control characters of\n"
    "the reply (C0, C1, DEL, bidirectional marks, line separators and characters that show\n"
    "as nothing) are shown as \\xNN, and so is a space inside a field (\\x20).\n"
    "\n"
    "The password is read from the terminal without echo, or from the first line of standard\n"
    "input when that is not a terminal. It is never taken from the command line. The service's\n"
    "protocol carries it in the clear: use it only on a network nobody else can read.\n"
    "\n"
    "Options (anywhere on the line; --opt=value or --opt value; -- ends them):\n"
    "  --user NAME      the user to log in as (required)\n"
    "  --timeout MS     how long to wait for the connection, for each of the login's four\n"
    "                   steps (user, password, login, ticket) and for the reply to a request\n"
    "                   (default 5000). A login that does not move on to its next step within\n"
    "                   MS fails, so a login ends within 4 x MS of the connection.\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  wrong arguments\n"
    "  2  could not connect (refused, unreachable, unknown host) or the connection was lost\n"
    "  3  login failed\n"
    "  4  no reply within the time-out\n"
    "  5  the service refused the request (its status was not 1), or its reply was for\n"
    "     other arguments\n"
    "  6  no password could be read\n"
    "  7  the result could not be written (standard output closed or full)\n";

int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "rysecurity: %s\n", message.c_str());
  return status;
}

// A wrong command line: what is wrong, then the synopsis.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "rysecurity: %s\n%s", message.c_str(), kSynopsis);
  return kUsage;
}

// --- Arguments --------------------------------------------------------------------------------

struct Command {
  const char* name;      // on the command line
  int arguments;         // how many follow it
  const char* keyword;   // the keyword of the reply it waits for (null: login)
  int statusField;       // the reply field (from 1, after the keyword) that is the status; 0: none
};

const Command kCommands[] = {
    {"login", 0, nullptr, 0},
    {"get-access", 2, "get_access", 3},
    {"set-access", 3, "set_access", 1},
    {"create-user", 2, "create_user", 1},
    {"get-address", 1, "get_address", 2},
    {"set-address", 2, "set_address", 1},
    {"add-address", 2, "add_address", 1},
    {"remove-address", 2, "remove_address", 1},
    {"auth", 3, "auth", 2},
};

struct Arguments {
  std::string host;
  int port = 0;
  std::string user;
  unsigned timeoutMs = 5000;
  const Command* command = nullptr;
  std::vector<std::string> values;
  std::string shown;  // what --help or --version prints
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

// An argument that is an option: it starts with "-" and is not a negative number (an auth
// code may be one).
bool IsOption(const std::string& a) {
  return a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9');
}

// Returns kOk, kDone when --help or --version asks for out->shown to be printed, or the status to leave with
// (usage errors have been reported). Options may come anywhere, as --opt value or --opt=value;
// after "--" every argument is a positional one.
constexpr int kDone = -1;
int ParseArguments(int argc, char** argv, Arguments* out) {
  std::vector<std::string> positional;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (options && a == "--") {
      options = false;
      continue;
    }
    if (!options || !IsOption(a)) {
      positional.push_back(a);
      continue;
    }
    const std::size_t equals = a.find('=');
    const std::string name = a.substr(0, equals);
    if (name == "--help" || name == "-h" || name == "--version") {
      if (equals != std::string::npos) return UsageError(name + " takes no value");
      out->shown = name == "--version" ? std::string("rysecurity ") + RY_VERSION + "\n"
                                       : std::string(kUsageText);
      return kDone;
    }
    if (name != "--user" && name != "--timeout") {
      return UsageError("unknown option '" + name + "'");
    }
    std::string v;
    if (equals != std::string::npos) {
      v = a.substr(equals + 1);
    } else if (i + 1 < argc) {
      v = argv[++i];
    } else {
      return UsageError(name + " needs a value");
    }
    if (name == "--user") {
      out->user = v;
    } else {
      long long ms = 0;
      if (!ParseNumber(v, 1, 0x7FFFFFFF, &ms)) {
        return UsageError("--timeout wants a number of milliseconds, not '" + v + "'");
      }
      out->timeoutMs = static_cast<unsigned>(ms);
    }
  }
  if (positional.size() < 2) return UsageError("wants HOST:PORT and a command");
  if (out->user.empty()) return UsageError("wants --user NAME");

  const std::string& target = positional[0];
  const std::size_t colon = target.rfind(':');
  long long port = 0;
  if (colon == std::string::npos || colon == 0 ||
      !ParseNumber(target.substr(colon + 1), 1, 65535, &port) ||
      target.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
    return UsageError("'" + target + "' is not HOST:PORT");
  }
  out->host = target.substr(0, colon);
  out->port = static_cast<int>(port);

  for (const Command& c : kCommands) {
    if (positional[1] == c.name) out->command = &c;
  }
  if (out->command == nullptr) return UsageError("unknown command '" + positional[1] + "'");
  out->values.assign(positional.begin() + 2, positional.end());
  if (static_cast<int>(out->values.size()) != out->command->arguments) {
    return UsageError(std::string(out->command->name) + " wants " +
                      std::to_string(out->command->arguments) + " argument(s)");
  }
  for (const std::string& v : out->values) {
    if (!wire::IsSendableField(v.c_str())) {
      return UsageError("'" + v + "' holds a '/', a backslash or a line feed, which the "
                        "service's protocol cannot carry");
    }
  }
  if (!wire::IsSendableField(out->user.c_str())) {
    return UsageError("the user name holds a character the service's protocol cannot carry");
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
    // Whether the login moved on to its next step is read from the client's own state: the
    // password went out, "login" went out, or the ticket was asked for. A reply that moves
    // nothing on (a "user/1" sent again, say) does not give the login more time.
    const Step before = Now();
    rySecurity_Client::OnLine(line);
    const Step after = Now();
    const bool movedOn = (before.password && !after.password) ||
                         (before.underWay && !after.underWay) ||
                         (!before.ticketAsked && after.ticketAsked);
    const wire::Reply reply(line);
    std::lock_guard<std::mutex> lock(mutex_);
    inLine_ = false;
    using Kind = wire::Reply::Kind;
    if (movedOn) lastStep_ = Clock::now();
    // A refused user name or password ends nothing for the client; here it ends the login.
    if ((reply.kind() == Kind::kUser || reply.kind() == Kind::kPass) && !reply.ok()) {
      loginRefused_ = true;
      refusedWithCarriageReturn_ = line[0] != 0 && line[std::strlen(line) - 1] == '\r';
    }
    if (awaited_ != nullptr && reply_.empty() && Keyword(line) == awaited_) {
      reply_ = line;
      replied_ = true;
    }
    changed_.notify_all();
  }
  void OnConnect(int error, const char* data, int length) override {
    connectError_.store(error, std::memory_order_relaxed);
    if (error == 0) opened_.store(true, std::memory_order_relaxed);
    rySecurity_Client::OnConnect(error, data, length);
  }
  void OnClose() override {
    rySecurity_Client::OnClose();
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  enum class Outcome { kDone, kRefused, kClosed, kTimedOut };

  // Waits for the login to end. The time-out bounds each step of the login: it starts again
  // whenever the login moves on to its next one. A login has four (the user line, the
  // password, "login", the ticket request), so it ends within four time-outs.
  Outcome WaitLogin(unsigned timeoutMs) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lastStep_ = Clock::now();
    }
    return Wait(timeoutMs, &lastStep_, [this] {
      if (Result() != -1) return Outcome::kDone;
      return loginRefused_ ? Outcome::kRefused : Outcome::kTimedOut;
    });
  }
  bool RefusedWithCarriageReturn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusedWithCarriageReturn_;
  }
  // The error of a connect that failed (0 when none did).
  int ConnectError() const { return connectError_.load(std::memory_order_relaxed); }
  // The connection was made (it may have ended since).
  bool Opened() const { return opened_.load(std::memory_order_relaxed); }

  void Await(const char* keyword) {
    std::lock_guard<std::mutex> lock(mutex_);
    awaited_ = keyword;
  }
  // Waits for the awaited reply; *line gets it.
  Outcome WaitReply(unsigned timeoutMs, std::string* line) {
    const Outcome outcome = Wait(timeoutMs, nullptr, [this] {
      return replied_ ? Outcome::kDone : Outcome::kTimedOut;
    });
    std::lock_guard<std::mutex> lock(mutex_);
    *line = reply_;
    return outcome;
  }

 private:
  struct Step {
    bool password, underWay, ticketAsked;
  };
  Step Now() const { return {HoldsPassword(), LoginUnderWay(), TicketAsked()}; }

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
  bool refusedWithCarriageReturn_ = false;
  bool closed_ = false;
  Clock::time_point lastStep_;  // when the login last moved on to its next step
  const char* awaited_ = nullptr;
  bool replied_ = false;
  std::string reply_;
  std::atomic<int> connectError_{0};
  std::atomic<bool> opened_{false};
};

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

// The arguments that the reply to the request echoes, and those it echoed (empty fields as
// ""): get_access echoes A and B, get_address K, auth A; the other replies echo none.
struct Echo {
  std::vector<std::string> asked, answered;
};
Echo EchoOf(const Arguments& args, const std::string& line) {
  const wire::Reply reply(line.c_str());
  const auto text = [](const char* field) { return std::string(field != nullptr ? field : ""); };
  const std::string c = args.command->name;
  Echo echo;
  if (c == "get-access") {
    echo.asked = {args.values[0], args.values[1]};
    echo.answered = {text(reply.first()), text(reply.second())};
  } else if (c == "get-address" || c == "auth") {
    echo.asked = {args.values[0]};
    echo.answered = {text(reply.first())};
  }
  return echo;
}

// Arguments that are numbers are checked before anything goes on the wire.
int CheckNumbers(const Arguments& args) {
  long long n = 0;
  const std::string c = args.command->name;
  if (c == "set-access" && !ParseNumber(args.values[2], 0, 255, &n)) {
    return UsageError("VALUE must be a number from 0 to 255, not '" + args.values[2] + "'");
  }
  if (c == "auth") {
    for (std::size_t i = 1; i < 3; ++i) {
      if (!ParseNumber(args.values[i], -2147483648LL, 4294967295LL, &n)) {
        return UsageError("'" + args.values[i] + "' is not a 32-bit integer");
      }
    }
  }
  return kOk;
}

// --- Standard output ----------------------------------------------------------------------

// Writes text to standard output and makes sure it got there: a result that is lost (a closed
// or full output) is a failure of its own, not a success. (Also --help and --version.)
int WriteResult(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::string why;
  if (!ryapp::OutputWritten(&why)) return Fail(kOutputLost, "cannot write the result: " + why);
  return kOk;
}

// --- Running ----------------------------------------------------------------------------------

// Why a connection that the client was using has gone: the client may have dropped it itself.
std::string WhyClosed(const WatchedClient& client, const std::string& otherwise) {
  switch (client.LastFault()) {
    case ryTelnet::TCPString::Fault::kLineTooLong:
      return "the service sent a line longer than " +
             std::to_string(ryTelnet::TCPString::kMaxLine) +
             " bytes; the connection was dropped";
    case ryTelnet::TCPString::Fault::kSendQueueFull:
      return "the service stopped reading while it kept asking for replies; the connection "
             "was dropped";
    case ryTelnet::TCPString::Fault::kTextCut:
      return "the service stopped reading and a request could not go out whole; the "
             "connection was dropped";
    case ryTelnet::TCPString::Fault::kNone:
      break;
  }
  return otherwise;
}

constexpr const char kCarriageReturnHint[] =
    " (the service ends its lines with CR LF; the protocol wants a bare line feed, so its "
    "status does not read as 1)";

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
  // A zero byte would end the password there: what went to the service would not be what
  // was typed.
  if (std::memchr(password, 0, passwordLength) != nullptr) {
    ryWipeBytes(password, sizeof password);
    return Fail(kUsage, "the password holds a zero byte, which the service's protocol cannot "
                        "carry");
  }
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
  const bool started = client->Open(address.c_str(), args.port);
  const int startError = started ? 0 : pal::WSAGetLastError();
  if (!started || !client->WaitConnected(args.timeoutMs)) {
    // A connection that was made and ended before this thread saw it open: it was no refusal.
    // The client may have dropped it itself (a line past the bound at once, say).
    if (client->Opened()) {
      return leave(Fail(kCannotConnect,
                        WhyClosed(*client, "the service closed the connection to " + target +
                                               " as soon as it was made")));
    }
    const pal::DWORD took = pal::GetTickCount() - start;
    const int error = startError != 0 ? startError : client->ConnectError();
    if (error == 0 && took >= args.timeoutMs) {
      return leave(Fail(kTimedOut, "no connection to " + target + " within " +
                                       std::to_string(args.timeoutMs) + " ms"));
    }
    return leave(Fail(kCannotConnect, "cannot connect to " + target + ": " +
                                          (error > 0 ? pal::ErrorText(static_cast<pal::DWORD>(error))
                                                     : std::string("refused or unreachable"))));
  }

  const bool sent = client->Login(args.user.c_str(), password);
  ryWipeBytes(password, sizeof password);  // the client holds its own copy until it is sent
  if (!sent) {
    return leave(Fail(kCannotConnect,
                      WhyClosed(*client, "the service closed the connection to " + target +
                                             " before the login could start")));
  }
  switch (client->WaitLogin(args.timeoutMs)) {
    case WatchedClient::Outcome::kDone:
      break;
    case WatchedClient::Outcome::kRefused:
      if (client->RefusedWithCarriageReturn()) {
        return leave(Fail(kLoginFailed, std::string("login failed") + kCarriageReturnHint));
      }
      return leave(Fail(kLoginFailed, "login failed: the service refused the user or password"));
    case WatchedClient::Outcome::kClosed:
      return leave(Fail(kCannotConnect,
                        WhyClosed(*client, "the service closed the connection during the login")));
    case WatchedClient::Outcome::kTimedOut:
      return leave(Fail(kTimedOut, "the login did not move on within " +
                                       std::to_string(args.timeoutMs) + " ms"));
  }
  if (client->Result() != 1) return leave(Fail(kLoginFailed, "login failed"));

  if (args.command->keyword == nullptr) {
    const rySecurity_Client::TicketBytes ticket = client->Ticket();
    char hex[2 * rySecurity_Client::kTicketBytes + 2];
    for (std::size_t i = 0; i < ticket.size(); ++i) std::snprintf(hex + 2 * i, 3, "%02x", ticket[i]);
    std::strcat(hex, "\n");
    return leave(WriteResult(hex));
  }

  client->Await(args.command->keyword);
  if (!SendRequest(*client, args)) {
    return leave(Fail(kCannotConnect,
                      WhyClosed(*client, "the service closed the connection to " + target +
                                             " before the request went out")));
  }
  std::string line;
  switch (client->WaitReply(args.timeoutMs, &line)) {
    case WatchedClient::Outcome::kDone:
      break;
    case WatchedClient::Outcome::kClosed:
      return leave(Fail(kCannotConnect, WhyClosed(*client, "the service closed the connection")));
    case WatchedClient::Outcome::kRefused:
    case WatchedClient::Outcome::kTimedOut:
      return leave(Fail(kTimedOut, std::string("no reply to ") + args.command->name +
                                       " within " + std::to_string(args.timeoutMs) + " ms"));
  }
  // What the library read, not the raw line: a reply it counts as failed fails here too.
  const rysecurity::ShownReply shown = rysecurity::ShowReply(line.c_str());
  // A success for other arguments than those asked about answers another question: it is not
  // printed as the answer to this one.
  const Echo echo = EchoOf(args, line);
  if (shown.ok && echo.asked != echo.answered) {
    return leave(Fail(kRefused, std::string("the service answered ") + args.command->name +
                                    " for other arguments (" +
                                    rysecurity::ShowFields(echo.answered) + ", not " +
                                    rysecurity::ShowFields(echo.asked) + ")"));
  }
  // The reply comes before a refusal's message, also when standard output is a pipe.
  if (const int written = WriteResult(shown.text + "\n"); written != kOk) return leave(written);
  if (shown.hasStatus && !shown.ok) {
    return leave(Fail(kRefused, std::string("the service refused ") + args.command->name +
                                    (shown.carriageReturn ? kCarriageReturnHint : "")));
  }
  return leave(kOk);
}

}  // namespace

int main(int argc, char** argv) {
  // A connection the service drops must not end the program with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  ryapp::ReserveStandardDescriptors();
  Arguments args;
  const int parsed = ParseArguments(argc, argv, &args);
  if (parsed == kDone) return WriteResult(args.shown);
  if (parsed != kOk) return parsed;
  if (const int numbers = CheckNumbers(args); numbers != kOk) return numbers;
  return Run(args);
}
