// Fuzzes the reading of reply lines: the field reader, the hexadecimal readers, the ticket
// decoding and the whole reply, fed arbitrary lines (the input up to its first zero byte, as the
// line framer would deliver it).
//
// Besides memory errors (AddressSanitizer) and undefined behaviour (UBSan) it checks what the
// readers promise: fields never hold a separator and never come back null, the field reader ends
// on every line, a hexadecimal number reads as the C library reads it when it cannot overflow,
// and a reply's texts are fields of the line.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "telnet/fuzz/fuzz_check.h"
#include "telnet/security_protocol.h"

namespace {

namespace wire = rySecurityProtocol;

using ryfuzz::Check;

bool HoldsSeparator(const char* text) { return std::strpbrk(text, "/\\") != nullptr; }

// The field reader walks any line to its end (or to a field that keeps reading as empty).
void CheckFields(const std::string& line) {
  std::string buffer = line;
  char* rest = buffer.data();
  for (std::size_t step = 0; step <= line.size() + 1; ++step) {
    const std::size_t before = std::strlen(rest);
    const char* field = wire::NextField(rest);
    Check(field != nullptr);
    Check(!HoldsSeparator(field));
    const std::size_t after = std::strlen(rest);
    if (field[0] == 0) {
      Check(after == before);  // an empty field leaves the rest as it was
      return;
    }
    Check(after < before);
  }
  Check(false);  // more fields than bytes
}

// Against strtol on texts whose digits cannot overflow a long.
void CheckHex(const char* text) {
  const std::uint32_t value = wire::ReadHex(text);
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '+' || *p == '-') ++p;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  std::size_t digits = 0;
  while (std::strchr("0123456789abcdefABCDEF", p[digits]) != nullptr && p[digits] != 0) ++digits;
  if (digits <= 8) {
    errno = 0;
    const long long reference = std::strtoll(text, nullptr, 16);
    Check(errno == 0);
    Check(value == static_cast<std::uint32_t>(reference));
  }
  Check(wire::ReadHexByte(text) == (value & 0xFFu));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
  CheckFields(line);
  CheckHex(line.c_str());

  unsigned char ticket[wire::kTicketBytes];
  std::memset(ticket, 0xA5, sizeof ticket);
  const bool decoded = wire::DecodeTicket(line.c_str(), ticket);
  Check(decoded == (line.size() == wire::kTicketDigits &&
                    line.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos));
  if (!decoded) {
    for (unsigned char b : ticket) Check(b == 0xA5);
  }

  const wire::Reply reply(line.c_str());
  using Kind = wire::Reply::Kind;
  const Kind kind = reply.kind();
  for (const char* text : {reply.first(), reply.second()}) {
    if (text == nullptr) continue;
    Check(text[0] != 0);  // empty fields come back as null
    Check(!HoldsSeparator(text));
    Check(line.find(text) != std::string::npos);
  }
  if (kind != Kind::kAccess && kind != Kind::kAddress && kind != Kind::kAuth) {
    Check(reply.first() == nullptr && reply.second() == nullptr);
  }
  if (kind != Kind::kAccess) Check(reply.value() == 0);
  if (reply.hasTicket()) Check(kind == Kind::kTicket && reply.ok());
  if (kind == Kind::kOther) Check(!reply.ok());
  if (reply.ok()) Check(line.find("/1") != std::string::npos || line.find("\\1") != std::string::npos);
  return 0;
}
