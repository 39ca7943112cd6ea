// The security service client.
//
// A line client (telnet/telnet.h) that connects to the security service, drives the login
// exchange by itself as the replies come in, keeps the ticket that a successful login yields,
// sends the other requests and hands their answers to handlers that the application sets. The
// wire format is in telnet/security_protocol.h.
//
// The login exchange: Login sends "user/<name>"; on "user" with status 1 the client sends the
// password line and wipes the password; on "pass/1" it sends "login"; on "login/1" it asks for
// the ticket; "get_ticket/1/<40 hex digits>" ends the login with result 1. "login" or
// "get_ticket" with any other status, or a "get_ticket/1" without a ticket of exactly 40
// hexadecimal digits, ends it as failed (result 0, connection closed). A "user" or "pass" reply
// with another status ends nothing: WaitResult then runs into its time-out.
//
// Each step is driven by the reply, with three records besides: a "login/1" counts only as
// the answer to this client's "login" line (one that comes before it changes nothing: a wrong
// password, refused with "user/0" or "pass/0", is not turned into a ticket by an unasked
// "login/1"), and a "login" refusal ends a login only while one is under way; the client asks for a ticket once until that request is
// answered (a service that keeps sending "login/1" gets one "ticket" line, not one for each);
// and a "get_ticket" reply that answers no ticket request of this client is ignored (the ticket
// a login gave is not overwritten by a second, unasked one).
//
// The protocol sends the password in the clear: use the service only over a network that
// nobody else can read, or through a tunnel. The client keeps the password no longer than it
// must and wipes every copy it made once it has been sent (and on Logout, a failed login and
// destruction). A password goes only to the connection it was given for: it is forgotten when
// that connection ends, when Open starts another one, and when Login could not send the user
// line; a "user/1" that comes on another connection gets nothing.
//
// Threads: OnLine and every handler run on a worker thread of the socket layer, never two at a
// time for one client. Requests may be called from any thread. The login state (user name,
// password, marks, ticket) is kept under a lock of its own, held only for the moment of a read
// or a change and never while sending, so a request may be made from inside a handler. Read the
// ticket with Ticket(), a copy made under that lock: it is always one whole ticket.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "core/lock.h"
#include "core/string.h"
#include "net/handler.h"
#include "telnet/security_protocol.h"
#include "telnet/telnet.h"

class rySecurity_Client : public ryTelnet::Client {
 public:
  static constexpr std::size_t kTicketBytes = rySecurityProtocol::kTicketBytes;
  // How long Login waits for a connection that is not up yet.
  static constexpr unsigned kLoginConnectWaitMs = 5000;

  rySecurity_Client();
  ~rySecurity_Client() override;

  // Connects to host:port (the port appended as ":<decimal>"; an empty host leaves only the
  // colon and the port). A connection the client has, or is making, is closed first (OnClose
  // tells its end), so Open on a connected client reconnects, to the same service or another.
  // Concurrent Opens are serialised. What a login on an earlier
  // connection left (user name, password, marks) is forgotten first. Connect's result.
  bool Open(ryString host, std::int32_t port);

  // Starts a login: waits up to 5000 ms for the connection if it is not up yet (and goes on
  // either way), stores the user name, the password (null or empty: none, so the exchange stops
  // after the "user" reply) and the mark that a login is under way, then sends the user line.
  // False when the line could not be sent (then the user name and password are forgotten at
  // once: they were for a connection that is not there), and when user or password holds a
  // line feed or a separator ("/" or backslash), which the wire cannot carry: then nothing is
  // stored or sent. Does not touch the result or the reply event.
  bool Login(const char* user, const char* password);
  // Forgets the user name, wipes the password, closes the connection. Always true.
  bool Logout();

  // Requests: each sends its line and returns true when the whole line was handed to the
  // socket (or, from a worker thread, to the thread that sends now: see SendText in
  // telnet/telnet.h). No request waits for its reply; answers come to the handlers below.
  // RequestTicket marks a ticket request as out, so that its "get_ticket" answer is taken
  // (and ends a login under way).
  bool RequestTicket();
  bool GetAccess(const char* a, const char* b);
  bool SetAccess(const char* a, const char* b, std::uint8_t value);
  bool CreateUser(const char* a, const char* b);
  bool GetAddress(const char* k);
  bool SetAddress(const char* a, const char* b);
  bool AddAddress(const char* a, const char* b);
  bool RemoveAddress(const char* a, const char* b);
  bool Auth(const char* a, std::int32_t firstCode, std::int32_t secondCode);

  // Waits up to timeoutMs for a login to end. The result (1: ticket received, 0: failed) when
  // one ended within the time-out; 0 otherwise (Result tells the two apart). The event is not
  // reset when a new login starts: a login end that nobody waited for makes the next WaitResult
  // return at once with that earlier result.
  std::int32_t WaitResult(unsigned timeoutMs);

  // The reply handler: reads the line and acts on it.
  void OnLine(const char* line) override;
  // The connection has ended: what its login left is forgotten.
  void OnClose() override;

  // ---- what the application sets and reads --------------------------------------------------

  // Handlers, called on a worker thread; empty (not set) until the application sets them.
  // Texts are null for an empty field and valid only during the call.
  // "get_access": (a, b, value); value 0 when the status is not 1 or nothing follows it.
  ryHandler<const char*, const char*, std::uint8_t> OnAccess;
  // "auth": (a, 1 when the status is 1, else 0).
  ryHandler<const char*, std::int32_t> OnAuth;
  // "get_address": (k, address, or null when the status is not 1).
  ryHandler<const char*, const char*> OnAddress;

  using TicketBytes = std::array<unsigned char, kTicketBytes>;
  // A copy of the ticket, taken under the lock its writer holds, so never half of one ticket
  // and half of another. At construction the current UTC time as 100 ns ticks since 1601
  // (bytes 0 to 7, little-endian), a process-wide count of tickets made (8 to 11), four
  // pseudo-random bytes of 0 to 254 (12 to 15) and zeros (16 to 19); replaced by the ticket of
  // a successful login.
  TicketBytes Ticket() const;

  // -1 until a login ends, then 1 or 0 as the last login ended.
  std::int32_t Result() const noexcept { return result_.load(std::memory_order_acquire); }
  // The server address as last given to Open.
  ryString ServerAddress() const;
  // The user name of the current login (null when there is none).
  ryString UserName() const;
  // A password is held, waiting for the "user" reply.
  bool HoldsPassword() const;
  // The login-under-way mark: set by Login, cleared when "login" is sent.
  bool LoginUnderWay() const;
  // "login" went out and no "login" reply answered it yet.
  bool LoginAsked() const;
  // A ticket request is out and not yet answered.
  bool TicketAsked() const;

 private:
  // Forgets the user name and wipes the password; the caller holds stateLock_.
  void ForgetCredentialsLocked();
  // Forgets everything a login keeps for its connection: user name, password, the login mark,
  // and the marks of a "login" line and a ticket request still out (under the state lock).
  void ForgetLogin();
  // A login that ended in failure: credentials forgotten, connection closed, result 0, event set.
  void LoginFailed();
  // Sends a formatted request line (a null line, one that could not be formatted, is refused).
  bool SendLine(const ryString& line) { return SendText(line.c_str()); }

  mutable ryCriticalSection openLock_;
  ryString serverAddress_;  // under openLock_
  // The login state, under stateLock_. The lock is never held across a send or a handler.
  mutable ryCriticalSection stateLock_;
  ryString userName_;
  ryString password_;
  std::int32_t loginUnderWay_ = 0;
  bool loginAsked_ = false;   // a "login" line went out and no "login" reply answered it yet
  bool ticketAsked_ = false;  // a "ticket" line went out and no "get_ticket" answered it yet
  // The socket's connection number (Connection()) that the credentials were given for.
  std::uint32_t credentialsConnection_ = 0;
  TicketBytes ticket_{};
  // Written before the reply event is set; release/acquire so that a waiter that saw the event
  // (or read the result) also sees the ticket.
  std::atomic<std::int32_t> result_{-1};
  pal::HANDLE replyEvent_ = nullptr;  // auto-reset, set each time a login ends
};
