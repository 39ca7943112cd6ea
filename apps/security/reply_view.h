// What rysecurity shows of a reply: the fields as the security client reads them, made safe for
// a terminal.
//
// The program and its fuzzer share this, so that what is printed is what the library read: the
// library's own reply reader (telnet/security_protocol.h) decides the fields, the status and the
// decoded values, and a reply that the library counts as failed is failed here too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rysecurity {

struct ShownReply {
  // The fields after the keyword, separated by single spaces, escaped with Printable and a
  // space inside a field as \x20 (so that every space parts two fields). For the
  // replies the client reads, what the client reads: get_access "A B 1 VV" (the value as two
  // upper-case hexadecimal digits of the byte the client decoded) or "A B 0"; get_address
  // "K 1 ADDRESS" or "K 0"; auth "A 1" or "A 0"; set_access and create_user "1" or "0"; and
  // so set_address, add_address and remove_address, whose first field is their status. Any
  // other reply: its fields as the field reader reads them, up to the first empty one.
  std::string text;
  // The reply carries a status (get_access, get_address, auth, set_access, create_user and the
  // three address changes), and whether it was success. A reply without one is never failed.
  bool hasStatus = false;
  bool ok = false;
  // The line ended with a carriage return: the service ends its lines with CR LF, and so its
  // last field (a status, often) never reads as it meant it to.
  bool carriageReturn = false;
};

// Reads one reply line (without its line feed) as the client does.
ShownReply ShowReply(const char* line);

// Fields as ShownReply shows them: each escaped with Printable and a space inside it as \x20,
// joined by single spaces, so that a space in the result always parts two fields.
std::string ShowFields(const std::vector<std::string>& fields);

// text as it may go to a terminal. Escaped as \xNN, byte by byte: the C0 controls (below 0x20)
// and DEL; the C1 controls, raw (0x80 to 0x9F) and in UTF-8 (C2 80 to C2 9F), since terminals
// act on both (0x9B and C2 9B start a control sequence); the bidirectional formatting
// characters in UTF-8 (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), which make a
// terminal show the text around them in another order than it has; the line and paragraph
// separators (U+2028, U+2029); and the characters that show as nothing (U+200B, U+2060 to
// U+2064, U+FEFF), which would make two different texts look alike. Everything else passes
// unchanged.
std::string Printable(std::string_view text);

}  // namespace rysecurity
