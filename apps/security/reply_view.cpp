// Reading a reply as the security client reads it, and escaping what a terminal would act on.
#include "apps/security/reply_view.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "telnet/security_protocol.h"

namespace rysecurity {
namespace {

namespace wire = rySecurityProtocol;

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 character at text[i] and its code point; 0 when the bytes
// there are not one (a stray continuation byte, a cut or overlong sequence, a surrogate).
std::size_t Utf8At(std::string_view text, std::size_t i, std::uint32_t* code) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char c = byte(0);
  std::size_t n;
  std::uint32_t value;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    value = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    value = c & 0x0Fu;
    if (c == 0xE0) low = 0xA0;   // overlong below
    if (c == 0xED) high = 0x9F;  // surrogates above
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    value = c & 0x07u;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;  // past U+10FFFF above
  } else {
    return 0;
  }
  if (text.size() - i < n) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if (!Continuation(byte(k))) return 0;
    value = value << 6 | (byte(k) & 0x3Fu);
  }
  *code = value;
  return n;
}

// Code points that a terminal acts on rather than shows, or that show as nothing: the C1
// controls, the bidirectional formatting characters, the line and paragraph separators, and
// the invisible ones (zero width space, word joiner and the invisible operators, the byte
// order mark), which would make two different texts look the same.
bool Acts(std::uint32_t code) {
  return (code >= 0x80 && code <= 0x9F) || code == 0x061C || code == 0x200B || code == 0x200E ||
         code == 0x200F || code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2060 && code <= 0x2064) || (code >= 0x2066 && code <= 0x2069) ||
         code == 0xFEFF;
}

void Escape(std::string& out, unsigned char c) {
  char escaped[5];
  std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
  out += escaped;
}

std::string Text(const char* field) { return field != nullptr ? field : ""; }

// The replies to the address changes: the library has no reading of its own for them, but their
// first field is a status all the same ("<keyword>/<status>"), read by the library's rule (exactly
// "1" is success).
bool IsAddressChange(const char* keyword) {
  return std::strcmp(keyword, "set_address") == 0 || std::strcmp(keyword, "add_address") == 0 ||
         std::strcmp(keyword, "remove_address") == 0;
}

}  // namespace

std::string ShowFields(const std::vector<std::string>& fields) {
  std::string joined;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) joined += ' ';
    for (const char c : Printable(fields[i])) {
      if (c == ' ') {
        Escape(joined, static_cast<unsigned char>(c));
      } else {
        joined += c;
      }
    }
  }
  return joined;
}

std::string Printable(std::string_view text) {
  std::string shown;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        Escape(shown, c);
      } else {
        shown += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    const std::size_t n = Utf8At(text, i, &code);
    if (n == 0) {
      // A byte of no character: in 0x80 to 0x9F, a raw C1 control to an 8-bit terminal.
      if (c <= 0x9F) {
        Escape(shown, c);
      } else {
        shown += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (Acts(code)) {
        Escape(shown, static_cast<unsigned char>(text[i + k]));
      } else {
        shown += text[i + k];
      }
    }
    i += n;
  }
  return shown;
}

ShownReply ShowReply(const char* line) {
  using Kind = wire::Reply::Kind;
  ShownReply shown;
  const std::string whole = line != nullptr ? line : "";
  shown.carriageReturn = !whole.empty() && whole.back() == '\r';
  const wire::Reply reply(whole.c_str());
  const char* status = reply.ok() ? "1" : "0";
  std::vector<std::string> fields;
  switch (reply.kind()) {
    case Kind::kAccess:
      fields = {Text(reply.first()), Text(reply.second()), status};
      if (reply.ok()) {
        char value[3];
        std::snprintf(value, sizeof value, "%02X", static_cast<unsigned>(reply.value()));
        fields.emplace_back(value);
      }
      break;
    case Kind::kAddress:
      fields = {Text(reply.first()), status};
      if (reply.ok() && reply.second() != nullptr) fields.emplace_back(reply.second());
      break;
    case Kind::kAuth:
      fields = {Text(reply.first()), status};
      break;
    case Kind::kSetAccess:
    case Kind::kCreateUser:
      fields = {status};
      break;
    default: {
      std::string buffer = whole;
      char* rest = buffer.data();
      if (IsAddressChange(wire::NextField(rest))) {
        shown.hasStatus = true;
        shown.ok = std::strcmp(wire::NextField(rest), "1") == 0;
        shown.text = ShowFields({shown.ok ? "1" : "0"});
        return shown;
      }
      // No reading of its own: the fields as the field reader gives them.
      for (const char* field = wire::NextField(rest); field[0] != 0;
           field = wire::NextField(rest)) {
        fields.emplace_back(field);
      }
      shown.text = ShowFields(fields);
      return shown;
    }
  }
  shown.hasStatus = true;
  shown.ok = reply.ok();
  shown.text = ShowFields(fields);
  return shown;
}

}  // namespace rysecurity
