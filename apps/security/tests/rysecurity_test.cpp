// rysecurity as a user runs it: a real process against the scripted security service on
// 127.0.0.1, with the password on standard input or on a terminal, and its exit statuses.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "apps/common/version.h"
#include "telnet/tests/scripted_service.h"

namespace {

using telnet_test::Close;
using telnet_test::Connection;
using telnet_test::GoodLogin;
using telnet_test::Quoted;
using telnet_test::Script;
using telnet_test::ScriptedService;
using telnet_test::Step;

constexpr int kWaitMs = 60000;

struct Ran {
  int status = -1;     // exit status, -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs rysecurity with args and the given standard input; waits for it to end. With a
// redirection, through the shell: "exec rysecurity ARGS <redirection>" (standard error then
// still goes to the output pipe). Without mergeStderr, standard error goes to the test's log.
Ran RunTool(const std::vector<std::string>& args, const std::string& input,
            const std::string& redirection = "", bool mergeStderr = true) {
  rytest::ChildProcess child;
  rytest::ChildProcess::Options options;
  options.input = &input;
  options.mergeStderr = mergeStderr;
  Ran ran;
  std::vector<std::string> all = args;
  std::string program = RY_RYSECURITY;
  if (!redirection.empty()) {
    all.insert(all.begin(), {"-c", "exec \"$0\" \"$@\" 2>&1 " + redirection, RY_RYSECURITY});
    program = "/bin/sh";
  }
  if (!child.Start(program, all, options)) return ran;
  auto [output, complete] = child.ReadAll(kWaitMs);
  ran.output = output;
  const int status = child.Wait();
  ran.status = complete && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

std::string Target(const ScriptedService& service) {
  return "127.0.0.1:" + std::to_string(service.port());
}

// An error is one line on standard error, naming the program.
void ExpectOneErrorLine(const Ran& ran, const std::string& containing) {
  EXPECT_EQ(ran.output.rfind("rysecurity: ", 0), 0u) << ran.output;
  EXPECT_EQ(ran.output.find('\n'), ran.output.size() - 1) << ran.output;
  EXPECT_NE(ran.output.find(containing), std::string::npos) << ran.output;
}

const char* const kTicket = "000102030405060708090A0B0C0D0E0FA0B1C2FF";

TEST(Rysecurity, LoginPrintsTheTicketInLowerCase) {
  ScriptedService service(Script({Connection({GoodLogin("alice", "pw", kTicket)})}));
  ASSERT_GT(service.port(), 0);
  const Ran ran = RunTool({Target(service), "--user", "alice", "login"}, "pw\n");
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output, "000102030405060708090a0b0c0d0e0fa0b1c2ff\n");
  EXPECT_TRUE(service.Reports("ERROR").empty());
}

TEST(Rysecurity, PasswordIsTheFirstLineOfStandardInputWithoutItsLineEnd) {
  ScriptedService service(Script({Connection({GoodLogin("alice", "pw", kTicket)})}));
  const Ran ran =
      RunTool({Target(service), "--timeout", "20000", "--user", "alice", "login"},
              "pw\r\nsecond line\n");
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_TRUE(service.WaitFor("GOT 0 \"pass/pw\""));
}

// A request after the login: what goes on the wire, what comes back, what is printed.
struct RequestCase {
  const char* name;
  std::vector<std::string> command;
  const char* line;
  const char* reply;
  int status;
  const char* printed;
};
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

const RequestCase kRequestCases[] = {
    {"GetAccess", {"get-access", "a", "b"}, "get_access/a/b", "get_access/a/b/1/0F\n", 0,
     "a b 1 0F\n"},
    {"GetAccessRefused", {"get-access", "a", "b"}, "get_access/a/b", "get_access/a/b/0\n", 5,
     "a b 0\nrysecurity: the service refused get-access\n"},
    {"SetAccess", {"set-access", "a", "b", "10"}, "set_access/a/b/0A", "set_access/1\n", 0,
     "1\n"},
    // A leading zero is decimal still, not octal.
    {"SetAccessValueWithLeadingZero", {"set-access", "a", "b", "010"}, "set_access/a/b/0A",
     "set_access/1\n", 0, "1\n"},
    {"SetAccessValueZeroNine", {"set-access", "a", "b", "09"}, "set_access/a/b/09",
     "set_access/1\n", 0, "1\n"},
    {"CreateUser", {"create-user", "carol", "pw2"}, "create_user/carol/pw2", "create_user/1\n",
     0, "1\n"},
    {"GetAddress", {"get-address", "k"}, "get_address/k", "get_address/k/1/10.0.0.1:80\n", 0,
     "k 1 10.0.0.1:80\n"},
    {"RemoveAddress", {"remove-address", "a", "b"}, "remove_address/a/b", "remove_address/1\n",
     0, "1\n"},
    // The address changes carry a status too: a refused change is no success.
    {"SetAddressRefused", {"set-address", "a", "b"}, "set_address/a/b", "set_address/0\n", 5,
     "0\nrysecurity: the service refused set-address\n"},
    {"AddAddress", {"add-address", "a", "b"}, "add_address/a/b", "add_address/1\n", 0, "1\n"},
    {"AddAddressRefused", {"add-address", "a", "b"}, "add_address/a/b", "add_address/0\n", 5,
     "0\nrysecurity: the service refused add-address\n"},
    {"RemoveAddressRefused", {"remove-address", "a", "b"}, "remove_address/a/b",
     "remove_address/0\n", 5, "0\nrysecurity: the service refused remove-address\n"},
    {"Auth", {"auth", "a", "1", "65536"}, "auth/a/0001/10000", "auth/a/1\n", 0, "a 1\n"},
    {"AuthHex", {"auth", "a", "0xbeef", "0"}, "auth/a/BEEF/0000", "auth/a/0\n", 5,
     "a 0\nrysecurity: the service refused auth\n"},
    {"AuthCodeWithLeadingZero", {"auth", "a", "010", "0"}, "auth/a/000A/0000", "auth/a/1\n", 0,
     "a 1\n"},
    // What is printed is what the library read: the byte it decoded, not the digits sent.
    {"GetAccessValueIsTheDecodedByte", {"get-access", "a", "b"}, "get_access/a/b",
     "get_access/a/b/1/1FF\n", 0, "a b 1 FF\n"},
    {"GetAccessValueWithoutDigitsIsZero", {"get-access", "a", "b"}, "get_access/a/b",
     "get_access/a/b/1/zz\n", 0, "a b 1 00\n"},
    // An empty middle field makes every later field read as empty: the library counts it as
    // failed, and so does the program.
    {"GetAccessEmptyMiddleFieldFails", {"get-access", "a", "b"}, "get_access/a/b",
     "get_access/a//1/0F\n", 5, "a  0\nrysecurity: the service refused get-access\n"},
    {"GetAddressRefusedShowsNoAddress", {"get-address", "k"}, "get_address/k",
     "get_address/k/0/10.0.0.1:80\n", 5, "k 0\nrysecurity: the service refused get-address\n"},
    {"CreateUserRefusedWithCarriageReturn", {"create-user", "carol", "pw2"},
     "create_user/carol/pw2", "create_user/1\r\n", 5,
     "0\nrysecurity: the service refused create-user (the service ends its lines with CR LF; the "
     "protocol wants a bare line feed, so its status does not read as 1)\n"},
    // A service's control bytes never reach the terminal as they are: C0, DEL, C1 raw and in
    // UTF-8, and the bidirectional marks; other UTF-8 passes.
    {"ControlBytesShownEscaped", {"get-address", "k"}, "get_address/k",
     "get_address/k/1/\x1b]0;t\x07\x1b[2J\x7f\n", 0, "k 1 \\x1b]0;t\\x07\\x1b[2J\\x7f\n"},
    {"C1AndBidiShownEscaped", {"get-address", "k"}, "get_address/k",
     "get_address/k/1/a\x9b" "1m\xc2\x9b" "2J\xe2\x80\xae" "cba\xe2\x81\xa6" "\xc3\xa9\xe2\x82\xac\n", 0,
     "k 1 a\\x9b1m\\xc2\\x9b2J\\xe2\\x80\\xaecba\\xe2\\x81\\xa6\xc3\xa9\xe2\x82\xac\n"},
    // A space inside a field does not pass for a field's end.
    {"SpaceInsideAFieldEscaped", {"get-address", "k"}, "get_address/k",
     "get_address/k/1/a b\n", 0, "k 1 a\\x20b\n"},
    // A success for other arguments answers another question: not printed as this answer.
    {"GetAccessAnsweredForOtherArguments", {"get-access", "alice", "db"}, "get_access/alice/db",
     "get_access/root/db/1/0F\n", 5,
     "rysecurity: the service answered get-access for other arguments (root db, not alice db)\n"},
    {"AuthAnsweredForOtherArguments", {"auth", "alice", "1", "2"}, "auth/alice/0001/0002",
     "auth/root/1\n", 5,
     "rysecurity: the service answered auth for other arguments (root, not alice)\n"},
    // Options anywhere, and in either form.
    {"OptionsAfterTheCommand", {"get-access", "a", "b", "--timeout=20000"}, "get_access/a/b",
     "get_access/a/b/1/0F\n", 0, "a b 1 0F\n"},
    {"NegativeCodeIsNoOption", {"auth", "a", "-1", "2"}, "auth/a/FFFFFFFF/0002", "auth/a/1\n", 0,
     "a 1\n"},
};

class Requests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Requests, LogInRunOneRequestAndPrintTheReply) {
  const RequestCase& c = GetParam();
  ScriptedService service(
      Script({Connection({GoodLogin("alice", "pw", kTicket), Step(c.line, {c.reply})})}));
  std::vector<std::string> args = {Target(service), "--user=alice"};
  args.insert(args.end(), c.command.begin(), c.command.end());
  const Ran ran = RunTool(args, "pw\n");
  // Each status of the table comes after a login, so there was a connection.
  ASSERT_EQ(ran.status, c.status) << ran.output;
  EXPECT_EQ(ran.output, c.printed);
  // rysecurity has ended and so has its connection: once the service has seen the end, every
  // line it read has been reported (a line other than the expected one is an ERROR, answered
  // all the same).
  ASSERT_TRUE(service.WaitFor("EOF 0", kWaitMs));
  EXPECT_EQ(service.Reports("GOT 0 " + Quoted(c.line)).size(), 1u);
  EXPECT_TRUE(service.Reports("ERROR").empty()) << service.Reports("ERROR")[0];
}

INSTANTIATE_TEST_SUITE_P(Cases, Requests, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The numbers of a login's command line: decimal (a leading zero too), or hexadecimal with 0x.
struct LoginNumbersCase {
  const char* name;
  const char* port;  // the text after "127.0.0.1:"; "@" stands for the service's port
  const char* timeout;
};
void PrintTo(const LoginNumbersCase& c, std::ostream* out) { *out << c.name; }

const LoginNumbersCase kLoginNumbersCases[] = {
    {"TimeoutWithLeadingZero", "@", "09000"},
    {"TimeoutInHexadecimal", "@", "0x2328"},
    {"PortWithLeadingZero", "0@", "9000"},
};

class LoginNumbers : public ::testing::TestWithParam<LoginNumbersCase> {};

TEST_P(LoginNumbers, AreReadAsDecimalUnlessTheyStartWith0x) {
  const LoginNumbersCase& c = GetParam();
  ScriptedService service(Script({Connection({GoodLogin("alice", "pw", kTicket)})}));
  ASSERT_GT(service.port(), 0);
  std::string port = c.port;
  port.replace(port.find('@'), 1, std::to_string(service.port()));
  const Ran ran = RunTool(
      {"127.0.0.1:" + port, "--user", "alice", "--timeout", c.timeout, "login"}, "pw\n");
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output, "000102030405060708090a0b0c0d0e0fa0b1c2ff\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, LoginNumbers, ::testing::ValuesIn(kLoginNumbersCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Rysecurity, TimeOutBoundsEachReplyNotTheWholeLogin) {
  // Each of the four login replies comes about 500 ms after its request (250 ms before it and
  // 250 ms before the service reads the next line): the login takes about 2 s, each reply
  // well within --timeout 1000.
  const auto slow = [](const char* expect, const std::string& reply) {
    return Step(expect, {"", reply.c_str()}, 250);
  };
  ScriptedService service(Script({Connection(
      {slow("user/alice", "user/1\n"), slow("pass/pw", "pass/1\n"), slow("login", "login/1\n"),
       slow("ticket", "get_ticket/1/" + std::string(kTicket) + "\n")})}));
  ASSERT_GT(service.port(), 0);
  const Ran ran =
      RunTool({Target(service), "--user", "alice", "--timeout", "1000", "login"}, "pw\n");
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output, "000102030405060708090a0b0c0d0e0fa0b1c2ff\n");
}

struct FailureCase {
  const char* name;
  std::string script;
  std::string input;
  int status;
  const char* message;
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

const FailureCase kFailureCases[] = {
    {"LoginRefused",
     Script({Connection({Step("user/alice", {"user/1\n"}), Step("pass/pw", {"pass/1\n"}),
                         Step("login", {"login/0\n"})})}),
     "pw\n", 3, "login failed"},
    // A success without the ticket it should carry is no success.
    {"TicketMissingFromTheSuccess",
     Script({Connection({Step("user/alice", {"user/1\n"}), Step("pass/pw", {"pass/1\n"}),
                         Step("login", {"login/1\n"}), Step("ticket", {"get_ticket/1\n"})})}),
     "pw\n", 3, "login failed"},
    {"TicketTooShort", Script({Connection({GoodLogin("alice", "pw", "0102")})}), "pw\n", 3,
     "login failed"},
    {"TicketOfFortyNonHexCharacters",
     Script({Connection({GoodLogin("alice", "pw", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz")})}),
     "pw\n", 3, "login failed"},
    // A service that ends its lines with CR LF is told so, not taken for a refusal.
    {"LinesEndedWithCarriageReturn", Script({Connection({Step("user/alice", {"user/1\r\n"})})}),
     "pw\n", 3, "CR LF"},
    // The client's own cut-off is not the service closing.
    {"LineLongerThanTheBound",
     "{\"connections\": [[{\"expect\": \"user/alice\", \"flood\": 1048576}]]}", "pw\n", 2,
     "longer than 65536 bytes; the connection was dropped"},
    // Also when the line comes at once, before the program has seen the connection open: the
    // connection was made, and dropped, not refused.
    {"LineLongerThanTheBoundAtOnce",
     "{\"connections\": [[{\"at_accept\": true, \"flood\": 1048576}]]}", "pw\n", 2,
     "longer than 65536 bytes; the connection was dropped"},
    {"ClosedAsSoonAsMade", Script({Connection({Close()})}), "pw\n", 2, "closed the connection"},
    {"WrongPassword",
     Script({Connection({Step("user/alice", {"user/1\n"}), Step("pass/pw", {"pass/0\n"})})}),
     "pw\n", 3, "login failed"},
    // A "login/1" and a ticket that nobody asked for do not turn a refused user into a login.
    {"UnaskedLoginAndTicketAfterARefusal",
     Script({Connection({Step("user/alice",
                              {("user/0\nlogin/1\nget_ticket/1/" + std::string(kTicket) + "\n")
                                   .c_str()})})}),
     "pw\n", 3, "login failed"},
    {"NoReplyWithinTheTimeOut", Script({Connection({Step("user/alice")})}), "pw\n", 4,
     "within 300 ms"},
    {"NoPasswordOnStandardInput", Script({Connection({})}), "", 6, "no password"},
    // What the protocol cannot carry is refused, never cut or split.
    {"PasswordWithAZeroByte", Script({Connection({})}), std::string("p\0w\n", 4), 1,
     "zero byte"},
    {"PasswordWithASeparator", Script({Connection({})}), "p/w\n", 1, "'/' or a backslash"},
    {"EmptyPassword", Script({Connection({})}), "\n", 6, "empty"},
    {"ServiceHangsUp", Script({Connection({Step("user/alice"), Close()})}), "pw\n", 2,
     "closed the connection"},
};

class Failures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failures, OneLineOnStandardErrorAndTheirOwnStatus) {
  const FailureCase& c = GetParam();
  ScriptedService service(c.script);
  const Ran ran =
      RunTool({Target(service), "--user", "alice", "--timeout", "300", "login"}, c.input);
  EXPECT_EQ(ran.status, c.status) << ran.output;
  ExpectOneErrorLine(ran, c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, Failures, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Rysecurity, RefusedConnection) {
  // A port that was free a moment ago and that nothing listens on.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  const Ran ran = RunTool(
      {"127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "--user", "alice", "login"}, "pw\n");
  EXPECT_EQ(ran.status, 2) << ran.output;
  ExpectOneErrorLine(ran, "cannot connect");
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
};
void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

const UsageCase kUsageCases[] = {
    {"Nothing", {}},
    {"NoUser", {"127.0.0.1:1", "login"}},
    {"NoCommand", {"127.0.0.1:1", "--user", "alice"}},
    {"UnknownCommand", {"127.0.0.1:1", "--user", "alice", "fly"}},
    {"TooFewArguments", {"127.0.0.1:1", "--user", "alice", "get-access", "a"}},
    {"PortNotANumber", {"127.0.0.1:http", "--user", "alice", "login"}},
    {"PortOutOfRange", {"127.0.0.1:70000", "--user", "alice", "login"}},
    {"NoPort", {"127.0.0.1", "--user", "alice", "login"}},
    {"BadTimeout", {"127.0.0.1:1", "--user", "alice", "--timeout", "soon", "login"}},
    {"ValueTooLarge", {"127.0.0.1:1", "--user", "alice", "set-access", "a", "b", "256"}},
    {"HexValueTooLarge", {"127.0.0.1:1", "--user", "alice", "set-access", "a", "b", "0x100"}},
    {"HexValueWithTrailingText",
     {"127.0.0.1:1", "--user", "alice", "set-access", "a", "b", "0x1g"}},
    {"SeparatorInValue", {"127.0.0.1:1", "--user", "alice", "get-address", "a/b"}},
    {"PasswordOptionDoesNotExist", {"127.0.0.1:1", "--user", "a", "--password", "x", "login"}},
    {"OptionWithoutItsValue", {"127.0.0.1:1", "login", "--user"}},
    {"EmptyUserAfterEquals", {"127.0.0.1:1", "login", "--user="}},
    {"HelpTakesNoValue", {"--help=x"}},
    {"AfterDoubleDashNoOption", {"127.0.0.1:1", "login", "--", "--user", "a"}},
};

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, WrongArgumentsExitWithOneAndShowTheSynopsisOnStandardError) {
  const Ran ran = RunTool(GetParam().args, "pw\n");
  EXPECT_EQ(ran.status, 1) << ran.output;
  EXPECT_EQ(ran.output.rfind("rysecurity: ", 0), 0u) << ran.output;
  const std::size_t end = ran.output.find('\n');
  ASSERT_NE(end, std::string::npos) << ran.output;
  EXPECT_EQ(ran.output.substr(end + 1),
            "usage: rysecurity HOST:PORT --user NAME [--timeout MS] COMMAND [ARGS...]\n");
  // Nothing of it on standard output.
  EXPECT_EQ(RunTool(GetParam().args, "pw\n", "2>/dev/null").output, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Usage, ::testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Rysecurity, HelpOnStandardOutputListsTheExitStatusesAndTheBoundOfALogin) {
  const Ran ran = RunTool({"--help"}, "", "", false);
  EXPECT_EQ(ran.status, 0);
  for (const char* status : {"0  success", "1  wrong arguments", "2  could not connect",
                             "3  login failed", "4  no reply", "5  the service refused",
                             "6  no password", "7  the result could not be written",
                             "a login ends within 4 x MS"}) {
    EXPECT_NE(ran.output.find(status), std::string::npos) << status;
  }
  // --help wins wherever it stands.
  EXPECT_EQ(RunTool({"127.0.0.1:1", "login", "--help"}, "", "", false).output, ran.output);
}

TEST(Rysecurity, VersionNamesTheProgramAndItsVersion) {
  const Ran ran = RunTool({"--version"}, "", "", false);
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.output, std::string("rysecurity ") + RY_VERSION + "\n");
}

TEST(Rysecurity, OptionsMayFollowTheCommand) {
  ScriptedService service(Script({Connection({GoodLogin("alice", "pw", kTicket)})}));
  ASSERT_GT(service.port(), 0);
  const Ran ran = RunTool({Target(service), "login", "--user", "alice", "--timeout=20000"}, "pw\n");
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output, "000102030405060708090a0b0c0d0e0fa0b1c2ff\n");
}

TEST(Rysecurity, ALoginThatDoesNotMoveOnEndsWithinItsBound) {
  // The service never answers the password, but repeats "user/1" every 400 ms: each repeat is
  // a reply of the login, yet the login does not move on, so --timeout 500 ends it.
  std::vector<const char*> repeats(40, "user/1\n");
  std::string script = "{\"connections\": [[{\"expect\": \"user/alice\", \"reply\": [";
  for (std::size_t i = 0; i < repeats.size(); ++i) script += (i ? ", " : "") + Quoted(repeats[i]);
  script += "], \"gap_ms\": 400}]]}";
  ScriptedService service(script);
  ASSERT_GT(service.port(), 0);
  const auto began = std::chrono::steady_clock::now();
  const Ran ran =
      RunTool({Target(service), "--user", "alice", "--timeout", "500", "login"}, "pw\n");
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - began)
                          .count();
  EXPECT_EQ(ran.status, 4) << ran.output;
  ExpectOneErrorLine(ran, "did not move on within 500 ms");
  // Four steps of 500 ms at most, and far less than the 16 s of repeats.
  EXPECT_LT(tookMs, 8000) << "the repeats kept the login waiting";
}

TEST(Rysecurity, AnUnaskedSecondTicketIsNeverPrinted) {
  // Two tickets back to back: the first ends the login and is printed, whole, every time.
  const std::string both =
      "get_ticket/1/" + std::string(kTicket) + "\nget_ticket/1/" + std::string(40, 'e') + "\n";
  ScriptedService service(
      Script({Connection({Step("user/alice", {"user/1\n"}), Step("pass/pw", {"pass/1\n"}),
                          Step("login", {"login/1\n"}), Step("ticket", {both.c_str()})})}));
  ASSERT_GT(service.port(), 0);
  for (int run = 0; run < 20; ++run) {
    const Ran ran = RunTool({Target(service), "--user", "alice", "login"}, "pw\n");
    ASSERT_EQ(ran.status, 0) << ran.output;
    ASSERT_EQ(ran.output, "000102030405060708090a0b0c0d0e0fa0b1c2ff\n") << "run " << run;
  }
}

// A result that cannot be written is a failure of its own, for the ticket and for a reply.
struct LostOutputCase {
  const char* name;
  const char* redirection;
  std::vector<std::string> command;
  const char* message;
};
void PrintTo(const LostOutputCase& c, std::ostream* out) { *out << c.name; }

const LostOutputCase kLostOutputCases[] = {
    {"TicketToAFullDevice", ">/dev/full", {"login"}, "No space left on device"},
    {"TicketToAClosedOutput", ">&-", {"login"}, "standard output is closed"},
    {"ReplyToAFullDevice", ">/dev/full", {"get-access", "a", "b"}, "No space left on device"},
    {"ReplyToAClosedOutput", ">&-", {"get-access", "a", "b"}, "standard output is closed"},
    {"VersionToAFullDevice", ">/dev/full", {"--version"}, "No space left on device"},
};

class LostOutput : public ::testing::TestWithParam<LostOutputCase> {};

TEST_P(LostOutput, ExitsWithSevenAndSaysSo) {
  const LostOutputCase& c = GetParam();
  ScriptedService service(Script({Connection(
      {GoodLogin("alice", "pw", kTicket), Step("get_access/a/b", {"get_access/a/b/1/0F\n"})})}));
  ASSERT_GT(service.port(), 0);
  std::vector<std::string> args = {Target(service), "--user", "alice"};
  args.insert(args.end(), c.command.begin(), c.command.end());
  const Ran ran = RunTool(args, "pw\n", c.redirection);
  EXPECT_EQ(ran.status, 7) << ran.output;
  ExpectOneErrorLine(ran, c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, LostOutput, ::testing::ValuesIn(kLostOutputCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads the terminal's side until `want` has shown up (or the time is up); returns all of it.
std::string ReadTerminalUntil(int master, const std::string& want, std::string shown = {}) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (shown.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[256];
    const ssize_t n = read(master, chunk, sizeof chunk);
    if (n <= 0) break;
    shown.append(chunk, static_cast<std::size_t>(n));
  }
  return shown;
}

TEST(Rysecurity, PasswordFromATerminalIsNotEchoed) {
  ScriptedService service(Script({Connection({GoodLogin("alice", "typed", kTicket)})}));
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);

  // Standard input and standard error on the terminal, as at a shell; the ticket on a pipe.
  rytest::ChildProcess child;
  rytest::ChildProcess::Options options;
  options.inputFd = terminal;
  options.errorFd = terminal;
  ASSERT_TRUE(child.Start(RY_RYSECURITY, {Target(service), "--user", "alice", "login"}, options));
  close(terminal);
  // The prompt shows once echo is off; only then is the password typed.
  const std::string prompt = ReadTerminalUntil(master, "Password: ");
  ASSERT_NE(prompt.find("Password: "), std::string::npos) << prompt;
  ASSERT_EQ(write(master, "typed\n", 6), 6);
  auto [output, complete] = child.ReadAll(kWaitMs);
  EXPECT_TRUE(complete);
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_EQ(output, "000102030405060708090a0b0c0d0e0fa0b1c2ff\n");
  // What the terminal showed after the prompt: the line end, never the password.
  const std::string shown = ReadTerminalUntil(master, "\n", prompt);
  EXPECT_EQ(shown.find("typed"), std::string::npos) << shown;
  EXPECT_NE(shown.find('\n'), std::string::npos) << "the line end still shows";
  close(master);
}

}  // namespace
