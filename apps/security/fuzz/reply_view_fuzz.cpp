// Fuzzes how rysecurity shows a reply: ShowReply on arbitrary lines (the input up to its first
// zero byte, as the line framer delivers it) and Printable on arbitrary bytes.
//
// Besides memory errors and undefined behaviour it checks what a terminal is promised: nothing
// printed holds a C0 control, DEL, a C1 control in UTF-8, a bidirectional formatting
// character, a line or paragraph separator or a character that shows as nothing; a byte of 0x80
// to 0x9F is printed only inside a longer UTF-8 character; and what is shown agrees with the
// library's reading (status and success as the reply reader has them; for the address changes,
// which the library does not read, their first field).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/security/reply_view.h"
#include "telnet/fuzz/fuzz_check.h"
#include "telnet/security_protocol.h"

namespace {

namespace wire = rySecurityProtocol;

using ryfuzz::Check;

// The UTF-8 forms of what must never be printed as it is.
const char* const kForbidden[] = {
    "\xd8\x9c",      // U+061C
    "\xe2\x80\x8e", "\xe2\x80\x8f",                                                  // LRM, RLM
    "\xe2\x80\xaa", "\xe2\x80\xab", "\xe2\x80\xac", "\xe2\x80\xad", "\xe2\x80\xae",  // embeddings
    "\xe2\x81\xa6", "\xe2\x81\xa7", "\xe2\x81\xa8", "\xe2\x81\xa9",                  // isolates
    "\xe2\x80\xa8", "\xe2\x80\xa9",                                                  // separators
    "\xe2\x80\x8b", "\xe2\x81\xa0", "\xe2\x81\xa1", "\xe2\x81\xa2", "\xe2\x81\xa3",  // invisible
    "\xe2\x81\xa4", "\xef\xbb\xbf",
};

void CheckPrintable(const std::string& shown) {
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    Check(c >= 0x20 && c != 0x7F);
    // C1 in UTF-8.
    if (c == 0xC2 && i + 1 < shown.size()) {
      const auto next = static_cast<unsigned char>(shown[i + 1]);
      Check(next < 0x80 || next > 0x9F);
    }
    // A C1-valued byte only as the continuation of a character that began before it.
    if (c >= 0x80 && c <= 0x9F) Check(i > 0 && static_cast<unsigned char>(shown[i - 1]) >= 0x80);
  }
  for (const char* forbidden : kForbidden) Check(shown.find(forbidden) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  CheckPrintable(rysecurity::Printable(bytes));

  const std::string line(bytes.c_str());
  const rysecurity::ShownReply shown = rysecurity::ShowReply(line.c_str());
  CheckPrintable(shown.text);
  const wire::Reply reply(line.c_str());
  using Kind = wire::Reply::Kind;
  std::string fields = line;
  char* rest = fields.data();
  const std::string keyword = wire::NextField(rest);
  const bool addressChange =
      keyword == "set_address" || keyword == "add_address" || keyword == "remove_address";
  const bool hasStatus = reply.kind() == Kind::kAccess || reply.kind() == Kind::kAddress ||
                         reply.kind() == Kind::kAuth || reply.kind() == Kind::kSetAccess ||
                         reply.kind() == Kind::kCreateUser || addressChange;
  Check(shown.hasStatus == hasStatus);
  if (addressChange) {
    Check(shown.ok == (std::strcmp(wire::NextField(rest), "1") == 0));
  } else {
    Check(shown.ok == (hasStatus && reply.ok()));
  }
  Check(shown.carriageReturn == (!line.empty() && line.back() == '\r'));
  return 0;
}
