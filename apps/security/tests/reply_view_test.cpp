// How rysecurity shows a reply: the library's reading of it, and what a terminal is not given.
#include "apps/security/reply_view.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using rysecurity::Printable;
using rysecurity::ShowReply;

// One row of the Printable table. The name becomes part of the test's name, so it must be unique
// and hold only letters, digits and underscores.
struct PrintableCase {
  const char* name;
  std::string text;
  std::string shown;
};
// GoogleTest finds this through the argument's namespace and prints the name for a row, instead of
// dumping the object.
void PrintTo(const PrintableCase& c, std::ostream* out) { *out << c.name; }

const PrintableCase kPrintableCases[] = {
    {"PlainText", "10.0.0.1:80", "10.0.0.1:80"},
    {"C0AndDel", "a\x1b[2J\x07\x7f", "a\\x1b[2J\\x07\\x7f"},
    {"RawC1", "a\x9b" "1m\x80\x9f", "a\\x9b1m\\x80\\x9f"},
    {"C1InUtf8", "\xc2\x9b\xc2\x80\xc2\x9f", "\\xc2\\x9b\\xc2\\x80\\xc2\\x9f"},
    {"RightToLeftOverride", "abc\xe2\x80\xae" "fed", "abc\\xe2\\x80\\xaefed"},
    {"EveryBidiControl",
     "\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad"
     "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
     "\\xd8\\x9c\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac"
     "\\xe2\\x80\\xad\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
    // Characters whose UTF-8 holds bytes of 0x80 to 0x9F are characters, not controls.
    {"Utf8WithLowContinuationBytes", "\xc4\x80\xd1\x80\xe2\x82\xac\xf0\x9f\x98\x80",
     "\xc4\x80\xd1\x80\xe2\x82\xac\xf0\x9f\x98\x80"},
    // Neighbours of the escaped ones are shown.
    {"NeighboursOfTheBidiControls", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
     "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    {"NeighboursOfTheInvisibles", "\xe2\x80\x8a\xe2\x80\x8c\xe2\x81\x9f\xef\xbb\xbe",
     "\xe2\x80\x8a\xe2\x80\x8c\xe2\x81\x9f\xef\xbb\xbe"},
    // Characters that show as nothing, or end a line, would make different texts look alike.
    {"InvisiblesAndSeparators",
     "a\xe2\x80\x8b" "b\xe2\x80\xa8\xe2\x80\xa9\xe2\x81\xa0\xe2\x81\xa4\xef\xbb\xbf" "c",
     "a\\xe2\\x80\\x8bb\\xe2\\x80\\xa8\\xe2\\x80\\xa9\\xe2\\x81\\xa0\\xe2\\x81\\xa4"
     "\\xef\\xbb\\xbfc"},
    // An overlong or cut sequence is no character: its C1-valued bytes are escaped.
    {"OverlongC1", "\xc0\x9b", "\xc0\\x9b"},
    {"CutSequence", "\xe2\x80", "\xe2\\x80"},
    {"Latin1", "caf\xe9", "caf\xe9"},
};

class Printables : public ::testing::TestWithParam<PrintableCase> {};

TEST_P(Printables, EscapeWhatATerminalActsOn) {
  EXPECT_EQ(Printable(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, Printables, ::testing::ValuesIn(kPrintableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One row of the ShowReply table. The line must not be null or empty, since the test looks at its
// last character.
struct ReplyCase {
  const char* name;
  const char* line;
  const char* text;
  bool hasStatus;
  bool ok;
};
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

const ReplyCase kReplyCases[] = {
    {"Access", "get_access/a/b/1/0F", "a b 1 0F", true, true},
    {"AccessDecodedByte", "get_access/a/b/1/1FF", "a b 1 FF", true, true},
    {"AccessRefusedHasNoValue", "get_access/a/b/0/0F", "a b 0", true, false},
    {"AccessEmptyMiddleField", "get_access/a//1/0F", "a  0", true, false},
    {"AccessBackslashes", "get_access\\a\\b\\1\\7", "a b 1 07", true, true},
    {"Address", "get_address/k/1/10.0.0.1:80/", "k 1 10.0.0.1:80", true, true},
    {"AuthCarriageReturn", "auth/a/1\r", "a 0", true, false},
    {"SetAccess", "set_access/1", "1", true, true},
    {"CreateUserRefused", "create_user/0", "0", true, false},
    // A space inside a field is escaped, so that every space in the output parts two fields.
    {"SpaceInsideAFieldIsEscaped", "get_address/a b/1/x y", "a\\x20b 1 x\\x20y", true, true},
    {"AddressChangesCarryAStatus", "remove_address/1/x", "1", true, true},
    {"AddressChangeRefused", "set_address/0", "0", true, false},
    {"AddressChangeWithoutStatusFails", "add_address", "0", true, false},
    {"NoReadingOfItsOwn", "rename/1/x", "1 x", false, false},
    {"NoReadingStopsAtAnEmptyField", "rename/1//x", "1", false, false},
};

class Replies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, ShowWhatTheLibraryRead) {
  const ReplyCase& c = GetParam();
  const rysecurity::ShownReply shown = ShowReply(c.line);
  EXPECT_EQ(shown.text, c.text);
  EXPECT_EQ(shown.hasStatus, c.hasStatus);
  EXPECT_EQ(shown.ok, c.ok);
  // The expected flag comes from the line itself, so the table needs no column for it.
  EXPECT_EQ(shown.carriageReturn, std::string(c.line).back() == '\r');
}

INSTANTIATE_TEST_SUITE_P(Cases, Replies, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
