// The security service's wire format: the request lines the client sends and the reading of the
// reply lines the service sends back.
//
// On the wire, one message is one line ended by a single line feed. A line is a keyword and then
// fields; the client joins fields with "/", and when it reads a reply both "/" and the backslash
// separate them. Replies carry a status field, "1" meaning success. There is no escaping.
//
// Nothing here touches a socket: the client (telnet/security_client.h) formats with these
// functions, sends what they return and hands every received line to Reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/string.h"

namespace rySecurityProtocol {

inline constexpr std::size_t kTicketBytes = 20;
inline constexpr std::size_t kTicketDigits = 2 * kTicketBytes;

inline bool IsSeparator(char c) noexcept { return c == '/' || c == '\\'; }

// --- Requests ---------------------------------------------------------------------------------
//
// Each returns the whole line, ended by "\n". A null argument is sent as an empty field (its
// separators stay). A value that holds a line feed or a separator ("/" or backslash) cannot be
// sent as one field: on the wire it would become several fields or a second request line, so
// that a name could smuggle in a request of its own. Such a request is not formatted at all and
// the result is the null string, which the client's SendText refuses.

// True when value can go on the wire as one field: null, or a text without a line feed and
// without a separator.
bool IsSendableField(const char* value) noexcept;

ryString UserLine(const char* user);
// The line holds the password: wipe it (ryWipe, telnet/wipe.h) once it has been sent.
ryString PasswordLine(const char* password);
inline constexpr const char* kLoginLine = "login\n";
inline constexpr const char* kTicketLine = "ticket\n";
ryString GetAccessLine(const char* a, const char* b);
// The value goes as exactly two upper-case hexadecimal digits.
ryString SetAccessLine(const char* a, const char* b, std::uint8_t value);
ryString CreateUserLine(const char* a, const char* b);
ryString GetAddressLine(const char* k);
ryString SetAddressLine(const char* a, const char* b);
ryString AddAddressLine(const char* a, const char* b);
ryString RemoveAddressLine(const char* a, const char* b);
// Each code goes as upper-case hexadecimal of at least four digits (more when the value needs
// them); a negative code as its 32-bit two's complement.
ryString AuthLine(const char* a, std::int32_t firstCode, std::int32_t secondCode);

// --- Reading replies --------------------------------------------------------------------------

// The field reader. `rest` points into a writable, zero-terminated text that the reader cuts up
// in place. Returns the next field and moves `rest` past it:
//   - no separator left: the field is the whole rest, and the rest becomes empty;
//   - the rest is empty or begins with a separator: the field is empty ("") and the rest stays
//     as it was, so every later field of the line reads as empty too (an empty field in the
//     middle of a reply cannot be read past);
//   - otherwise the field is the text before the first separator; the field and that separator
//     leave the front of the rest, and one separator at the very end of the rest, if there is
//     one, is dropped as well (a reply may end with a separator).
// Never returns null.
const char* NextField(char*& rest);

// A hexadecimal number at the start of text: optional leading white space, an optional sign, an
// optional 0x or 0X, then hexadecimal digits of either case up to the first other character.
// No digits read as 0; null reads as 0. The result is the number modulo 2^32 (a negative number
// in two's complement), so its low 8 bits are the number's low 8 bits: "1FF" has the low byte FF.
std::uint32_t ReadHex(const char* text) noexcept;
inline std::uint8_t ReadHexByte(const char* text) noexcept {
  return static_cast<std::uint8_t>(ReadHex(text) & 0xFFu);
}

// Decodes a ticket field: exactly 40 hexadecimal digits of either case, first byte first, two
// digits a byte. Anything else (shorter, longer, a sign, a space, a letter past f; null) is no
// ticket: the ticket is left as it was and the result is false. A field that merely starts
// with 40 digits is no ticket either, since a service that sends more than it should may have
// meant something else by it.
bool DecodeTicket(const char* field, unsigned char (&ticket)[kTicketBytes]) noexcept;

// One reply line read the way the client acts on it. The keyword is compared exactly, with
// case; an unknown keyword reads as kOther. Field texts point into the reply's own copy of the
// line: they are null for an empty field and valid while the Reply lives.
class Reply {
 public:
  enum class Kind {
    kOther,       // any other keyword: no effect
    kUser,        // "user/status"
    kPass,        // "pass/status"
    kLogin,       // "login/status"
    kTicket,      // "get_ticket/status/ticket"
    kAccess,      // "get_access/a/b/status/value"
    kAddress,     // "get_address/k/status/address"
    kSetAccess,   // "set_access/status": read, no effect
    kCreateUser,  // "create_user/status": read, no effect
    kAuth,        // "auth/a/status"
  };

  // line may be null (read as the empty line).
  explicit Reply(const char* line);
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  Kind kind() const noexcept { return kind_; }
  // The status field was exactly "1". A carriage return after it, an empty or a missing status
  // all count as failure.
  bool ok() const noexcept { return ok_; }
  // a of get_access and auth, k of get_address.
  const char* first() const noexcept { return first_; }
  // b of get_access; of get_address, the address, set only when ok().
  const char* second() const noexcept { return second_; }
  // get_access with ok(): the rest of the line after the status read as hexadecimal, low 8 bits
  // (0 when nothing is left). 0 otherwise.
  std::uint8_t value() const noexcept { return value_; }
  // get_ticket with ok() and a ticket field of exactly 40 hexadecimal digits, the last field of
  // the line (one separator may end the line): the ticket.
  bool hasTicket() const noexcept { return hasTicket_; }
  const unsigned char (&ticket() const noexcept)[kTicketBytes] { return ticket_; }

 private:
  ryString text_;  // the working copy that the field reader cuts up
  Kind kind_ = Kind::kOther;
  bool ok_ = false;
  const char* first_ = nullptr;
  const char* second_ = nullptr;
  std::uint8_t value_ = 0;
  bool hasTicket_ = false;
  unsigned char ticket_[kTicketBytes] = {};
};

}  // namespace rySecurityProtocol
