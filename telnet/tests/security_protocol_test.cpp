// The security service's wire format: request lines, the field reader, the hexadecimal readers,
// tickets and the reading of every reply.
#include "telnet/security_protocol.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "telnet/wipe.h"

namespace {

namespace wire = rySecurityProtocol;
using Kind = wire::Reply::Kind;

// Renders a refused request, which comes back as a null ryString, as the marker "<null>". A
// request that was refused and one that was built can then be compared by the same string
// assertion.
std::string Text(const ryString& s) { return s.IsNull() ? std::string("<null>") : s.c_str(); }

// --- Requests ---------------------------------------------------------------------------------

struct RequestCase {
  // Becomes the test's name suffix through the generator at the instantiation, so it must be
  // unique in the table and hold only characters gtest accepts in a name.
  const char* name;
  // Held as a callable so that the line is built inside the test body, not while the static table
  // is being initialised.
  std::function<ryString()> make;
  const char* line;  // null: the request is refused
};
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

// The numbers show the formats. An access value takes two upper-case digits, so 10 gives 0A. The
// numbers in an auth line take at least four: 1 gives 0001, while 65536 is 0x10000 and keeps all
// five. A code of -1 appears as its 32-bit pattern, FFFFFFFF. A null argument leaves its field
// empty but keeps the separator, so later fields hold their positions.
const RequestCase kRequestCases[] = {
    {"User", [] { return wire::UserLine("alice"); }, "user/alice\n"},
    {"UserNullKeepsSeparator", [] { return wire::UserLine(nullptr); }, "user/\n"},
    {"Password", [] { return wire::PasswordLine("s3cret pw"); }, "pass/s3cret pw\n"},
    {"GetAccess", [] { return wire::GetAccessLine("a", "b"); }, "get_access/a/b\n"},
    {"GetAccessNulls", [] { return wire::GetAccessLine(nullptr, nullptr); }, "get_access//\n"},
    {"SetAccessTwoDigits", [] { return wire::SetAccessLine("a", "b", 10); },
     "set_access/a/b/0A\n"},
    {"SetAccessZero", [] { return wire::SetAccessLine("a", "b", 0); }, "set_access/a/b/00\n"},
    {"SetAccessHighByte", [] { return wire::SetAccessLine("a", "b", 0xFF); },
     "set_access/a/b/FF\n"},
    {"CreateUser", [] { return wire::CreateUserLine("bob", "pw"); }, "create_user/bob/pw\n"},
    {"GetAddress", [] { return wire::GetAddressLine("k1"); }, "get_address/k1\n"},
    {"SetAddress", [] { return wire::SetAddressLine("a", "10.0.0.1"); },
     "set_address/a/10.0.0.1\n"},
    {"AddAddress", [] { return wire::AddAddressLine("a", "b"); }, "add_address/a/b\n"},
    {"RemoveAddress", [] { return wire::RemoveAddressLine("a", "b"); },
     "remove_address/a/b\n"},
    {"AuthFourDigitsAndMore", [] { return wire::AuthLine("a", 1, 65536); },
     "auth/a/0001/10000\n"},
    {"AuthNegativeCode", [] { return wire::AuthLine("a", -1, 0xABCD); },
     "auth/a/FFFFFFFF/ABCD\n"},
    // A value that would become extra fields or a second request line is not sent.
    {"RefusesSlashInValue", [] { return wire::GetAccessLine("a/b", "c"); }, nullptr},
    {"RefusesBackslashInValue", [] { return wire::GetAddressLine("a\\b"); }, nullptr},
    {"RefusesLineFeedInUser",
     [] { return wire::UserLine("bob\nset_access/bob/root/FF"); }, nullptr},
    {"RefusesLineFeedInPassword", [] { return wire::PasswordLine("pw\nlogin"); }, nullptr},
};

class Requests : public ::testing::TestWithParam<RequestCase> {};

// Calls the case's builder once and compares the whole line, including the closing line feed that
// ends a request.
TEST_P(Requests, FormatTheLine) {
  const RequestCase& c = GetParam();
  EXPECT_EQ(Text(c.make()), c.line != nullptr ? c.line : "<null>");
}

INSTANTIATE_TEST_SUITE_P(Cases, Requests, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain TEST can share the name Requests with the fixture because the parameterised cases are
// registered under Cases/Requests, a separate suite.
TEST(Requests, FixedLines) {
  EXPECT_STREQ(wire::kLoginLine, "login\n");
  EXPECT_STREQ(wire::kTicketLine, "ticket\n");
}

// --- The field reader -------------------------------------------------------------------------

struct FieldCase {
  const char* line;
  // May list more fields than the line has: a reader that has run out must go on returning "" and
  // not null, which the extra "" entries check.
  std::vector<std::string> fields;  // the next fields, in order
  // Not always empty. In "get_access/a//1/0F" the reader stops at the second of the two slashes:
  // it returns "" and does not step over it, so each further call returns "" again and "/1/0F"
  // stays unread.
  std::string rest;                 // what is left after them
};
void PrintTo(const FieldCase& c, std::ostream* out) { *out << '"' << c.line << '"'; }

const FieldCase kFieldCases[] = {
    {"user/1", {"user", "1", ""}, ""},
    {"user\\1", {"user", "1"}, ""},                        // backslash separates too
    {"a/b\\c/d", {"a", "b", "c", "d"}, ""},
    {"user/1/", {"user", "1", ""}, ""},                     // trailing separator ignored
    {"user/1\\", {"user", "1"}, ""},
    {"get_access/a//1/0F", {"get_access", "a", "", "", ""}, "/1/0F"},  // empty middle field
    {"/x", {"", ""}, "/x"},                                 // leading separator: all empty
    {"", {"", ""}, ""},
    {"user/1\r", {"user", "1\r"}, ""},                      // CR stays in the last field
    {"only", {"only", ""}, ""},
    {"a/b//", {"a", "b", ""}, ""},                          // one trailing separator per field
};

class Fields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(Fields, ReadInOrder) {
  const FieldCase& c = GetParam();
  // A writable copy, since the reader takes a non-const position and the table's literals must not
  // be modified. It has to outlive the fields read from it.
  std::string buffer = c.line;
  char* rest = buffer.data();
  for (const std::string& want : c.fields) {
    // The call moves rest past the field it returns, so the order of the calls is the order of the
    // fields.
    const char* field = wire::NextField(rest);
    // Fatal on purpose: the next line builds a std::string from the pointer, which is undefined
    // for null.
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(std::string(field), want);
  }
  EXPECT_EQ(std::string(rest), c.rest);
}

// No name generator here: the lines contain slashes and other characters a test name cannot hold.
// gtest numbers the cases, and PrintTo shows the line of one that fails.
INSTANTIATE_TEST_SUITE_P(Cases, Fields, ::testing::ValuesIn(kFieldCases));

// --- Hexadecimal numbers and tickets ----------------------------------------------------------

struct HexCase {
  const char* text;
  std::uint32_t value;
};
void PrintTo(const HexCase& c, std::ostream* out) { *out << '"' << (c.text ? c.text : "null") << '"'; }

// Reading skips leading blanks, takes an optional sign and 0x, and stops at the first character
// that is no digit, so "12g4" gives 0x12. Without a digit the result is 0. A minus negates modulo
// 2^32, so "-1" gives 0xFFFFFFFF. In "123456789" the leading 1 is shifted out of the 32 bits.
const HexCase kHexCases[] = {
    {"0F", 0x0F},       {"ff", 0xFF},         {"1FF", 0x1FF},     {"  \t0x1f", 0x1F},
    {"0Xab", 0xAB},     {"+A", 0xA},          {"-1", 0xFFFFFFFFu}, {"12g4", 0x12},
    {"", 0},            {"zz", 0},            {"0x", 0},          {"-", 0},
    {nullptr, 0},       {"123456789", 0x23456789u},  // wraps, keeping the low digits
};

class Hex : public ::testing::TestWithParam<HexCase> {};

TEST_P(Hex, ReadsTheNumber) {
  EXPECT_EQ(wire::ReadHex(GetParam().text), GetParam().value);
  // The byte reader must keep the low eight bits and not clamp: "123456789" reads as 0x23456789
  // and so gives 0x89, where clamping would give 0xFF.
  EXPECT_EQ(wire::ReadHexByte(GetParam().text), GetParam().value & 0xFF);
}

INSTANTIATE_TEST_SUITE_P(Cases, Hex, ::testing::ValuesIn(kHexCases));

TEST(Hex, OneFFReadsAsFF) { EXPECT_EQ(wire::ReadHexByte("1FF"), 0xFF); }

using Ticket = std::array<unsigned char, wire::kTicketBytes>;
// Two digits for each byte, the high digit first. It contains letters, so the lower-case test
// really has something to change.
constexpr const char* kTicketUpper = "000102030405060708090A0B0C0D0E0FA0B1C2FF";
// The expected bytes themselves; wire::kTicketBytes is their number. The two names differ only by
// the qualifier, so keep it wherever the size is meant.
const Ticket kTicketBytes = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                             0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0xA0, 0xB1, 0xC2, 0xFF};

// Returns the output buffer whether or not decoding succeeded, so that a caller can also check
// what a rejected field left in it.
Ticket Decode(const char* field, bool* decoded) {
  unsigned char raw[wire::kTicketBytes];
  // A pattern that does not occur in kTicketBytes, so even a single byte written before a field is
  // rejected shows up in the comparison.
  std::memset(raw, 0x5A, sizeof raw);
  *decoded = wire::DecodeTicket(field, raw);
  Ticket t;
  std::memcpy(t.data(), raw, sizeof raw);
  return t;
}

TEST(Tickets, UpperAndLowerCaseGiveTheSameTicket) {
  std::string lower = kTicketUpper;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool decoded = false;
  EXPECT_EQ(Decode(kTicketUpper, &decoded), kTicketBytes);
  EXPECT_TRUE(decoded);
  EXPECT_EQ(Decode(lower.c_str(), &decoded), kTicketBytes);
  EXPECT_TRUE(decoded);
}

// A field that is not exactly 40 hexadecimal digits is no ticket, and leaves the ticket alone.
TEST(Tickets, AnythingButFortyHexDigitsIsNoTicket) {
  const std::string good = kTicketUpper;
  const std::string notTickets[] = {
      good.substr(0, 39),                         // one short
      good + "7",                                 // one over
      good + "77zz",                              // digits, then more
      std::string(40, 'z'),                       // forty characters, none of them a digit
      " f+f-1zz0x00000000000000000000000000000",  // what a number reader would take
      good.substr(0, 38) + "g0",                  // a letter past f
      good.substr(0, 39) + "\r",                 // a line that ended with CR LF
      "",
  };
  for (const std::string& field : notTickets) {
    Ticket untouched;
    // Must be the same fill value as in Decode, or every rejected field would seem to have changed
    // the ticket.
    untouched.fill(0x5A);
    // Starts as the opposite of the expected answer, so a false afterwards can only have come from
    // the decoder.
    bool decoded = true;
    EXPECT_EQ(Decode(field.c_str(), &decoded), untouched) << field;
    EXPECT_FALSE(decoded) << field;
  }
  Ticket untouched;
  untouched.fill(0x5A);
  bool decoded = true;
  // Null is tested apart from the list, whose std::string entries cannot hold it.
  EXPECT_EQ(Decode(nullptr, &decoded), untouched);
  EXPECT_FALSE(decoded);
}

// --- Replies ----------------------------------------------------------------------------------

struct ReplyCase {
  const char* name;
  const char* line;
  Kind kind;
  // Tells only that the status field is exactly "1". "user/1\r" therefore fails, since the
  // carriage return stays in the field.
  bool ok;
  const char* first;   // null: expect null
  const char* second;  // null: expect null
  // Stays 0 when access is refused, even if the line carries a number: "get_access/a/b/0/0F" gives
  // 0, not 0x0F.
  std::uint8_t value;
  // Independent of ok: "get_ticket/1/0001" is accepted by status yet yields no ticket, so a caller
  // has to check hasTicket() before it uses ticket().
  bool ticket;
};
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

// In "get_access/a//1/0F" the empty second name also hides the status: the field reader does not
// get past it, so the status reads as "" and the reply fails despite its 1. In "get_access/a/b/1/
// 7f/junk" all that follows the status goes to the number reader, which skips the blank and stops
// at the slash, giving 0x7F.
const ReplyCase kReplyCases[] = {
    {"UserOk", "user/1", Kind::kUser, true, nullptr, nullptr, 0, false},
    {"UserRefused", "user/0", Kind::kUser, false, nullptr, nullptr, 0, false},
    {"UserWithCarriageReturnFails", "user/1\r", Kind::kUser, false, nullptr, nullptr, 0, false},
    {"UserBackslash", "user\\1", Kind::kUser, true, nullptr, nullptr, 0, false},
    {"UserTrailingSeparator", "user/1/", Kind::kUser, true, nullptr, nullptr, 0, false},
    {"UserNoStatus", "user", Kind::kUser, false, nullptr, nullptr, 0, false},
    {"PassOk", "pass/1", Kind::kPass, true, nullptr, nullptr, 0, false},
    {"LoginFailed", "login/0", Kind::kLogin, false, nullptr, nullptr, 0, false},
    {"LoginEmptyStatus", "login/", Kind::kLogin, false, nullptr, nullptr, 0, false},
    {"TicketOk", "get_ticket/1/000102030405060708090A0B0C0D0E0FA0B1C2FF", Kind::kTicket, true,
     nullptr, nullptr, 0, true},
    {"TicketTrailingSeparator", "get_ticket/1/000102030405060708090A0B0C0D0E0FA0B1C2FF/",
     Kind::kTicket, true, nullptr, nullptr, 0, true},
    // More after the ticket: the service may have meant something else by it.
    {"TicketThenMoreFields", "get_ticket/1/000102030405060708090A0B0C0D0E0FA0B1C2FF/zz",
     Kind::kTicket, true, nullptr, nullptr, 0, false},
    {"TicketShort", "get_ticket/1/0001", Kind::kTicket, true, nullptr, nullptr, 0, false},
    {"TicketNotHex", "get_ticket/1/zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", Kind::kTicket,
     true, nullptr, nullptr, 0, false},
    {"TicketRefused", "get_ticket/0/000102030405060708090A0B0C0D0E0FA0B1C2FF", Kind::kTicket,
     false, nullptr, nullptr, 0, false},
    {"AccessOk", "get_access/a/b/1/0F", Kind::kAccess, true, "a", "b", 0x0F, false},
    {"AccessOneFFReadsFF", "get_access/a/b/1/1FF", Kind::kAccess, true, "a", "b", 0xFF, false},
    {"AccessNothingAfterStatus", "get_access/a/b/1", Kind::kAccess, true, "a", "b", 0, false},
    {"AccessRestReadAsNumber", "get_access/a/b/1/ 7f/junk", Kind::kAccess, true, "a", "b", 0x7F,
     false},
    {"AccessRefused", "get_access/a/b/0/0F", Kind::kAccess, false, "a", "b", 0, false},
    {"AccessEmptyMiddleField", "get_access/a//1/0F", Kind::kAccess, false, "a", nullptr, 0,
     false},
    {"AddressOk", "get_address/k/1/10.1.2.3:80", Kind::kAddress, true, "k", "10.1.2.3:80", 0,
     false},
    {"AddressRefused", "get_address/k/0/10.1.2.3:80", Kind::kAddress, false, "k", nullptr, 0,
     false},
    {"AddressOkButEmpty", "get_address/k/1", Kind::kAddress, true, "k", nullptr, 0, false},
    {"AuthOk", "auth/a/1", Kind::kAuth, true, "a", nullptr, 0, false},
    {"AuthRefused", "auth/a/0", Kind::kAuth, false, "a", nullptr, 0, false},
    {"SetAccess", "set_access/1", Kind::kSetAccess, true, nullptr, nullptr, 0, false},
    {"CreateUser", "create_user/0", Kind::kCreateUser, false, nullptr, nullptr, 0, false},
    {"KeywordHasCase", "USER/1", Kind::kOther, false, nullptr, nullptr, 0, false},
    {"TicketKeywordIsNotTheRequest", "ticket/1", Kind::kOther, false, nullptr, nullptr, 0,
     false},
    {"SetAddressHasNoReading", "set_address/1", Kind::kOther, false, nullptr, nullptr, 0, false},
    {"EmptyLine", "", Kind::kOther, false, nullptr, nullptr, 0, false},
};

class Replies : public ::testing::TestWithParam<ReplyCase> {};

// Lets null and text be compared by content; comparing the bare pointers would compare addresses.
std::string OrNull(const char* s) { return s != nullptr ? std::string(s) : "<null>"; }

TEST_P(Replies, ReadAsTheClientActsOnThem) {
  const ReplyCase& c = GetParam();
  const wire::Reply reply(c.line);
  EXPECT_EQ(reply.kind(), c.kind);
  EXPECT_EQ(reply.ok(), c.ok);
  EXPECT_EQ(OrNull(reply.first()), OrNull(c.first));
  EXPECT_EQ(OrNull(reply.second()), OrNull(c.second));
  EXPECT_EQ(reply.value(), c.value);
  EXPECT_EQ(reply.hasTicket(), c.ticket);
  // The ticket bytes are looked at only for cases that expect one; for the others hasTicket()
  // being false is the whole check.
  if (c.ticket) {
    Ticket t;
    std::memcpy(t.data(), reply.ticket(), t.size());
    EXPECT_EQ(t, kTicketBytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Replies, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A null line has to give the same kind as an empty or unknown one, without being read.
TEST(Replies, NullLineReadsAsNothing) {
  const wire::Reply reply(nullptr);
  EXPECT_EQ(reply.kind(), Kind::kOther);
}

// --- Wiping -----------------------------------------------------------------------------------

TEST(Wipe, ZeroesTheWholeBufferAndLetsItGo) {
  // A pool buffer that once held a longer text: the wipe covers what lies behind the terminator.
  ryString secret("a rather long secret phrase");
  secret = "short";
  // The address and the capacity are taken before the wipe, because afterwards the string is null
  // and no longer leads to the block.
  char* buffer = secret.data();
  const std::int32_t capacity = secret.Capacity();
  ryWipe(secret);
  EXPECT_TRUE(secret.IsNull());
  // The block is back in the string pool, which never gives its chunks back while the process
  // runs, so its bytes can still be looked at.
  for (std::int32_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], 0) << "byte " << i;
}

}  // namespace
