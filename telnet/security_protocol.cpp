// Formatting the security service's requests and reading its replies.
#include "telnet/security_protocol.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "telnet/wipe.h"

namespace rySecurityProtocol {
namespace {

// keyword, then "/" and each field (null as empty), then "\n". The line is put together in a
// buffer of its final size and copied into the result once: growing a string step by step would
// hand earlier buffers back to the pool unwiped, and the password line must leave no copy
// behind. The buffer is wiped for the same reason.
ryString Join(const char* keyword, std::initializer_list<const char*> fields) {
  std::size_t n = std::strlen(keyword) + 1;
  for (const char* field : fields) {
    if (!IsSendableField(field)) return ryString();
    n += 1 + (field != nullptr ? std::strlen(field) : 0);
  }
  const std::unique_ptr<char[]> buffer(new char[n]);
  char* at = buffer.get();
  const auto put = [&at](const char* text) {
    const std::size_t length = std::strlen(text);
    std::memcpy(at, text, length);
    at += length;
  };
  put(keyword);
  for (const char* field : fields) {
    *at++ = '/';
    if (field != nullptr) put(field);
  }
  *at++ = '\n';
  ryString line(buffer.get(), at);
  ryWipeBytes(buffer.get(), n);
  return line;
}

bool IsHexDigit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
std::uint32_t HexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  return static_cast<std::uint32_t>(c - 'A' + 10);
}
// White space as the C locale knows it.
bool IsSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Empty fields are handed on as null.
const char* OrNull(const char* field) noexcept { return field[0] != 0 ? field : nullptr; }

}  // namespace

bool IsSendableField(const char* value) noexcept {
  return value == nullptr || std::strpbrk(value, "/\\\n") == nullptr;
}

ryString UserLine(const char* user) { return Join("user", {user}); }
ryString PasswordLine(const char* password) { return Join("pass", {password}); }
ryString GetAccessLine(const char* a, const char* b) { return Join("get_access", {a, b}); }
ryString SetAccessLine(const char* a, const char* b, std::uint8_t value) {
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(value));
  return Join("set_access", {a, b, digits});
}
ryString CreateUserLine(const char* a, const char* b) { return Join("create_user", {a, b}); }
ryString GetAddressLine(const char* k) { return Join("get_address", {k}); }
ryString SetAddressLine(const char* a, const char* b) { return Join("set_address", {a, b}); }
ryString AddAddressLine(const char* a, const char* b) { return Join("add_address", {a, b}); }
ryString RemoveAddressLine(const char* a, const char* b) {
  return Join("remove_address", {a, b});
}
ryString AuthLine(const char* a, std::int32_t firstCode, std::int32_t secondCode) {
  char first[9], second[9];
  std::snprintf(first, sizeof first, "%04X", static_cast<std::uint32_t>(firstCode));
  std::snprintf(second, sizeof second, "%04X", static_cast<std::uint32_t>(secondCode));
  return Join("auth", {a, first, second});
}

const char* NextField(char*& rest) {
  char* start = rest;
  if (start[0] == 0 || IsSeparator(start[0])) return "";
  char* separator = std::strpbrk(start, "/\\");
  if (separator == nullptr) {
    rest = start + std::strlen(start);
    return start;
  }
  *separator = 0;
  rest = separator + 1;
  const std::size_t left = std::strlen(rest);
  if (left > 0 && IsSeparator(rest[left - 1])) rest[left - 1] = 0;
  return start;
}

std::uint32_t ReadHex(const char* text) noexcept {
  if (text == nullptr) return 0;
  while (IsSpace(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  std::uint32_t value = 0;
  // Unsigned arithmetic wraps: the value is kept modulo 2^32, which keeps its low bits exact.
  for (; IsHexDigit(*text); ++text) value = value * 16u + HexDigitValue(*text);
  return negative ? 0u - value : value;
}

bool DecodeTicket(const char* field, unsigned char (&ticket)[kTicketBytes]) noexcept {
  if (field == nullptr || std::strlen(field) != kTicketDigits) return false;
  for (std::size_t i = 0; i < kTicketDigits; ++i) {
    if (!IsHexDigit(field[i])) return false;
  }
  for (std::size_t i = 0; i < kTicketBytes; ++i) {
    ticket[i] = static_cast<unsigned char>(HexDigitValue(field[2 * i]) << 4 |
                                           HexDigitValue(field[2 * i + 1]));
  }
  return true;
}

Reply::Reply(const char* line) : text_(line != nullptr ? line : "") {
  // An empty line still gets its own empty buffer to read from.
  if (text_.IsNull()) text_ += "";
  char* rest = text_.data();
  const char* keyword = NextField(rest);

  // Each keyword and the fields its reply carries ahead of the status.
  struct Shape {
    const char* keyword;
    Kind kind;
    int fieldsBeforeStatus;
  };
  static constexpr Shape kShapes[] = {
      {"user", Kind::kUser, 0},           {"pass", Kind::kPass, 0},
      {"login", Kind::kLogin, 0},         {"get_ticket", Kind::kTicket, 0},
      {"get_access", Kind::kAccess, 2},   {"get_address", Kind::kAddress, 1},
      {"set_access", Kind::kSetAccess, 0}, {"create_user", Kind::kCreateUser, 0},
      {"auth", Kind::kAuth, 1},
  };
  const Shape* shape = nullptr;
  for (const Shape& s : kShapes) {
    if (std::strcmp(keyword, s.keyword) == 0) shape = &s;
  }
  if (shape == nullptr) return;  // any other keyword: no effect

  kind_ = shape->kind;
  if (shape->fieldsBeforeStatus >= 1) first_ = OrNull(NextField(rest));
  if (shape->fieldsBeforeStatus >= 2) second_ = OrNull(NextField(rest));
  ok_ = std::strcmp(NextField(rest), "1") == 0;
  if (!ok_) return;
  switch (kind_) {
    case Kind::kTicket:
      // The ticket is the reply's last field: a service that sends more after it may have
      // meant something else by it, as with a field that only starts with 40 digits.
      hasTicket_ = DecodeTicket(NextField(rest), ticket_) && rest[0] == 0;
      break;
    case Kind::kAccess:
      // The value is the whole rest of the line, not a field: reading stops at its first
      // character that is not part of the number.
      value_ = ReadHexByte(rest);
      break;
    case Kind::kAddress:
      second_ = OrNull(NextField(rest));
      break;
    default:
      break;
  }
}

}  // namespace rySecurityProtocol
