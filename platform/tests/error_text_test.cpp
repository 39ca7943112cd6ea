// The error text programs print: every code the layer reports has a name, and one that it does
// not report still reads as a number.
#include "pal/error_text.h"

#include <gtest/gtest.h>

#include "pal/iocp.h"
#include "pal/winsock.h"

namespace {

TEST(ErrorText, KnownCodesCarryTheirNameAndNumber) {
  struct Case {
    pal::DWORD code;
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {static_cast<pal::DWORD>(pal::WSAECONNREFUSED), "WSAECONNREFUSED",
       "connection refused (WSAECONNREFUSED, 10061)"},
      {pal::ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND",
       "no object of that name (ERROR_FILE_NOT_FOUND, 2)"},
      {pal::ERROR_OPERATION_ABORTED, "ERROR_OPERATION_ABORTED",
       "the operation was aborted (ERROR_OPERATION_ABORTED, 995)"},
      {static_cast<pal::DWORD>(pal::WSAHOST_NOT_FOUND), "WSAHOST_NOT_FOUND",
       "host not found (WSAHOST_NOT_FOUND, 11001)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(pal::ErrorName(c.code), nullptr);
    EXPECT_STREQ(pal::ErrorName(c.code), c.name);
    EXPECT_EQ(pal::ErrorText(c.code), c.text);
  }
}

TEST(ErrorText, AnUnknownCodeIsItsNumber) {
  EXPECT_EQ(pal::ErrorName(12345), nullptr);
  EXPECT_EQ(pal::ErrorText(12345), "error 12345");
}

}  // namespace
