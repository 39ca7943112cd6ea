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

  // Starts the service with the script and makes the client (not connected yet).
  void Start(const std::string& script) {
    service_ = std::make_unique<ScriptedService>(script);
    ASSERT_GT(service_->port(), 0) << "the scripted service did not start";
    client_ = new rySecurity_Client();
  }
  bool Open() { return client_->Open("127.0.0.1", service_->port()); }
  // True when the service found nothing wrong with what the client sent.
  void ExpectNoComplaints() {
    EXPECT_TRUE(service_->Reports("ERROR").empty()) << service_->Reports("ERROR")[0];
  }
  bool Ticket(const unsigned char (&want)[20]) const {
    return std::memcmp(client_->ticket, want, sizeof want) == 0;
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
  std::memcpy(initial, client_->ticket, sizeof initial);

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
  Start(Script({Connection({Step("user/alice", {"get_ticket/0\n"})})}));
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
  unsigned char initial[rySecurity_Client::kTicketBytes];
  std::memcpy(initial, client->ticket, sizeof initial);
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
  EXPECT_EQ(std::memcmp(client->ticket, initial, sizeof initial), 0)
      << "the ticket was replaced after the failed login";
  client->Release();
}

std::string SendState(const rySocket& s) {
  return "sends in flight " + std::to_string(s.sends.Count()) + ", waiting for them " +
         std::to_string(s.sends.Waiters()) + ", bytes queued " +
         std::to_string(s.queuedBytes.load()) + ", open " + std::to_string(s.open.load());
}

TEST(SecurityClientSends, LoginStepsNeitherSplitNorHoldUpALongRequest) {
  // Each "login/1" makes the reply handler send "ticket" on a worker thread, while the
  // application thread sends get_address requests longer than one send. Every line the
  // service reads must be one of the two, whole, and no request may wait for ever. The
  // service lives 10 s: a request that hangs is let go when the service goes away.
  constexpr int kLogins = 100;
  std::string script = "{\"connections\": [[{\"reply\": [";
  for (int i = 0; i < kLogins; ++i) script += (i ? ", " : "") + Quoted("login/1\n");
  script += "], \"gap_ms\": 2}]]}";
  ScriptedService service(script, 10);
  ASSERT_GT(service.port(), 0);

  const std::string key(2000, 'k');
  const std::string request = "get_address/" + key;
  auto* client = new CountingClient();
  ASSERT_TRUE(client->Open("127.0.0.1", service.port()));
  ASSERT_TRUE(client->WaitConnected(kWait));
  int sent = 0;
  long longestMs = 0;
  bool refused = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
  std::string state;  // the socket's sends when the longest request began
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
  if (refused) {
    client->Release();
    return;
  }
  ASSERT_TRUE(rynet::WaitFor([&] { return client->logins.load() == kLogins; }, kWait))
      << "the reply handler is held up in a send after " << client->logins.load()
      << " login replies; " << SendState(*client);
  // Every request and every ticket line has been read by the service.
  const std::size_t expected = static_cast<std::size_t>(sent + kLogins);
  ASSERT_TRUE(rynet::WaitFor(
      [&] {
        service.WaitForPrefix("NONE", 50);  // reads what has come meanwhile
        return service.Reports("LINE 0 ").size() >= expected;
      },
      kWait))
      << service.Reports("LINE 0 ").size() << " of " << expected << " lines";
  int torn = 0;
  std::string first;
  for (const std::string& r : service.Reports("LINE 0 ")) {
    const std::string line = r.substr(7);
    if (line != Quoted("ticket") && line != Quoted(request)) {
      if (torn++ == 0) first = line.size() > 80 ? line.substr(0, 40) + "..." +
                                                      line.substr(line.size() - 40)
                                                : line;
    }
  }
  EXPECT_EQ(torn, 0) << torn << " of " << expected << " lines were not what was sent, "
                     << "the first: " << first;
  client->Logout();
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
  for (const rySecurity_Client* c : {first, second}) {
    const std::uint64_t time = LittleEndian(c->ticket, 8);
    EXPECT_LE(time, now);
    EXPECT_GT(time + 60ull * 10000000ull, now) << "the current UTC time, within a minute";
    for (int i = 12; i < 16; ++i) EXPECT_LE(c->ticket[i], 254);
    for (int i = 16; i < 20; ++i) EXPECT_EQ(c->ticket[i], 0);
  }
  EXPECT_EQ(LittleEndian(second->ticket + 8, 4), LittleEndian(first->ticket + 8, 4) + 1)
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

}  // namespace
