// The security service client against the scripted service (security_service.py), a real TCP
// server on 127.0.0.1: the login exchange, every request and its reply, replies cut up or run
// together in receives, and the bound on a line that never ends.
#include "telnet/security_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tests/net_test_support.h"
#include "telnet/tests/scripted_service.h"

namespace {

using telnet_test::Connection;
using telnet_test::GoodLogin;
using telnet_test::Quoted;
using telnet_test::Script;
using telnet_test::ScriptedService;
using telnet_test::Step;

constexpr int kWait = 20000;  // generous bound for anything that should come quickly

const char* const kTicketUpper = "000102030405060708090A0B0C0D0E0FA0B1C2FF";
const char* const kTicketLower = "000102030405060708090a0b0c0d0e0fa0b1c2ff";
const unsigned char kTicket[20] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                   0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0xA0, 0xB1, 0xC2, 0xFF};

// Records the handler calls of a client, in order, as text.
class Recorder {
 public:
  void Access(const char* a, const char* b, std::uint8_t value) {
    Add("access " + Text(a) + " " + Text(b) + " " + std::to_string(value));
  }
  void Auth(const char* a, std::int32_t ok) { Add("auth " + Text(a) + " " + std::to_string(ok)); }
  void Address(const char* k, const char* address) {
    Add("address " + Text(k) + " " + Text(address));
  }

  void Attach(rySecurity_Client& client) {
    client.OnAccess =
        ryHandler<const char*, const char*, std::uint8_t>::Member<&Recorder::Access>(this);
    client.OnAuth = ryHandler<const char*, std::int32_t>::Member<&Recorder::Auth>(this);
    client.OnAddress = ryHandler<const char*, const char*>::Member<&Recorder::Address>(this);
  }

  // Waits until n calls have been recorded and returns them all.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(kWait), [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  static std::string Text(const char* s) { return s != nullptr ? s : "<null>"; }
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

// A client that is released at the end of the test, and a check that the test leaves no
// descriptor open once the client, the socket layer and the service are gone.
class SecurityClient : public ::testing::Test {
 protected:
  void SetUp() override { descriptorsBefore_ = rynet::OpenFds(); }
  void TearDown() override {
    if (client_ != nullptr) client_->Release();
    client_ = nullptr;
    service_.reset();
    EXPECT_TRUE(rynet::WaitFor([&] { return rynet::OpenFds() == descriptorsBefore_; }, kWait))
        << "descriptors left open";
  }

  // Makes the client (not connected yet) and starts the service with the script. The client is
  // made first, so that a test whose service could not start (no free port, say) fails at its
  // first check rather than on a client that is not there.
  void Start(const std::string& script) {
    client_ = new rySecurity_Client();
    service_ = std::make_unique<ScriptedService>(script);
    ASSERT_GT(service_->port(), 0) << "the scripted service did not start";
  }
  bool Open() { return service_->port() > 0 && client_->Open("127.0.0.1", service_->port()); }
  // True when the service found nothing wrong with what the client sent.
  void ExpectNoComplaints() {
    EXPECT_TRUE(service_->Reports("ERROR").empty()) << service_->Reports("ERROR")[0];
  }
  bool Ticket(const unsigned char (&want)[20]) const {
    return std::memcmp(client_->Ticket().data(), want, sizeof want) == 0;
  }

  std::unique_ptr<ScriptedService> service_;
  rySecurity_Client* client_ = nullptr;
  int descriptorsBefore_ = 0;
};

// --- The login exchange -----------------------------------------------------------------------

struct LoginCase {
  const char* name;
  const char* ticketField;
  bool succeeds;  // the service gave a whole ticket
};
void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.name; }

class WholeLogin : public SecurityClient, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(WholeLogin, EndsWithTheServicesTicketOrFailsAndHoldsNoPassword) {
  const LoginCase& c = GetParam();
  Start(Script({Connection({GoodLogin("alice", "pw", c.ticketField)})}));
  unsigned char initial[20];
  std::memcpy(initial, client_->Ticket().data(), sizeof initial);

  ASSERT_TRUE(Open());
  ASSERT_TRUE(client_->Login("alice", "pw"));
  EXPECT_EQ(client_->WaitResult(kWait), c.succeeds ? 1 : 0);
  EXPECT_EQ(client_->Result(), c.succeeds ? 1 : 0);
  // A success without a whole ticket would pass the made-up initial one off as the service's.
  EXPECT_TRUE(c.succeeds ? Ticket(kTicket) : Ticket(initial));
  EXPECT_FALSE(client_->HoldsPassword()) << "the password is wiped once sent";
  EXPECT_FALSE(client_->LoginUnderWay());
  EXPECT_EQ(client_->UserName().IsNull(), !c.succeeds) << "a failed login forgets the user";
  EXPECT_TRUE(service_->WaitFor("GOT 0 \"ticket\""));
  if (c.succeeds) {
    EXPECT_TRUE(client_->open.load());
  } else {
    EXPECT_TRUE(service_->WaitFor("EOF 0")) << "a failed login closes the connection";
  }
  EXPECT_FALSE(service_->Reports("FIRST 0 ok").empty()) << "a single zero byte opens the stream";
  ExpectNoComplaints();
}

const LoginCase kLoginCases[] = {
    {"UpperCaseTicket", kTicketUpper, true},
    {"LowerCaseTicket", kTicketLower, true},
    {"ShortTicketFails", "0A0B", false},
    {"EmptyTicketFails", "", false},
    // Forty characters, but no hexadecimal digits: no ticket either.
    {"FortyNonHexCharactersFail", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", false},
    {"FortyOneDigitsFail", "000102030405060708090A0B0C0D0E0FA0B1C2FF0", false},
};
INSTANTIATE_TEST_SUITE_P(Cases, WholeLogin, ::testing::ValuesIn(kLoginCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SecurityClient, FailedLoginClosesTheConnectionAndEndsAtOnce) {
  Start(Script({Connection({Step("user/alice", {"user/1\n"}), Step("pass/pw", {"pass/1\n"}),
                            Step("login", {"login/0\n"})})}));
  ASSERT_TRUE(Open());
  ASSERT_TRUE(client_->Login("alice", "pw"));
  EXPECT_EQ(client_->WaitResult(kWait), 0);
  EXPECT_EQ(client_->Result(), 0) << "ended, not timed out";
  EXPECT_TRUE(client_->UserName().IsNull());
  EXPECT_TRUE(service_->WaitFor("EOF 0")) << "the client closed the connection";
  EXPECT_TRUE(client_->closed.load());
  EXPECT_FALSE(client_->GetAccess("a", "b")) << "every request fails until Open connects again";
  ExpectNoComplaints();
}

TEST_F(SecurityClient, FailedLoginWipesAPasswordStillHeld) {
  // The service refuses before it ever asked for the password.
  Start(Script({Connection({Step("user/alice", {"login/0\n"})})}));
  ASSERT_TRUE(Open());
  ASSERT_TRUE(client_->Login("alice", "pw"));
  EXPECT_EQ(client_->WaitResult(kWait), 0);
  EXPECT_EQ(client_->Result(), 0);
  EXPECT_FALSE(client_->HoldsPassword());
  EXPECT_TRUE(service_->WaitFor("EOF 0"));
  EXPECT_TRUE(service_->Reports("LINE").empty()) << "nothing sent after the refusal";
}

TEST_F(SecurityClient, EmptyPasswordSendsNothingAfterTheUserReply) {
  Start(Script({Connection({Step("user/alice", {"user/1\n"})})}));
  ASSERT_TRUE(Open());
  ASSERT_TRUE(client_->Login("alice", ""));
  EXPECT_TRUE(service_->WaitFor("GOT 0 \"user/alice\""));
  EXPECT_EQ(client_->WaitResult(300), 0);
  EXPECT_EQ(client_->Result(), -1) << "the login never ended";
  // A marker request: the next line the service gets is this one, so nothing came before it.
  ASSERT_TRUE(client_->RequestTicket());
  EXPECT_TRUE(service_->WaitForPrefix("LINE 0") == "LINE 0 \"ticket\"");
}

TEST_F(SecurityClient, UnaskedUserAndPassRepliesSendNothing) {
  // "user/1" with no password held and "pass/1" with no login under way, before any request.
  Start(Script({Connection({Step(nullptr, {"user/1\npass/1\n"})})}));
  ASSERT_TRUE(Open());
  ASSERT_TRUE(client_->WaitConnected(kWait));
  EXPECT_EQ(client_->WaitResult(300), 0);
  ASSERT_TRUE(client_->RequestTicket());
  EXPECT_TRUE(service_->WaitForPrefix("LINE 0") == "LINE 0 \"ticket\"");
}

TEST_F(SecurityClient, LoginRepliesNobodyAskedForChangeNothing) {
  // First a "login/1" and a "login/0" while no login is under way; then a login whose user is
  // refused, answered at once with a "login/1" and a ticket that no "login" line asked for. No
  // ticket is asked for or taken, no login ends, the connection stays.
  const std::string unasked = "user/0\nlogin/1\nget_ticket/1/" + std::string(kTicketUpper) + "\n";
  Start(Script({Connection({Step(nullptr, {"login/1\nlogin/0\n"}),
                            Step("get_address/first", {"get_address/first/1/x\n"}),
                            Step("user/alice", {unasked.c_str()}),
                            Step("get_address/second", {"get_address/second/1/x\n"})})}));
  Recorder recorder;
  recorder.Attach(*client_);
  const rySecurity_Client::TicketBytes initial = client_->Ticket();
  ASSERT_TRUE(Open());
  ASSERT_TRUE(client_->WaitConnected(kWait));
  ASSERT_TRUE(client_->GetAddress("first"));
  // The replies before the marker's have been acted on by now, and whatever they made the
  // client send has been handed to the socket.
  EXPECT_EQ(recorder.WaitFor(1), std::vector<std::string>{"address first x"});
  EXPECT_TRUE(client_->open.load()) << "a login/0 that ends nothing closed the connection";
  ASSERT_TRUE(client_->Login("alice", "wrong"));
  ASSERT_TRUE(client_->GetAddress("second"));
  EXPECT_EQ(recorder.WaitFor(2)[1], "address second x");
  EXPECT_FALSE(client_->TicketAsked());
  EXPECT_EQ(client_->Result(), -1);
  EXPECT_EQ(client_->Ticket(), initial);
  EXPECT_TRUE(client_->open.load());
  client_->Logout();
  EXPECT_TRUE(service_->WaitFor("EOF 0"));
  EXPECT_TRUE(service_->Reports("LINE 0").empty()) << service_->Reports("LINE 0")[0];
  ExpectNoComplaints();
}

TEST_F(SecurityClient, RepliesSplitAcrossReceives) {
  // Every reply comes in pieces with pauses between them, so that each piece is a receive of
  // its own; one piece ends right after a carriage-return-free status, one inside the ticket.
  const std::string ticket = std::string("get_ticket/1/") + kTicketUpper + "\n";
  Start(Script({Connection(
      {Step("user/alice", {"us", "er/", "1", "\n"}, 40),
       Step("pass/pw", {"pass/1", "\n"}, 40), Step("login", {"l", "ogin/1\n"}, 40),
       Step("ticket", {ticket.substr(0, 20).c_str(), ticket.substr(20).c_str()}, 40)})}));
  ASSERT_TRUE(Open());
  ASSERT_TRUE(client_->Login("alice", "pw"));
  EXPECT_EQ(client_->WaitResult(kWait), 1);
  EXPECT_TRUE(Ticket(kTicket));
  ExpectNoComplaints();
}

TEST_F(SecurityClient, SeveralRepliesInOneReceive) {
  // The service answers ahead: "user" and "pass" in one piece, "login" and the ticket in one.
  const std::string both = std::string("login/1\nget_ticket/1/") + kTicketUpper + "\n";
  Start(Script({Connection({Step("user/alice", {"user/1\npass/1\n"}), Step("pass/pw"),
                            Step("login", {both.c_str()}), Step("ticket")})}));
  ASSERT_TRUE(Open());
  ASSERT_TRUE(client_->Login("alice", "pw"));
  EXPECT_EQ(client_->WaitResult(kWait), 1);
  EXPECT_TRUE(Ticket(kTicket));
  EXPECT_TRUE(service_->WaitFor("GOT 0 \"ticket\""));
  ExpectNoComplaints();
}

TEST_F(SecurityClient, TwoLoginsInARowTheFirstEndKeepsTheEventSet) {
  // The first login ends while nobody waits; the second is never answered.
  Start(Script({Connection({GoodLogin("alice", "a", kTicketUpper), Step("user/bob")})}));
  ASSERT_TRUE(Open());
  ASSERT_TRUE(client_->Login("alice", "a"));
  ASSERT_TRUE(rynet::WaitFor([&] { return client_->Result() == 1; }, kWait));
  ASSERT_TRUE(client_->Login("bob", "b"));
  EXPECT_TRUE(service_->WaitFor("GOT 0 \"user/bob\""));
  EXPECT_EQ(client_->WaitResult(0), 1) << "at once, with the first login's result";
  EXPECT_EQ(client_->WaitResult(300), 0) << "the second login has not ended";
  EXPECT_TRUE(client_->HoldsPassword()) << "bob's password waits for its user reply";
  client_->Logout();
  EXPECT_FALSE(client_->HoldsPassword()) << "Logout wipes it";
  EXPECT_TRUE(client_->UserName().IsNull());
  ExpectNoComplaints();
}

TEST_F(SecurityClient, LoginAgainOnANewConnectionAfterLogout) {
  Start(Script({Connection({GoodLogin("alice", "a", kTicketLower)}),
                Connection({GoodLogin("bob", "b", kTicketUpper)})}));
  ASSERT_TRUE(Open());
  ASSERT_TRUE(client_->Login("alice", "a"));
  EXPECT_EQ(client_->WaitResult(kWait), 1);
  client_->Logout();
  EXPECT_TRUE(service_->WaitFor("EOF 0"));
  ASSERT_TRUE(Open());
  ASSERT_TRUE(client_->Login("bob", "b"));
  EXPECT_EQ(client_->WaitResult(kWait), 1);
  EXPECT_TRUE(service_->WaitFor("GOT 1 \"ticket\""));
  EXPECT_FALSE(service_->Reports("FIRST 1 ok").empty());
  ExpectNoComplaints();
}

TEST_F(SecurityClient, ValuesTheWireCannotCarryAreNotSent) {
  Start(Script({Connection({})}));
  ASSERT_TRUE(Open());
  ASSERT_TRUE(client_->WaitConnected(kWait));
  EXPECT_FALSE(client_->Login("bob\nset_access/bob/root/FF", "pw"));
  EXPECT_FALSE(client_->Login("bob", "pw/extra"));
  EXPECT_FALSE(client_->HoldsPassword());
  EXPECT_FALSE(client_->GetAccess("a/b", "c"));
  ASSERT_TRUE(client_->RequestTicket());
  EXPECT_TRUE(service_->WaitForPrefix("LINE 0") == "LINE 0 \"ticket\"");
}

TEST_F(SecurityClient, OpenOnAConnectedClientReconnects) {
  Start(Script({Connection({}),
                Connection({Step("get_address/k", {"get_address/k/1/x\n"})})}));
  Recorder recorder;
  recorder.Attach(*client_);
  ASSERT_TRUE(Open());
  ASSERT_TRUE(client_->WaitConnected(kWait));
  ASSERT_TRUE(service_->WaitFor("ACCEPT 0"));
  EXPECT_TRUE(Open());
  EXPECT_TRUE(client_->WaitConnected(kWait));
  EXPECT_TRUE(service_->WaitFor("EOF 0")) << "the first connection was not closed";
  ASSERT_TRUE(client_->GetAddress("k"));
  EXPECT_EQ(recorder.WaitFor(1), std::vector<std::string>{"address k x"});
  EXPECT_TRUE(service_->WaitFor("GOT 1 \"get_address/k\""));
  ExpectNoComplaints();
}

TEST_F(SecurityClient, OpenWithAnEmptyHostUsesTheColonAndPortAlone) {
  Start(Script({Connection({})}));
  client_->Open(ryString(), service_->port());
  EXPECT_EQ(std::string(client_->ServerAddress().c_str()), ":" + std::to_string(service_->port()));
  EXPECT_FALSE(client_->WaitConnected(2000));
}

// --- Requests and replies ---------------------------------------------------------------------

struct RequestCase {
  const char* name;
  std::function<bool(rySecurity_Client&)> send;
  const char* line;     // what the service must receive
  const char* reply;    // what it answers
  const char* handled;  // the handler call it makes, or null for none
};
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

const RequestCase kRequestCases[] = {
    {"GetAccess", [](rySecurity_Client& c) { return c.GetAccess("a", "b"); }, "get_access/a/b",
     "get_access/a/b/1/0F\n", "access a b 15"},
    {"GetAccessOneFF", [](rySecurity_Client& c) { return c.GetAccess("a", "b"); },
     "get_access/a/b", "get_access/a/b/1/1FF\n", "access a b 255"},
    {"GetAccessRefused", [](rySecurity_Client& c) { return c.GetAccess("a", "b"); },
     "get_access/a/b", "get_access/a/b/0/0F\n", "access a b 0"},
    {"GetAccessNothingAfterStatus", [](rySecurity_Client& c) { return c.GetAccess("a", "b"); },
     "get_access/a/b", "get_access/a/b/1\n", "access a b 0"},
    {"GetAccessEmptyMiddleField", [](rySecurity_Client& c) { return c.GetAccess("a", "b"); },
     "get_access/a/b", "get_access/a//1/0F\n", "access a <null> 0"},
    {"SetAccess", [](rySecurity_Client& c) { return c.SetAccess("a", "b", 10); },
     "set_access/a/b/0A", "set_access/1\n", nullptr},
    {"CreateUser", [](rySecurity_Client& c) { return c.CreateUser("carol", "pw"); },
     "create_user/carol/pw", "create_user/1\n", nullptr},
    {"GetAddress", [](rySecurity_Client& c) { return c.GetAddress("k"); }, "get_address/k",
     "get_address/k/1/10.0.0.1:80\n", "address k 10.0.0.1:80"},
    {"GetAddressBackslashAndTrailing", [](rySecurity_Client& c) { return c.GetAddress("k"); },
     "get_address/k", "get_address\\k\\1\\10.0.0.1:80/\n", "address k 10.0.0.1:80"},
    {"GetAddressRefused", [](rySecurity_Client& c) { return c.GetAddress("k"); },
     "get_address/k", "get_address/k/0/10.0.0.1:80\n", "address k <null>"},
    {"SetAddress", [](rySecurity_Client& c) { return c.SetAddress("a", "b"); },
     "set_address/a/b", "set_address/1\n", nullptr},
    {"AddAddress", [](rySecurity_Client& c) { return c.AddAddress("a", "b"); },
     "add_address/a/b", "add_address/1\n", nullptr},
    {"RemoveAddress", [](rySecurity_Client& c) { return c.RemoveAddress("a", "b"); },
     "remove_address/a/b", "remove_address/1\n", nullptr},
    {"Auth", [](rySecurity_Client& c) { return c.Auth("a", 1, 65536); }, "auth/a/0001/10000",
     "auth/a/1\n", "auth a 1"},
    {"AuthRefused", [](rySecurity_Client& c) { return c.Auth("a", 0xBEEF, 2); },
     "auth/a/BEEF/0002", "auth/a/1\r\n", "auth a 0"},
    {"RequestTicket", [](rySecurity_Client& c) { return c.RequestTicket(); }, "ticket",
     "ticket/1\n", nullptr},
};

class Requests : public SecurityClient, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, SendTheLineAndHandTheReplyOn) {
  const RequestCase& c = GetParam();
  // After the reply, the service answers a marker request so that a handler call that should
  // not happen would have happened by then.
  Start(Script({Connection({Step(c.line, {c.reply}), Step("get_address/marker",
                                                          {"get_address/marker/1/x\n"})})}));
  Recorder recorder;
  recorder.Attach(*client_);
  ASSERT_TRUE(Open());
  ASSERT_TRUE(client_->WaitConnected(kWait));
  ASSERT_TRUE(c.send(*client_));
  ASSERT_TRUE(client_->GetAddress("marker"));
  std::vector<std::string> want;
  if (c.handled != nullptr) want.emplace_back(c.handled);
  want.emplace_back("address marker x");
  EXPECT_EQ(recorder.WaitFor(want.size()), want);
  ExpectNoComplaints();
  EXPECT_EQ(client_->Result(), -1) << "replies other than the login's end no login";
}

INSTANTIATE_TEST_SUITE_P(Cases, Requests, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SecurityClient, RequestsOnAClosedConnectionFail) {
  Start(Script({Connection({})}));
  // Never opened.
  EXPECT_FALSE(client_->GetAccess("a", "b"));
  EXPECT_FALSE(client_->RequestTicket());
  EXPECT_TRUE(client_->Logout());
}

// --- Many threads at once ---------------------------------------------------------------------

TEST_F(SecurityClient, RequestsFromSeveralThreadsWhileRepliesArrive) {
  // Requests and logins from five threads on one connection while the replies, and the login
  // steps they drive, come in on the socket layer's workers.
  Start(R"({"connections": [[{"serve": {"get_access": "get_access/a/b/1/0F\n",
                                         "auth": "auth/a/1\n", "user": "user/1\n",
                                         "pass": "pass/1\n"}}]]})");
  Recorder recorder;
  recorder.Attach(*client_);
  ASSERT_TRUE(Open());
  ASSERT_TRUE(client_->WaitConnected(kWait));
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) refused += client_->GetAccess("a", "b") ? 0 : 1;
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) refused += client_->Auth("a", i, 2 * i) ? 0 : 1;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kEach / 2; ++i) {
      refused += client_->Login("alice", "pw") ? 0 : 1;
      (void)client_->HoldsPassword();
      (void)client_->UserName();
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  const std::vector<std::string> calls = recorder.WaitFor(4 * kEach);
  EXPECT_EQ(calls.size(), 4u * kEach);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "access a b 15"), 3 * kEach);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "auth a 1"), kEach);
  client_->Logout();
  EXPECT_FALSE(service_->WaitForPrefix("SERVED 0").empty());
  ExpectNoComplaints();
}

// --- The initial ticket -----------------------------------------------------------------------

std::uint64_t LittleEndian(const unsigned char* bytes, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | bytes[i];
  return v;
}


// --- Lines and sends of the reply handler against the application's ---------------------------

// A security client that counts the reply lines it has finished acting on.
class CountingClient : public rySecurity_Client {
 public:
  void OnLine(const char* line) override {
    rySecurity_Client::OnLine(line);
    if (std::strncmp(line, "login/", 6) == 0) logins.fetch_add(1, std::memory_order_release);
    lines.fetch_add(1, std::memory_order_release);
  }
  std::atomic<int> lines{0};
  std::atomic<int> logins{0};
};

TEST(SecurityClientLines, LinesAfterAFailedLoginInTheSameReceiveAreNotActedOn) {
  // "login/0" ends the login as failed and closes the connection; a "get_ticket/1" that came
  // in the same receive belongs to that closed connection and must change nothing.
  ScriptedService service(Script({Connection(
      {Step("user/alice", {"user/1\n"}), Step("pass/pw", {"pass/1\n"}),
       Step("login", {("login/0\nget_ticket/1/" + std::string(kTicketUpper) + "\n").c_str()})})}));
  ASSERT_GT(service.port(), 0);
  auto* client = new CountingClient();
  const rySecurity_Client::TicketBytes initial = client->Ticket();
  ASSERT_TRUE(client->Open("127.0.0.1", service.port()));
  ASSERT_TRUE(client->WaitConnected(kWait));
  ASSERT_TRUE(client->Login("alice", "pw"));
  // The failed login closed the connection, and the receive that brought both lines has been
  // handled to its end (a closed socket posts no further receive).
  ASSERT_TRUE(rynet::WaitFor(
      [&] { return client->closed.load() && client->receives.Count() == 0; }, kWait));
  EXPECT_EQ(client->lines.load(), 3) << "user, pass and login acted on, nothing after";
  EXPECT_EQ(client->Result(), 0) << "the failed login's result was replaced by a line of the "
                                    "connection the client had closed";
  EXPECT_EQ(client->Ticket(), initial) << "the ticket was replaced after the failed login";
  client->Release();
}

std::string SendState(const rySocket& s) {
  return "sends in flight " + std::to_string(s.sends.Count()) + ", waiting for them " +
         std::to_string(s.sendsWaitingForRoom.load()) + ", bytes queued " +
         std::to_string(s.queuedBytes.load()) + ", open " + std::to_string(s.open.load());
}

// Asks for a ticket on every "login/1" itself (one the client does not take as a login step,
// since no "login" line of its own asked for it).
class TicketAsker : public CountingClient {
 public:
  void OnLine(const char* line) override {
    CountingClient::OnLine(line);
    if (std::strcmp(line, "login/1") == 0 && !TicketAsked()) RequestTicket();
  }
};

TEST(SecurityClientSends, LoginStepsNeitherSplitNorHoldUpALongRequest) {
  // The service answers every "ticket" with a ticket and a new "login/1", on which the
  // application's reply handler asks for the next ticket, so "ticket" keeps going out from a
  // worker thread while the application thread sends get_address
  // requests longer than one send. Every line the service reads must be one of the two, whole,
  // and no request may wait for ever. The service lives 20 s: a request that hangs is let go
  // when the service goes away.
  constexpr int kLogins = 100;
  const std::string key(2000, 'k');
  const std::string request = "get_address/" + key;
  const std::string answer = std::string("get_ticket/1/") + kTicketUpper + "\nlogin/1\n";
  ScriptedService service("{\"connections\": [[{\"reply\": [\"login/1\\n\"], \"serve\": "
                          "{\"ticket\": " + Quoted(answer) + "}, \"allowed\": [\"ticket\", " +
                          Quoted(request) + "]}]]}",
                          20);
  ASSERT_GT(service.port(), 0);

  auto* client = new TicketAsker();
  ASSERT_TRUE(client->Open("127.0.0.1", service.port()));
  ASSERT_TRUE(client->WaitConnected(kWait));
  int sent = 0;
  long longestMs = 0;
  bool refused = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
  std::string state;  // the socket's sends when a request was refused
  while (client->logins.load() < kLogins && sent < 2000 &&
         std::chrono::steady_clock::now() < until) {
    const auto began = std::chrono::steady_clock::now();
    refused = !client->GetAddress(key.c_str());
    if (refused) state = SendState(*client);
    longestMs = std::max<long>(longestMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - began)
                                              .count());
    if (refused) break;
    ++sent;
  }
  EXPECT_FALSE(refused) << "a request failed after " << longestMs << " ms, when the service "
                        << "went away, after " << sent << " requests; " << state;
  EXPECT_LT(longestMs, kWait) << "a request was held up";
  EXPECT_TRUE(rynet::WaitFor([&] { return client->logins.load() >= kLogins; }, kWait))
      << "the reply handler is held up in a send after " << client->logins.load()
      << " login replies; " << SendState(*client);
  // Logout closes at once, and what is still queued then never goes out: first every request
  // sent must have left (the queue is first in, first out, so a moment with nothing queued or
  // in flight means all of them have, whatever tickets the reply handler sends afterwards).
  EXPECT_TRUE(rynet::WaitFor([&] { return client->sends.Count() == 0; }, kWait))
      << "the requests never all went out; " << SendState(*client);
  // The service has read every line once the client has gone; none of them was torn.
  client->Logout();
  EXPECT_FALSE(service.WaitForPrefix("SERVED 0", kWait).empty());
  EXPECT_FALSE(service.WaitForPrefix("COUNT 0 1", kWait).empty());
  EXPECT_TRUE(service.Reports("ERROR").empty()) << service.Reports("ERROR")[0];
  EXPECT_EQ(service.Reports("COUNT 0 1 ")[0], "COUNT 0 1 " + std::to_string(sent));
  EXPECT_GE(std::stoi(service.Reports("COUNT 0 0 ")[0].substr(10)), kLogins - 1);
  client->Release();
}

TEST(InitialTicket, TimeCountPseudoRandomBytesAndZeros) {
  // 100 ns ticks from 1601 to 1970, to read the ticket's time against the system clock.
  constexpr std::uint64_t kTicksTo1970 = 116444736000000000ull;
  auto* first = new rySecurity_Client();
  auto* second = new rySecurity_Client();
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const std::uint64_t now = kTicksTo1970 + static_cast<std::uint64_t>(sinceEpoch.count()) * 10;
  const rySecurity_Client::TicketBytes tickets[] = {first->Ticket(), second->Ticket()};
  for (const rySecurity_Client::TicketBytes& ticket : tickets) {
    const std::uint64_t time = LittleEndian(ticket.data(), 8);
    EXPECT_LE(time, now);
    EXPECT_GT(time + 60ull * 10000000ull, now) << "the current UTC time, within a minute";
    for (int i = 12; i < 16; ++i) EXPECT_LE(ticket[i], 254);
    for (int i = 16; i < 20; ++i) EXPECT_EQ(ticket[i], 0);
  }
  EXPECT_EQ(LittleEndian(tickets[1].data() + 8, 4), LittleEndian(tickets[0].data() + 8, 4) + 1)
      << "a process-wide count of tickets made";
  first->Release();
  second->Release();
}

// --- The bound on a line that never ends ------------------------------------------------------

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

TEST_F(SecurityClient, PeerThatNeverEndsItsLineIsCutOffAtTheBound) {
  // One good line, then 64 MiB without a line feed. The client takes the line, keeps at most
  // 64 KiB of the rest, closes the connection and delivers nothing more.
  constexpr long kFlood = 64L << 20;
  Start("{\"connections\": [[" + Step(nullptr, {"get_address/k/1/first\n"}) +
        ", {\"flood\": " + std::to_string(kFlood) + "}]]}");
  Recorder recorder;
  recorder.Attach(*client_);
  const long before = ResidentKiB();
  ASSERT_TRUE(Open());
  // Not WaitConnected: the flood may have opened and cut off the connection already, and the
  // line it delivered shows that the connection was made.
  EXPECT_TRUE(rynet::WaitFor([&] { return client_->closed.load(); }, kWait)) << "cut off";
  const std::string flood = service_->WaitForPrefix("FLOOD 0");
  ASSERT_FALSE(flood.empty());
  const long sent = std::stol(flood.substr(8));
  EXPECT_GE(sent, static_cast<long>(ryTelnet::TCPString::kMaxLine));
  EXPECT_LT(sent, kFlood) << "the service could not send it all: the client stopped reading";
  EXPECT_EQ(recorder.WaitFor(1), std::vector<std::string>{"address k first"});
  const long after = ResidentKiB();
  EXPECT_LT(after - before, 16L * 1024) << "resident memory grew by " << (after - before)
                                         << " KiB";
}

// --- What a hostile service can make the client hold ------------------------------------------

// The application thread sends requests until one is held up in its send because the service
// has stopped reading, and keeps it there until the connection goes.
class BlockedSender {
 public:
  explicit BlockedSender(rySecurity_Client& client) : client_(client) {
    thread_ = std::thread([this] {
      const std::string key(2000, 'k');
      while (client_.GetAddress(key.c_str())) sent_.fetch_add(1, std::memory_order_relaxed);
    });
  }
  // Closes the connection, which lets the held-up send go, and waits for the thread.
  ~BlockedSender() {
    client_.sckClose();
    thread_.join();
  }
  // True once a send of the application thread waits for the service to read.
  bool Blocked() const { return client_.sendsWaitingForRoom.load() > 0; }

 private:
  rySecurity_Client& client_;
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// The script of a service that reads one line ("get_address/start"), then waits for the test
// to connect to it a second time, and then sends `bytes` bytes of `text` over and over without
// reading, then the line `after`.
std::string FloodScript(const std::string& text, long bytes, const std::string& after) {
  return "{\"connections\": [[{\"expect\": \"get_address/start\"}, {\"await_accept\": 1, "
         "\"flood\": " + std::to_string(bytes) + ", \"flood_text\": " + Quoted(text) + "}, " +
         Step(nullptr, {after.c_str()}) + "], []]}";
}

TEST_F(SecurityClient, RepeatedLoginOneWhileTheServiceDoesNotReadAsksForOneTicket) {
  // The "login" line is answered with a flood of "login/1". Each would ask for a ticket, and
  // while the application thread is held up in its send each "ticket" line would wait in
  // memory for it: about 260 bytes kept for every 8 received. Only the first answers the
  // "login" line, and one ticket request is out at a time, so one line waits at most.
  constexpr long kFlood = 2L << 20;  // 262144 lines of "login/1"
  Start("{\"connections\": [[" + Step("user/alice", {"user/1\n"}) + ", " +
        Step("pass/pw", {"pass/1\n"}) + ", {\"expect\": \"login\", \"await_accept\": 1, " +
        "\"flood\": " + std::to_string(kFlood) + ", \"flood_text\": \"login/1\\n\"}, " +
        Step(nullptr, {"get_address/end/1/x\n"}) + "], []]}");
  Recorder recorder;
  recorder.Attach(*client_);
  ASSERT_TRUE(Open());
  ASSERT_TRUE(client_->Login("alice", "pw"));
  ASSERT_TRUE(service_->WaitFor("GOT 0 \"login\""));
  const long before = ResidentKiB();
  {
    BlockedSender sender(*client_);
    ASSERT_TRUE(rynet::WaitFor([&] { return sender.Blocked(); }, kWait));
    const rynet::Fd go = rynet::ConnectTo(static_cast<std::uint16_t>(service_->port()));
    EXPECT_EQ(recorder.WaitFor(1), std::vector<std::string>{"address end x"})
        << "the flood was not read to its end";
    EXPECT_FALSE(service_->WaitForPrefix("FLOOD 0").empty());
    const long after = ResidentKiB();
    EXPECT_LE(client_->PeakQueuedTexts(), 1u) << "texts left for the sending thread";
    // Without the bound it grows by some 70 MiB here (more under a sanitizer, whose shadow
    // memory also grows a little with a bounded run).
    const long boundKiB = (rynet::kSanitized ? 64L : 16L) * 1024;
    EXPECT_LT(after - before, boundKiB) << "resident memory grew by " << (after - before)
                                        << " KiB";
    EXPECT_TRUE(client_->TicketAsked());
    client_->Logout();
  }
  EXPECT_EQ(client_->QueuedTexts(), 0u) << "what was left is let go with the connection";
}

// Makes a request from inside every get_access answer: a handler that keeps the client busy
// for as long as the service keeps answering.
class Echoer {
 public:
  explicit Echoer(rySecurity_Client& client) : client_(client) {
    client.OnAccess =
        ryHandler<const char*, const char*, std::uint8_t>::Member<&Echoer::Access>(this);
  }
  void Access(const char*, const char*, std::uint8_t) {
    if (!client_.GetAccess("a", "b")) refused.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<int> refused{0};

 private:
  rySecurity_Client& client_;
};

TEST_F(SecurityClient, TextsLeftForTheSendingThreadAreBoundedAndTheConnectionIsDropped) {
  // A service that stops reading and floods get_access answers, each of which makes the
  // handler send a request from the worker while the application thread is held up.
  Start(FloodScript("get_access/a/b/1/0F\n", 1L << 20, "get_address/end/1/x\n"));
  Echoer echoer(*client_);
  ASSERT_TRUE(Open());
  ASSERT_TRUE(client_->WaitConnected(kWait));
  ASSERT_TRUE(client_->GetAddress("start"));
  {
    BlockedSender sender(*client_);
    ASSERT_TRUE(rynet::WaitFor([&] { return sender.Blocked(); }, kWait));
    const rynet::Fd go = rynet::ConnectTo(static_cast<std::uint16_t>(service_->port()));
    EXPECT_TRUE(rynet::WaitFor([&] { return client_->closed.load(); }, kWait))
        << "the connection was not dropped; texts waiting: " << client_->QueuedTexts();
    EXPECT_EQ(client_->LastFault(), ryTelnet::TCPString::Fault::kSendQueueFull);
    EXPECT_EQ(client_->PeakQueuedTexts(), ryTelnet::TCPString::kMaxQueuedTexts);
    // The handler's request that would have passed the bound is refused (it returns once the
    // close it made is done).
    EXPECT_TRUE(rynet::WaitFor([&] { return echoer.refused.load() >= 1; }, kWait));
    EXPECT_TRUE(service_->WaitFor("EOF 0", kWait));
  }  // the held-up send fails with the connection
  EXPECT_EQ(client_->QueuedTexts(), 0u);
  client_->OnAccess = {};
}

// Makes a request longer than one send from inside every get_access answer, on the worker,
// where a send that finds the socket's queue full is refused at once.
class LongRequester {
 public:
  explicit LongRequester(rySecurity_Client& client) : client_(client) {
    client.OnAccess =
        ryHandler<const char*, const char*, std::uint8_t>::Member<&LongRequester::Access>(this);
    client.OnAddress =
        ryHandler<const char*, const char*>::Member<&LongRequester::Address>(this);
  }
  void Access(const char*, const char*, std::uint8_t) {
    if (client_.SetAddress("a", kValue.c_str())) {
      taken.fetch_add(1, std::memory_order_relaxed);
    } else {
      refused.fetch_add(1, std::memory_order_relaxed);
    }
  }
  void Address(const char*, const char*) { ended.store(true, std::memory_order_release); }

  static inline const std::string kValue = std::string(3000, 'b');
  std::atomic<int> taken{0};
  std::atomic<int> refused{0};
  std::atomic<bool> ended{false};

 private:
  rySecurity_Client& client_;
};

TEST_F(SecurityClient, RequestsFromAHandlerGoOutWholeOrNotAtAllWhenTheQueueIsFull) {
  // The service floods get_access answers without reading; each makes the handler send a
  // request of three pieces, which soon finds the socket's (small) queue full. Then the service
  // reads everything: every line must be a whole request. (The flood is whole answers, so that
  // the last line is not glued to the one after it.)
  const std::string request = "set_address/a/" + LongRequester::kValue;
  Start("{\"connections\": [[{\"flood\": 262140, \"flood_text\": \"get_access/a/b/1/0F\\n\"}, "
        "{\"reply\": [\"get_address/end/1/x\\n\"], \"serve\": {}, \"allowed\": [" +
        Quoted(request) + "]}]]}");
  LongRequester requester(*client_);
  client_->sendQueueLimit.store(8192);
  ASSERT_TRUE(Open());
  EXPECT_TRUE(rynet::WaitFor([&] { return requester.ended.load(); }, kWait));
  EXPECT_TRUE(rynet::WaitFor([&] { return client_->sends.Count() == 0; }, kWait));
  EXPECT_GT(requester.refused.load(), 0) << "the queue never filled: the test shows nothing";
  EXPECT_EQ(client_->LastFault(), ryTelnet::TCPString::Fault::kNone);
  client_->Logout();
  EXPECT_FALSE(service_->WaitForPrefix("SERVED 0", kWait).empty());
  EXPECT_FALSE(service_->WaitForPrefix("COUNT 0 0", kWait).empty());
  EXPECT_TRUE(service_->Reports("ERROR").empty()) << service_->Reports("ERROR")[0];
  EXPECT_EQ(service_->Reports("COUNT 0 0 ")[0],
            "COUNT 0 0 " + std::to_string(requester.taken.load()));
  client_->OnAccess = {};
  client_->OnAddress = {};
}

// --- A handler that ends the client while a request is under way ------------------------------

// Flags of a client that live outside it, so that they can be read after it has gone.
struct EndSignals {
  std::mutex mutex;
  std::condition_variable changed;
  bool handlerDone = false;
  bool destroyed = false;
  bool destroyedInsideRequest = false;

  void Set(bool EndSignals::*flag) {
    std::lock_guard<std::mutex> lock(mutex);
    this->*flag = true;
    changed.notify_all();
  }
  bool WaitFor(bool EndSignals::*flag, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return this->*flag; });
  }
};

// Its get_access answer ends it: Logout, then the last reference goes, on the worker. Its send
// of the get_access line returns only once that has happened (and, had the handler freed it,
// once it has gone), so the request is still inside the client when its end comes.
class EndedInHandler : public rySecurity_Client {
 public:
  explicit EndedInHandler(EndSignals& signals) : signals_(signals) {
    OnAccess =
        ryHandler<const char*, const char*, std::uint8_t>::Member<&EndedInHandler::End>(this);
  }
  ~EndedInHandler() override { signals_.Set(&EndSignals::destroyed); }

  bool sckSend(const char* data, int length, const ryAddress* to, unsigned timeoutMs) override {
    EndSignals& signals = signals_;  // a copy of the reference: nothing of this is read after
    const bool request = std::strncmp(data, "get_access", 10) == 0;
    const bool sent = rySecurity_Client::sckSend(data, length, to, timeoutMs);
    if (request && sent) {
      signals.WaitFor(&EndSignals::handlerDone, kWait);
      // Gone by now, if the handler's Release was the last one: it is let go at once.
      if (signals.WaitFor(&EndSignals::destroyed, 500)) {
        signals.Set(&EndSignals::destroyedInsideRequest);
      }
    }
    return sent;
  }

 private:
  void End(const char*, const char*, std::uint8_t) {
    EndSignals& signals = signals_;
    Logout();
    Release();
    signals.Set(&EndSignals::handlerDone);
  }
  EndSignals& signals_;
};

TEST(SecurityClientLifetime, AHandlerThatReleasesTheLastReferenceWaitsForTheRequestUnderWay) {
  ScriptedService service(
      Script({Connection({Step("get_access/a/b", {"get_access/a/b/1/0F\n"})})}));
  ASSERT_GT(service.port(), 0);
  EndSignals signals;
  auto* client = new EndedInHandler(signals);
  ASSERT_TRUE(client->Open("127.0.0.1", service.port()));
  ASSERT_TRUE(client->WaitConnected(kWait));
  EXPECT_TRUE(client->GetAccess("a", "b"));
  // From here on the client is not touched: its last reference has gone.
  EXPECT_TRUE(signals.WaitFor(&EndSignals::handlerDone, kWait));
  EXPECT_FALSE(signals.destroyedInsideRequest) << "freed while GetAccess was still inside it";
  EXPECT_TRUE(signals.WaitFor(&EndSignals::destroyed, kWait)) << "never freed";
  EXPECT_TRUE(service.WaitFor("EOF 0", kWait));
}

// --- Open while lines are being delivered ------------------------------------------------------

TEST_F(SecurityClient, ConnectWhileLinesAreDeliveredIsRaceFree) {
  // Every connection floods lines; each round connects, waits for a line of the new
  // connection, and connects again while the flood is being delivered. (Under ThreadSanitizer this shows
  // whether the connect's target and a delivery's copy of it are kept apart.)
  Start("{\"connections\": [[{\"flood\": 1048576, \"flood_text\": \"get_address/k/1/x\\n\"}]]}");
  std::atomic<int> lines{0};
  struct Counter {
    std::atomic<int>* lines;
    void Address(const char*, const char*) { lines->fetch_add(1, std::memory_order_relaxed); }
  } counter{&lines};
  client_->OnAddress = ryHandler<const char*, const char*>::Member<&Counter::Address>(&counter);
  constexpr int kRounds = 100;
  int delivered = 0;
  const ryString address = ryString::Format("127.0.0.1:%d", service_->port());
  for (int round = 0; round < kRounds; ++round) {
    const int before = lines.load();
    // Straight to the socket's connect, which does not close first: on a connected socket it
    // fails, after it has taken the target, and closes; the next round connects again. A round
    // whose connect failed so waits for nothing (lines of the closed connection may still
    // come, or not, as the machine's load decides).
    if (!client_->Connect(address)) continue;
    if (rynet::WaitFor([&] { return lines.load() > before; }, kWait)) ++delivered;
  }
  client_->Logout();
  client_->OnAddress = {};
  EXPECT_GT(delivered, kRounds / 4) << "too few rounds opened during a delivery";
}

// --- Tickets ----------------------------------------------------------------------------------

TEST_F(SecurityClient, AnUnaskedSecondTicketChangesNothing) {
  // Two tickets back to back in one piece: the first answers the request and ends the login;
  // the second answers nothing. A thread reads the ticket all along: every copy is a whole
  // ticket, the initial one or the first.
  const std::string second(40, 'E');
  const std::string both = std::string("get_ticket/1/") + kTicketUpper + "\nget_ticket/1/" +
                           second + "\n";
  Start(Script({Connection({Step("user/alice", {"user/1\n"}), Step("pass/pw", {"pass/1\n"}),
                            Step("login", {"login/1\n"}), Step("ticket", {both.c_str()}),
                            Step("get_address/marker", {"get_address/marker/1/x\n"})})}));
  Recorder recorder;
  recorder.Attach(*client_);
  const rySecurity_Client::TicketBytes initial = client_->Ticket();
  rySecurity_Client::TicketBytes first;
  std::memcpy(first.data(), kTicket, first.size());
  std::atomic<int> torn{0};
  // Joined when it goes, also when a check below ends the test early.
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const rySecurity_Client::TicketBytes seen = client_->Ticket();
      if (seen != initial && seen != first) torn.fetch_add(1, std::memory_order_relaxed);
    }
  });
  ASSERT_TRUE(Open());
  ASSERT_TRUE(client_->Login("alice", "pw"));
  EXPECT_EQ(client_->WaitResult(kWait), 1);
  // The marker's answer comes after the second ticket, so that one has been read by then.
  ASSERT_TRUE(client_->GetAddress("marker"));
  EXPECT_EQ(recorder.WaitFor(1), std::vector<std::string>{"address marker x"});
  reader.request_stop();
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(Ticket(kTicket)) << "the unasked ticket replaced the login's";
  EXPECT_EQ(client_->WaitResult(0), 0) << "the unasked ticket ended a second login";
  ExpectNoComplaints();
}

// --- The password goes only to its own connection ----------------------------------------------

// The service that is opened after the login: it sends "user/1" unasked, then a marker answer
// so that the test knows the "user/1" has been read, and reads what comes.
std::string UnaskingService() {
  return Script({Connection({Step(nullptr, {"user/1\nget_address/k/1/x\n"})})});
}

// Opens the unasking service and checks that the password never reaches it.
void ExpectNoPasswordFor(rySecurity_Client& client, ScriptedService& other) {
  Recorder recorder;
  recorder.Attach(client);
  ASSERT_GT(other.port(), 0);
  ASSERT_TRUE(client.Open("127.0.0.1", other.port()));
  ASSERT_TRUE(client.WaitConnected(kWait));
  EXPECT_EQ(recorder.WaitFor(1), std::vector<std::string>{"address k x"});
  EXPECT_FALSE(client.HoldsPassword());
  // A marker line: the next line the service reads is this one, so nothing came before it.
  ASSERT_TRUE(client.RequestTicket());
  EXPECT_EQ(other.WaitForPrefix("LINE 0"), "LINE 0 \"ticket\"");
  client.OnAccess = {};
  client.OnAuth = {};
  client.OnAddress = {};
}

TEST_F(SecurityClient, PasswordIsForgottenWhenItsConnectionEnds) {
  // Service A refuses the user and closes; the password held for A must not go to B.
  Start(Script({Connection({Step("user/alice", {"user/0\n"}), telnet_test::Close()})}));
  ASSERT_TRUE(Open());
  ASSERT_TRUE(client_->Login("alice", "pw"));
  EXPECT_TRUE(service_->WaitFor("EOF 0"));
  EXPECT_TRUE(rynet::WaitFor([&] { return !client_->HoldsPassword(); }, kWait))
      << "kept after its connection ended";
  ScriptedService b(UnaskingService());
  ExpectNoPasswordFor(*client_, b);
}

TEST_F(SecurityClient, PasswordOfALoginOnARefusedConnectionGoesNowhere) {
  Start(UnaskingService());
  // A port that nothing listens on.
  std::uint16_t port = 0;
  { const rynet::Fd listener = rynet::ListenOn(&port); }
  client_->Open("127.0.0.1", port);  // refused, at once or a little later
  EXPECT_FALSE(client_->Login("alice", "pw"));
  EXPECT_FALSE(client_->HoldsPassword());
  ExpectNoPasswordFor(*client_, *service_);
}

}  // namespace
