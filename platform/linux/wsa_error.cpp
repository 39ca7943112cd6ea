// errno to WSA codes, in one table.
//
// Where this departs from Windows, and why:
// - The codes come from what Linux reports, so a few situations carry a neighbouring code:
//   EINPROGRESS from a non-blocking connect is WSAEWOULDBLOCK (what Windows answers there);
//   EPIPE (a send after the peer reset the connection) is WSAECONNRESET; EBADF is WSAENOTSOCK
//   (a SOCKET that is not an open socket); ENOMEM is WSAENOBUFS; an errno the table does not
//   list becomes WSAEINVAL.
#include "wsa_error.h"

#include <cerrno>

namespace pal::detail {
namespace {

struct Mapping {
  int error;
  int wsa;
};

constexpr Mapping kTable[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEWOULDBLOCK},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {EHOSTDOWN, WSAEHOSTUNREACH},
};

}  // namespace

int WsaFromErrno(int error) {
  for (const Mapping& m : kTable) {
    if (m.error == error) return m.wsa;
  }
  return WSAEINVAL;
}

int FailWithErrno(int error) { return FailWith(WsaFromErrno(error)); }

}  // namespace pal::detail
