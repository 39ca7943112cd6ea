// Text for the Windows-style error codes that GetLastError, the socket calls and the completion
// port report, for programs that tell a person what went wrong.
#pragma once

#include <string>

#include "pal/types.h"

namespace pal {

// The code's symbolic name ("WSAECONNREFUSED"), or nullptr for a code this layer never reports.
const char* ErrorName(DWORD code) noexcept;

// One line for a person: "connection refused (WSAECONNREFUSED, 10061)"; a code this layer never
// reports reads "error 12345".
std::string ErrorText(DWORD code);

}  // namespace pal
