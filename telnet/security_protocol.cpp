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
  if (field == nullptr || std::strlen(field) < kTicketDigits) return false;
  for (std::size_t i = 0; i < kTicketBytes; ++i) {
    const char pair[3] = {field[2 * i], field[2 * i + 1], 0};
    ticket[i] = ReadHexByte(pair);
  }
  return true;
}

Reply::Reply(const char* line) : text_(line != nullptr ? line : "") {
  // An empty line still gets its own empty buffer to read from.
  if (text_.IsNull()) text_ += "";
  char* rest = text_.data();
  const char* keyword = NextField(rest);
  const auto status = [&rest] { return std::strcmp(NextField(rest), "1") == 0; };

  if (std::strcmp(keyword, "user") == 0) {
    kind_ = Kind::kUser;
    ok_ = status();
  } else if (std::strcmp(keyword, "pass") == 0) {
    kind_ = Kind::kPass;
    ok_ = status();
  } else if (std::strcmp(keyword, "login") == 0) {
    kind_ = Kind::kLogin;
    ok_ = status();
  } else if (std::strcmp(keyword, "get_ticket") == 0) {
    kind_ = Kind::kTicket;
    ok_ = status();
    if (ok_) hasTicket_ = DecodeTicket(NextField(rest), ticket_);
  } else if (std::strcmp(keyword, "get_access") == 0) {
    kind_ = Kind::kAccess;
    first_ = OrNull(NextField(rest));
    second_ = OrNull(NextField(rest));
    ok_ = status();
    // The value is the whole rest of the line, not a field: reading stops at its first
    // character that is not part of the number.
    if (ok_) value_ = ReadHexByte(rest);
  } else if (std::strcmp(keyword, "get_address") == 0) {
    kind_ = Kind::kAddress;
    first_ = OrNull(NextField(rest));
    ok_ = status();
    if (ok_) second_ = OrNull(NextField(rest));
  } else if (std::strcmp(keyword, "set_access") == 0) {
    kind_ = Kind::kSetAccess;
    ok_ = status();
  } else if (std::strcmp(keyword, "create_user") == 0) {
    kind_ = Kind::kCreateUser;
    ok_ = status();
  } else if (std::strcmp(keyword, "auth") == 0) {
    kind_ = Kind::kAuth;
    first_ = OrNull(NextField(rest));
    ok_ = status();
  }
}

}  // namespace rySecurityProtocol
