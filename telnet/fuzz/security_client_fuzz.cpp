// Fuzzes what a security service can send the client: the received pieces go through the line
// client's receive handler (the glue that feeds the framer and drops what comes after the
// connection has gone) into the reply handler and the login exchange it drives. The client's
// sends are recorded instead of going to a network.
//
// Input layout: one byte of flags (bit 0: start a login first; bit 1: with an empty password;
// bit 2: set the handlers, and make the address handler send a request that echoes the
// address, which may take many sends; bit 3: the socket takes (flags >> 4) * 700 bytes and then
// refuses every send, as one whose queue has filled), then pieces as the line framer's fuzzer lays them out, repeated:
// two header bytes and the piece. The piece's length is h0 plus the low three bits of h1 times
// 256, and it is fed 1 + (h1 >> 3) * 4 times, so that a short input can reach the 64 KiB bound.
//
// Besides memory errors and undefined behaviour it checks what the client promises:
//   - the lines handed to the reply handler are those a plain model of the framing cuts from
//     the pieces (fed until the connection has gone, as the socket layer does), all of them
//     unless the client itself closed the connection on a line (then a prefix: nothing after
//     that line of the same piece), and none past a cut-off;
//   - every text sent is whole lines, each one the client may send: the user line once, the
//     password line at most once and only for a login with a password, "login" at most once,
//     "ticket" at most once and only after "login", the address
//     handler's requests; the one exception is a text the socket refused after part of it,
//     which must have ended the connection (kTextCut), and nothing follows it;
//   - after the exchange no password is held once the connection has gone;
//   - a login that ended with result 1 holds a ticket that one of the replies carried, and the
//     ticket is otherwise the initial one;
//   - handler texts are null or non-empty texts without a separator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "telnet/fuzz/fuzz_check.h"
#include "telnet/security_client.h"

namespace {

namespace wire = rySecurityProtocol;

using ryfuzz::Check;

void CheckText(const char* text) {
  if (text == nullptr) return;
  Check(text[0] != 0);
  Check(std::strpbrk(text, "/\\\n") == nullptr);
}

class FuzzClient : public rySecurity_Client {
 public:
  bool sckSend(const char* data, int length, const ryAddress* to, unsigned timeoutMs) override {
    (void)to;
    (void)timeoutMs;
    Check(length > 0 && length <= kSendPiece);
    Check(LastFault() != ryTelnet::TCPString::Fault::kTextCut);  // nothing after a cut
    if (refusing && static_cast<std::size_t>(length) > room) {
      refusedOne = true;
      return false;
    }
    room -= static_cast<std::size_t>(length);
    sent.append(data, static_cast<std::size_t>(length));
    return true;
  }
  void OnLine(const char* line) override {
    Check(line != nullptr);
    const std::size_t n = std::strlen(line);
    Check(n <= kMaxLine);
    Check(std::memchr(line, '\n', n) == nullptr);
    lines.emplace_back(line, n);
    unsigned char ticket[wire::kTicketBytes];
    const wire::Reply reply(line);
    if (reply.kind() == wire::Reply::Kind::kTicket && reply.hasTicket()) {
      std::memcpy(ticket, reply.ticket(), sizeof ticket);
      offered.insert(std::string(reinterpret_cast<const char*>(ticket), sizeof ticket));
    }
    rySecurity_Client::OnLine(line);
  }

  void Access(const char* a, const char* b, std::uint8_t) {
    CheckText(a);
    CheckText(b);
  }
  void Authed(const char* a, std::int32_t ok) {
    CheckText(a);
    Check(ok == 0 || ok == 1);
  }
  void Address(const char* k, const char* address) {
    CheckText(k);
    CheckText(address);
    SetAddress(k, address);
  }

  bool refusing = false;    // sends past `room` bytes are refused
  std::size_t room = 0;
  bool refusedOne = false;  // a send has been refused
  std::string sent;
  std::vector<std::string> lines;
  std::set<std::string> offered;  // the tickets that replies carried
};

// The framing as plain code, a byte at a time: a zero byte ends its line's text, a line feed
// ends a line, a line longer than the bound stops the stream for good.
struct Model {
  std::string pending;
  bool stopped = false;
  bool cut = false;  // a zero byte came in the pending line
  std::vector<std::string> lines;

  void Feed(const std::uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n && !stopped; ++i) {
      if (data[i] == '\n') {
        lines.push_back(pending);
        pending.clear();
        cut = false;
      } else if (data[i] == 0 || cut) {
        cut = true;
      } else if (pending.size() == ryTelnet::TCPString::kMaxLine) {
        stopped = true;
      } else {
        pending.push_back(static_cast<char>(data[i]));
      }
    }
  }
};

// The sent text as lines; false when it does not end with a line feed (the unfinished rest is
// then left out).
bool Lines(const std::string& text, std::vector<std::string>* out) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    out->push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return true;
}

// A socket that lives as long as the process, so that the socket layer is not stopped and
// started again for every input.
rySecurity_Client* keeper = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (keeper == nullptr) keeper = new FuzzClient();
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const bool login = (flags & 1) != 0;
  const bool emptyPassword = (flags & 2) != 0;

  auto* client = new FuzzClient();
  if ((flags & 4) != 0) {
    client->OnAccess =
        ryHandler<const char*, const char*, std::uint8_t>::Member<&FuzzClient::Access>(client);
    client->OnAuth = ryHandler<const char*, std::int32_t>::Member<&FuzzClient::Authed>(client);
    client->OnAddress = ryHandler<const char*, const char*>::Member<&FuzzClient::Address>(client);
  }
  client->refusing = (flags & 8) != 0;
  client->room = static_cast<std::size_t>(flags >> 4) * 700;
  const rySecurity_Client::TicketBytes initial = client->Ticket();
  // Taken as connected, so that Login does not wait for a connection; the sends go to the
  // record above.
  client->open.store(true);
  if (login) Check(client->Login("fuzzer", emptyPassword ? "" : "pw") || client->refusedOne);
  const std::uint32_t connection = client->Connection();

  Model model;
  // Pieces come until the connection has gone: the socket layer delivers no receive of a
  // connection that has closed.
  for (std::size_t at = 1; at + 2 <= size && client->Connection() == connection;) {
    const std::size_t length = data[at] + (data[at + 1] & 7u) * 256u;
    const int times = 1 + (data[at + 1] >> 3) * 4;
    at += 2;
    const std::size_t n = length < size - at ? length : size - at;
    for (int t = 0; t < times && client->Connection() == connection; ++t) {
      client->OnData(reinterpret_cast<const char*>(data + at), static_cast<int>(n), nullptr);
      model.Feed(data + at, n);
    }
    at += n;
  }

  // The lines that reached the reply handler.
  const bool closedOnALine = client->Connection() != connection &&
                             client->LastFault() != ryTelnet::TCPString::Fault::kLineTooLong;
  Check(client->lines.size() <= model.lines.size());
  for (std::size_t i = 0; i < client->lines.size(); ++i) Check(client->lines[i] == model.lines[i]);
  if (!closedOnALine) Check(client->lines.size() == model.lines.size());

  // What the client sent: whole lines, unless a text was cut, which drops the connection.
  std::vector<std::string> sent;
  const bool cut = client->LastFault() == ryTelnet::TCPString::Fault::kTextCut;
  Check(Lines(client->sent, &sent) || cut);
  if (cut) Check(client->refusedOne && client->Connection() != connection);
  int users = 0, passwords = 0, logins = 0, tickets = 0;
  for (const std::string& line : sent) {
    if (line.rfind("set_address/", 0) == 0 && (flags & 4) != 0) {
      continue;  // the address handler's echo
    } else if (line == "user/fuzzer") {
      ++users;
    } else if (line == "pass/pw") {
      ++passwords;
    } else if (line == "login") {
      ++logins;
    } else if (line == "ticket") {
      ++tickets;
    } else {
      Check(false);  // nothing else is ever sent here
    }
  }
  Check(users <= (login ? 1 : 0));
  if (!client->refusedOne) Check(users == (login ? 1 : 0));
  Check(passwords <= (login && !emptyPassword ? 1 : 0));
  Check(logins <= (login ? 1 : 0));
  // A ticket is asked for only on the answer to this client's own "login" line.
  Check(tickets <= logins);
  if (!login || passwords == 1) Check(!client->HoldsPassword());
  if (client->Connection() != connection) Check(!client->HoldsPassword());

  // The ticket.
  const rySecurity_Client::TicketBytes ticket = client->Ticket();
  const std::string held(reinterpret_cast<const char*>(ticket.data()), ticket.size());
  if (client->Result() == 1) Check(client->offered.count(held) == 1);
  if (ticket != initial) Check(client->offered.count(held) == 1);

  client->Release();
  return 0;
}
