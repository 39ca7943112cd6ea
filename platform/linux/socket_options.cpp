// setsockopt, getsockopt and ioctlsocket.
//
// Where this departs from Windows, and why:
// - SO_RCVBUF or SO_SNDBUF set to 0 keeps Linux's own buffers. On Windows 0 means "no system
//   buffer: move data straight between the caller's buffers and the network"; Linux has no such
//   mode and would clamp the buffer to its minimum (about 2 KB for receiving) and turn off
//   autotuning, which made streaming 1400-byte sends on loopback about 25 times slower. Other
//   sizes are passed to Linux (which doubles them for its bookkeeping). getsockopt answers the
//   size last set through this layer, as Windows would, and Linux's own size otherwise.
// - SO_CONNECT_TIME (read only) answers whole seconds since AcceptEx took the connection or a
//   connect (ConnectEx or connect()) made it, and 0xFFFFFFFF for a socket not connected.
// - Other options use the system's level and option names and are passed to Linux unchanged.
// - ioctlsocket knows only FIONBIO, under the system's value or Windows' (0x8004667E). Every
//   descriptor stays non-blocking underneath; FIONBIO 0 only makes a plain connect() wait.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "socket_state.h"
#include "wsa_error.h"

namespace pal {
namespace {

constexpr long kWindowsFionbio = 0x8004667EL;

bool IsBufferSize(int level, int name) { return level == SOL_SOCKET && (name == SO_RCVBUF || name == SO_SNDBUF); }

}  // namespace

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  if (value == nullptr || length < 0) return detail::FailWith(WSAEFAULT);
  detail::LockedSocket socket(s);
  if (!socket) return SOCKET_ERROR;
  if (level == SOL_SOCKET && name == SO_CONNECT_TIME) return detail::FailWith(WSAENOPROTOOPT);
  if (IsBufferSize(level, name)) {
    if (length < static_cast<int>(sizeof(int))) return detail::FailWith(WSAEFAULT);
    int size = 0;
    std::memcpy(&size, value, sizeof(size));
    if (size < 0) return detail::FailWith(WSAEINVAL);
    if (size > 0 && ::setsockopt(socket.Fd(), level, name, &size, sizeof(size)) != 0) {
      return detail::FailWithErrno(errno);
    }
    (name == SO_RCVBUF ? socket->receiveBufferRequest : socket->sendBufferRequest) = size;
    return 0;
  }
  if (::setsockopt(socket.Fd(), level, name, value, static_cast<socklen_t>(length)) != 0) {
    return detail::FailWithErrno(errno);
  }
  return 0;
}

int getsockopt(SOCKET s, int level, int name, char* value, int* length) {
  if (value == nullptr || length == nullptr || *length < 0) return detail::FailWith(WSAEFAULT);
  detail::LockedSocket socket(s);
  if (!socket) return SOCKET_ERROR;
  const bool connectTime = level == SOL_SOCKET && name == SO_CONNECT_TIME;
  if (connectTime || IsBufferSize(level, name)) {
    if (*length < static_cast<int>(sizeof(DWORD))) return detail::FailWith(WSAEFAULT);
    DWORD answer = 0;
    if (connectTime) {
      answer = socket->connectedAt == 0
                   ? 0xFFFFFFFFu
                   : static_cast<DWORD>((detail::MonotonicMs() + 1 - socket->connectedAt) / 1000u);
    } else {
      const int requested = name == SO_RCVBUF ? socket->receiveBufferRequest : socket->sendBufferRequest;
      if (requested >= 0) {
        answer = static_cast<DWORD>(requested);
      } else {
        int size = 0;
        socklen_t sizeLength = sizeof(size);
        if (::getsockopt(socket.Fd(), level, name, &size, &sizeLength) != 0) return detail::FailWithErrno(errno);
        answer = static_cast<DWORD>(size);
      }
    }
    std::memcpy(value, &answer, sizeof(answer));
    *length = sizeof(answer);
    return 0;
  }
  auto size = static_cast<socklen_t>(*length);
  if (::getsockopt(socket.Fd(), level, name, value, &size) != 0) return detail::FailWithErrno(errno);
  *length = static_cast<int>(size);
  return 0;
}

int ioctlsocket(SOCKET s, long command, u_long* argument) {
  if (command != static_cast<long>(FIONBIO) && command != kWindowsFionbio) return detail::FailWith(WSAEINVAL);
  if (argument == nullptr) return detail::FailWith(WSAEFAULT);
  detail::LockedSocket socket(s);
  if (!socket) return SOCKET_ERROR;
  socket->blocking = *argument == 0;
  return 0;
}

}  // namespace pal
