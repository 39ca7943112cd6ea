// Names and descriptions of the error codes the platform layer reports, in one table.
#include "pal/error_text.h"

#include "pal/iocp.h"
#include "pal/winsock.h"

namespace pal {
namespace {

// Turns a numeric error code into its symbolic name or a readable sentence. Both public functions
// go through one linear search of a constant table, so a code has the same entry whichever is
// asked. They differ on a code the table lacks: the name lookup returns null, while the text
// lookup still builds a message from the number. Nothing here changes at run time, so threads may
// call in without a lock.
struct Entry {
  DWORD code;
  const char* name;
  const char* text;
};

// The # operator takes the argument as spelled, before macro expansion, so the name stays symbolic
// even where the constant is itself a macro. The cast gives the value the type of the code member,
// whatever type the constant has.
#define RY_ENTRY(code, text) {static_cast<DWORD>(code), #code, text}
constexpr Entry kTable[] = {
    RY_ENTRY(ERROR_SUCCESS, "no error"),
    RY_ENTRY(ERROR_FILE_NOT_FOUND, "no object of that name"),
    RY_ENTRY(ERROR_PATH_NOT_FOUND, "no /dev/shm to hold named objects"),
    RY_ENTRY(ERROR_TOO_MANY_OPEN_FILES, "too many open files"),
    RY_ENTRY(ERROR_ACCESS_DENIED, "access denied"),
    RY_ENTRY(ERROR_INVALID_HANDLE, "not a valid handle"),
    RY_ENTRY(ERROR_NOT_ENOUGH_MEMORY, "out of memory"),
    RY_ENTRY(ERROR_INVALID_PARAMETER, "invalid argument"),
    RY_ENTRY(ERROR_INVALID_NAME, "not a valid object name"),
    RY_ENTRY(ERROR_BUSY, "the name kept changing while it was opened"),
    RY_ENTRY(ERROR_ALREADY_EXISTS, "the object already existed"),
    RY_ENTRY(ERROR_INVALID_ADDRESS, "not the base of a mapped view"),
    RY_ENTRY(ERROR_ABANDONED_WAIT_0, "the completion port was closed"),
    RY_ENTRY(ERROR_OPERATION_ABORTED, "the operation was aborted"),
    RY_ENTRY(ERROR_IO_PENDING, "the operation is in progress"),
    RY_ENTRY(ERROR_TIMEOUT, "a named object stayed locked too long"),
    RY_ENTRY(WAIT_TIMEOUT, "the wait timed out"),
    RY_ENTRY(WSAEINTR, "interrupted"),
    RY_ENTRY(WSAEBADF, "bad descriptor"),
    RY_ENTRY(WSAEACCES, "permission denied"),
    RY_ENTRY(WSAEFAULT, "bad address"),
    RY_ENTRY(WSAEINVAL, "invalid argument"),
    RY_ENTRY(WSAEMFILE, "too many open files"),
    RY_ENTRY(WSAEWOULDBLOCK, "the operation would block"),
    RY_ENTRY(WSAEINPROGRESS, "an operation is in progress"),
    RY_ENTRY(WSAEALREADY, "an operation is already in progress"),
    RY_ENTRY(WSAENOTSOCK, "not a socket"),
    RY_ENTRY(WSAEDESTADDRREQ, "a destination address is required"),
    RY_ENTRY(WSAEMSGSIZE, "message too long"),
    RY_ENTRY(WSAEPROTOTYPE, "wrong protocol for the socket"),
    RY_ENTRY(WSAENOPROTOOPT, "no such protocol option"),
    RY_ENTRY(WSAEPROTONOSUPPORT, "protocol not supported"),
    RY_ENTRY(WSAESOCKTNOSUPPORT, "socket type not supported"),
    RY_ENTRY(WSAEOPNOTSUPP, "operation not supported"),
    RY_ENTRY(WSAEAFNOSUPPORT, "address family not supported"),
    RY_ENTRY(WSAEADDRINUSE, "address in use"),
    RY_ENTRY(WSAEADDRNOTAVAIL, "address not available"),
    RY_ENTRY(WSAENETDOWN, "network is down"),
    RY_ENTRY(WSAENETUNREACH, "network unreachable"),
    RY_ENTRY(WSAENETRESET, "connection dropped by the network"),
    RY_ENTRY(WSAECONNABORTED, "connection aborted"),
    RY_ENTRY(WSAECONNRESET, "connection reset by the peer"),
    RY_ENTRY(WSAENOBUFS, "no buffer space"),
    RY_ENTRY(WSAEISCONN, "already connected"),
    RY_ENTRY(WSAENOTCONN, "not connected"),
    RY_ENTRY(WSAESHUTDOWN, "the socket was shut down"),
    RY_ENTRY(WSAETIMEDOUT, "connection timed out"),
    RY_ENTRY(WSAECONNREFUSED, "connection refused"),
    RY_ENTRY(WSAEHOSTUNREACH, "host unreachable"),
    RY_ENTRY(WSASYSNOTREADY, "the network subsystem is not ready"),
    RY_ENTRY(WSAVERNOTSUPPORTED, "Windows Sockets version not supported"),
    RY_ENTRY(WSANOTINITIALISED, "Windows Sockets not started"),
    RY_ENTRY(WSAHOST_NOT_FOUND, "host not found"),
};
#undef RY_ENTRY

// The result points into the static table, so it stays valid after the call and must not be freed.
const Entry* Find(DWORD code) noexcept {
  // Bound by reference: with a copy, the address returned below would be that of a dead local.
  for (const Entry& e : kTable) {
    // The first match wins, so a second entry with an equal value would never be reached.
    if (e.code == code) return &e;
  }
  return nullptr;
}

}  // namespace

// Callers must test for null before printing the result.
const char* ErrorName(DWORD code) noexcept {
  const Entry* e = Find(code);
  return e ? e->name : nullptr;
}

// Builds a new string on each call, so unlike the lookups above it may throw when memory runs out.
std::string ErrorText(DWORD code) {
  const Entry* e = Find(code);
  if (!e) return "error " + std::to_string(code);
  // For WAIT_TIMEOUT, which is 258, this gives "the wait timed out (WAIT_TIMEOUT, 258)".
  return std::string(e->text) + " (" + e->name + ", " + std::to_string(code) + ")";
}

}  // namespace pal
