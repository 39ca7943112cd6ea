// The security service client: requests, the login exchange and the reply handler.
#include "telnet/security_client.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "pal/event.h"
#include "pal/handle.h"
#include "pal/time.h"
#include "telnet/wipe.h"

namespace wire = rySecurityProtocol;

namespace {

// Tickets made so far in this process; part of every initial ticket. Atomic, so that clients
// made on two threads at once still get different counts.
std::atomic<std::uint32_t> ticketsMade{0};

// The initial ticket: the time, the count, four pseudo-random bytes, zeros. The pseudo-random
// generator is the process's own, which the framework never seeds.
void MakeInitialTicket(rySecurity_Client::TicketBytes& ticket) {
  ticket.fill(0);
  pal::SYSTEMTIME now;
  pal::GetSystemTime(&now);
  pal::FILETIME time{};
  pal::SystemTimeToFileTime(&now, &time);
  const std::uint32_t words[3] = {time.dwLowDateTime, time.dwHighDateTime,
                                  ticketsMade.fetch_add(1, std::memory_order_relaxed)};
  for (int w = 0; w < 3; ++w) {
    for (int b = 0; b < 4; ++b) ticket[4 * w + b] = static_cast<unsigned char>(words[w] >> (8 * b));
  }
  for (int i = 12; i < 16; ++i) ticket[i] = static_cast<unsigned char>(std::rand() % 255);
}

}  // namespace

rySecurity_Client::rySecurity_Client() {
  pal::timeBeginPeriod(1);
  replyEvent_ = pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, nullptr);
  MakeInitialTicket(ticket_);
}

rySecurity_Client::~rySecurity_Client() {
  sckClose();
  pal::CloseHandle(replyEvent_);
  ryWipe(password_);
  userName_ = ryString();
  serverAddress_ = ryString();
  pal::timeEndPeriod(1);
}

bool rySecurity_Client::Open(ryString host, std::int32_t port) {
  const CallRef held(this);  // before the lock, so that the lock is let go first
  ryLock locked(openLock_.Native());
  // A password given for the last connection must not go to this one.
  ForgetLogin();
  serverAddress_ = host;
  serverAddress_ += ryString::Format(":%01d", port);
  // The connection the client has (or is making) ends first: a connect on a socket that is
  // connected would fail and close it. A socket that has none is left alone, so that no
  // OnClose comes for a connection that never was.
  if (open.load(std::memory_order_acquire) || connects.Count() > 0) sckClose();
  return Connect(serverAddress_);
}

bool rySecurity_Client::Login(const char* user, const char* password) {
  // Values the wire cannot carry are refused before anything else, without a wait.
  if (!wire::IsSendableField(user) || !wire::IsSendableField(password)) return false;
  const CallRef held(this);
  if (!open.load(std::memory_order_acquire)) WaitConnected(kLoginConnectWaitMs);
  const ryString line = wire::UserLine(user);
  std::uint32_t connection;
  {
    ryLock locked(stateLock_.Native());
    userName_ = user;
    // Wiped before it is replaced: an assignment that grows the buffer would hand the old
    // one back unwiped.
    ryWipe(password_);
    password_ = password;
    loginUnderWay_ = 1;
    credentialsConnection_ = connection = Connection();
  }
  if (SendLine(line)) return true;
  // No connection took the user line: the password was for none, and must not wait for the
  // next one. Only this login's: another may have begun meanwhile.
  ryLock locked(stateLock_.Native());
  if (credentialsConnection_ == connection) {
    ForgetCredentialsLocked();
    loginUnderWay_ = 0;
  }
  return false;
}

bool rySecurity_Client::Logout() {
  ForgetLogin();
  sckClose();
  return true;
}

bool rySecurity_Client::RequestTicket() {
  {
    ryLock locked(stateLock_.Native());
    ticketAsked_ = true;
  }
  return SendText(wire::kTicketLine);
}
bool rySecurity_Client::GetAccess(const char* a, const char* b) {
  return SendLine(wire::GetAccessLine(a, b));
}
bool rySecurity_Client::SetAccess(const char* a, const char* b, std::uint8_t value) {
  return SendLine(wire::SetAccessLine(a, b, value));
}
bool rySecurity_Client::CreateUser(const char* a, const char* b) {
  return SendLine(wire::CreateUserLine(a, b));
}
bool rySecurity_Client::GetAddress(const char* k) { return SendLine(wire::GetAddressLine(k)); }
bool rySecurity_Client::SetAddress(const char* a, const char* b) {
  return SendLine(wire::SetAddressLine(a, b));
}
bool rySecurity_Client::AddAddress(const char* a, const char* b) {
  return SendLine(wire::AddAddressLine(a, b));
}
bool rySecurity_Client::RemoveAddress(const char* a, const char* b) {
  return SendLine(wire::RemoveAddressLine(a, b));
}
bool rySecurity_Client::Auth(const char* a, std::int32_t firstCode, std::int32_t secondCode) {
  return SendLine(wire::AuthLine(a, firstCode, secondCode));
}

std::int32_t rySecurity_Client::WaitResult(unsigned timeoutMs) {
  const CallRef held(this);  // the event stays while this waits on it
  if (replyEvent_ == nullptr) return 0;
  if (pal::WaitForSingleObject(replyEvent_, timeoutMs) != pal::WAIT_OBJECT_0) return 0;
  return result_.load(std::memory_order_acquire);
}

ryString rySecurity_Client::ServerAddress() const {
  ryLock locked(openLock_.Native());
  return serverAddress_;
}
ryString rySecurity_Client::UserName() const {
  ryLock locked(stateLock_.Native());
  return userName_;
}
bool rySecurity_Client::HoldsPassword() const {
  ryLock locked(stateLock_.Native());
  return !password_.IsNull();
}
bool rySecurity_Client::LoginUnderWay() const {
  ryLock locked(stateLock_.Native());
  return loginUnderWay_ != 0;
}
bool rySecurity_Client::LoginAsked() const {
  ryLock locked(stateLock_.Native());
  return loginAsked_;
}
bool rySecurity_Client::TicketAsked() const {
  ryLock locked(stateLock_.Native());
  return ticketAsked_;
}
rySecurity_Client::TicketBytes rySecurity_Client::Ticket() const {
  ryLock locked(stateLock_.Native());
  return ticket_;
}

void rySecurity_Client::ForgetCredentialsLocked() {
  userName_ = ryString();
  ryWipe(password_);
}

void rySecurity_Client::ForgetLogin() {
  ryLock locked(stateLock_.Native());
  ForgetCredentialsLocked();
  loginUnderWay_ = 0;
  loginAsked_ = false;
  ticketAsked_ = false;
}

void rySecurity_Client::OnClose() {
  // The connection number has moved on by now. Credentials given for the connection that
  // ended are forgotten; those of a login that has begun on a newer one (after an Open that
  // overtook this late notification) stay.
  {
    ryLock locked(stateLock_.Native());
    if (credentialsConnection_ != Connection()) {
      ForgetCredentialsLocked();
      loginUnderWay_ = 0;
      loginAsked_ = false;
      ticketAsked_ = false;
    }
  }
  ryTelnet::Client::OnClose();
}

void rySecurity_Client::LoginFailed() {
  {
    ryLock locked(stateLock_.Native());
    ForgetCredentialsLocked();
  }
  sckClose();
  result_.store(0, std::memory_order_release);
  pal::SetEvent(replyEvent_);
}

void rySecurity_Client::OnLine(const char* line) {
  using Kind = wire::Reply::Kind;
  const wire::Reply reply(line);
  switch (reply.kind()) {
    case Kind::kUser: {
      if (!reply.ok()) break;
      // Taken out of the member, so that the send runs without the lock; every copy is wiped
      // once the line has been handed to the socket, whether or not that worked.
      // Only to the connection it was given for.
      ryString password;
      {
        ryLock locked(stateLock_.Native());
        if (credentialsConnection_ == Connection()) password = std::move(password_);
      }
      if (password.IsNull()) break;
      ryString passwordLine = wire::PasswordLine(password.c_str());
      SendLine(passwordLine);
      ryWipe(passwordLine);
      ryWipe(password);
      break;
    }
    case Kind::kPass: {
      if (!reply.ok()) break;
      bool underWay;
      {
        ryLock locked(stateLock_.Native());
        underWay = loginUnderWay_ != 0;
        loginUnderWay_ = 0;
        // Marked before the line goes, so that its answer always finds the mark.
        if (underWay) loginAsked_ = true;
      }
      if (underWay) SendText(wire::kLoginLine);
      break;
    }
    case Kind::kLogin: {
      // A success counts only as the answer to this client's "login" line: one that nobody
      // asked for (a service that answers the user line with "login/1", say) must not make a
      // refused password end in a ticket. A refusal ends any login under way; with none, it
      // is an answer to nothing.
      bool asked;
      bool underWay;
      bool ticketOut;
      {
        ryLock locked(stateLock_.Native());
        asked = loginAsked_;
        underWay = asked || loginUnderWay_ != 0;
        if (asked || !reply.ok()) loginAsked_ = false;
        ticketOut = ticketAsked_;
      }
      if (!reply.ok()) {
        if (underWay) LoginFailed();
      } else if (asked && !ticketOut) {
        // One ticket request at a time.
        RequestTicket();
      }
      break;
    }
    case Kind::kTicket: {
      // Only the answer to a ticket request counts; an unasked "get_ticket" (a second one
      // sent right after the first, say) changes nothing. The ticket is written under the
      // lock that Ticket() reads it under.
      bool asked;
      bool taken = false;
      {
        ryLock locked(stateLock_.Native());
        asked = ticketAsked_;
        ticketAsked_ = false;
        if (asked && reply.ok() && reply.hasTicket()) {
          std::memcpy(ticket_.data(), reply.ticket(), ticket_.size());
          taken = true;
        }
      }
      if (!asked) break;
      // A success that carries no ticket would leave the made-up initial one standing as if
      // the service had given it: that login has failed.
      if (!taken) {
        LoginFailed();
        break;
      }
      result_.store(1, std::memory_order_release);
      pal::SetEvent(replyEvent_);
      break;
    }
    case Kind::kAccess:
      if (!OnAccess.Empty()) OnAccess(reply.first(), reply.second(), reply.value());
      break;
    case Kind::kAddress:
      if (!OnAddress.Empty()) OnAddress(reply.first(), reply.second());
      break;
    case Kind::kAuth:
      if (!OnAuth.Empty()) OnAuth(reply.first(), reply.ok() ? 1 : 0);
      break;
    case Kind::kSetAccess:
    case Kind::kCreateUser:
    case Kind::kOther:
      break;
  }
}
