// Windows Sockets on Linux: the socket calls the socket layer makes, with the results and error
// codes it tests for, and the overlapped operations that complete through a port (pal/iocp.h).
//
// Addresses are the system's own `sockaddr_in` (16 bytes, the same layout as on Windows), and the
// level and option names of setsockopt/getsockopt are the system's (SOL_SOCKET, SO_RCVBUF,
// SO_SNDBUF), plus SO_CONNECT_TIME below. A SOCKET names one socket for its whole life and never another:
// its low 32 bits are the Linux descriptor (so `static_cast<int>(s)` is the descriptor, for a
// direct system call), its high 32 bits the generation of that descriptor's state when the socket
// was made. Once the socket is closed, every call with its SOCKET fails with WSAENOTSOCK, also
// after the descriptor number has been given to a new socket. A SOCKET is never 0, so 0 can stand
// for "no socket". Where these calls depart from Windows is listed in platform/README.md.
#pragma once

#include <netinet/in.h>
#include <sys/ioctl.h>  // FIONBIO, the command ioctlsocket takes
#include <sys/socket.h>

#include "pal/iocp.h"

namespace pal {

using u_long = std::uint32_t;

inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

// The largest listen backlog; listen clamps it to what the system allows.
inline constexpr int WSA_SOMAXCONN = 0x7FFFFFFF;

// getsockopt(SOL_SOCKET, SO_CONNECT_TIME): whole seconds since the socket was connected, or
// 0xFFFFFFFF when it is not connected. Answered for sockets that AcceptEx or ConnectEx connected.
inline constexpr int SO_CONNECT_TIME = 0x700C;

// WSAIoctl code and GUID that fetch ConnectEx.
inline constexpr DWORD SIO_GET_EXTENSION_FUNCTION_POINTER = 0xC8000006u;
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
inline constexpr GUID WSAID_CONNECTEX = {
    0x25a207b9, 0xddf3, 0x4660, {0x8e, 0xe9, 0x76, 0xe5, 0x8c, 0x74, 0x06, 0x3e}};

// WSA error codes (WSAGetLastError, and the error of a failed completion).
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAHOST_NOT_FOUND = 11001;  // GetHostAddress found no IPv4 address
inline constexpr int WSA_IO_PENDING = static_cast<int>(ERROR_IO_PENDING);
inline constexpr int WSA_OPERATION_ABORTED = static_cast<int>(ERROR_OPERATION_ABORTED);

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
};

struct WSABUF {
  u_long len;
  char* buf;
};

// Start and stop: counted, as on Windows. Version 2.0 and above are accepted. WSAStartup returns
// 0, or the error code (it does not set the last error).
int WSAStartup(WORD versionRequested, WSADATA* data);
int WSACleanup();

// The calling thread's last error; the same value as GetLastError().
int WSAGetLastError();
void WSASetLastError(int error);

// Plain calls. Failures return INVALID_SOCKET or SOCKET_ERROR and set the last error.
SOCKET socket(int family, int type, int protocol);
int bind(SOCKET s, const sockaddr* address, int length);
int listen(SOCKET s, int backlog);
int connect(SOCKET s, const sockaddr* address, int length);
// Closes the socket and fails every overlapped operation still parked on it with
// ERROR_OPERATION_ABORTED, through its port, before it returns.
int closesocket(SOCKET s);
int getsockname(SOCKET s, sockaddr* address, int* length);
int gethostname(char* name, int length);
int ioctlsocket(SOCKET s, long command, u_long* argument);  // FIONBIO only
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
int getsockopt(SOCKET s, int level, int name, char* value, int* length);

// The first IPv4 address of a host name or dotted text, in network byte order. Thread-safe
// (the stand-in for gethostbyname, which is not). FALSE when there is none.
BOOL GetHostAddress(const char* name, in_addr* address);

// Overlapped operations. Each is tried at once; what cannot finish is parked until the socket is
// ready. Either way the result arrives through the socket's port: the call returns 0 (TRUE for
// AcceptEx/ConnectEx) when it finished at once, SOCKET_ERROR (FALSE) with ERROR_IO_PENDING when
// it was parked, and any other error when it was refused (then no completion comes).
// A routine (completion callback) is not supported: pass nullptr.
using LPWSAOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD error, DWORD bytes,
                                                    LPOVERLAPPED overlapped, DWORD flags);

// Receives into one buffer; a stream whose peer has closed completes with 0 bytes. A receive
// of 0 bytes on a stream (an empty buffer) waits until the socket is readable (data, the
// peer's end, or an error has come) and completes with 0 bytes, taking nothing: a server with
// many idle connections parks it instead of a receive with a buffer of its own. With
// kRecvSkipPortOnSuccess in *flags, a receive that finishes at once queues no completion (as
// kSendSkipPortOnSuccess does for a send); *flags is set to 0 either way.
inline constexpr DWORD kRecvSkipPortOnSuccess = 0x40000000;
int WSARecv(SOCKET s, WSABUF* buffers, DWORD bufferCount, DWORD* bytesReceived, DWORD* flags,
            LPOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
// Receives one datagram and its sender (written to from/fromLength on completion).
int WSARecvFrom(SOCKET s, WSABUF* buffers, DWORD bufferCount, DWORD* bytesReceived, DWORD* flags,
                sockaddr* from, int* fromLength, LPOVERLAPPED overlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
// The most buffers one WSASend on a stream socket takes.
inline constexpr DWORD kMaxSendBuffers = 64;

// Sends all of its buffers, in order; completes when every byte has been handed to the system.
// A stream socket takes 1 to kMaxSendBuffers buffers, sent as one gathered write; with more than
// one, the WSABUF array must stay valid until the completion. A datagram socket takes one.
int WSASend(SOCKET s, WSABUF* buffers, DWORD bufferCount, DWORD* bytesSent, DWORD flags,
            LPOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
// A flag of WSASend (an extension): what a handle set to skip the port on success does, for this
// one send. When the send finishes at once with every byte taken (the call returns 0), no
// completion is queued; the caller has its outcome (*bytesSent) and handles it itself. A send
// that is parked, or fails part-way later, completes through the port as usual.
inline constexpr DWORD kSendSkipPortOnSuccess = 0x40000000;
int WSASendTo(SOCKET s, WSABUF* buffers, DWORD bufferCount, DWORD* bytesSent, DWORD flags,
              const sockaddr* to, int toLength, LPOVERLAPPED overlapped,
              LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);

// Accepts the next connection of listenSocket into acceptSocket (a socket made beforehand, whose
// number the connection then carries), waits for its first data (up to receiveDataLength bytes,
// none when 0) and writes the local and then the remote address after the data, in areas of
// localAddressLength and remoteAddressLength bytes (each at least 16 + 16). Completes with the
// count of first data bytes: 0 when the client closed without sending.
BOOL AcceptEx(SOCKET listenSocket, SOCKET acceptSocket, void* outputBuffer,
              DWORD receiveDataLength, DWORD localAddressLength, DWORD remoteAddressLength,
              DWORD* bytesReceived, LPOVERLAPPED overlapped);
// Finds the two addresses that AcceptEx wrote into its buffer.
void GetAcceptExSockaddrs(void* outputBuffer, DWORD receiveDataLength, DWORD localAddressLength,
                          DWORD remoteAddressLength, sockaddr** localAddress,
                          int* localAddressLengthOut, sockaddr** remoteAddress,
                          int* remoteAddressLengthOut);

// Connects a stream socket (bound, or not yet bound: the system then picks the local address
// and port as it connects) and then sends sendLength bytes of initial data; completes with
// the count sent. Fetched with WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER, WSAID_CONNECTEX).
using LPFN_CONNECTEX = BOOL (*)(SOCKET s, const sockaddr* address, int length, void* sendBuffer,
                                DWORD sendLength, DWORD* bytesSent, LPOVERLAPPED overlapped);

// Only SIO_GET_EXTENSION_FUNCTION_POINTER with WSAID_CONNECTEX is known; the pointer is written
// to outBuffer (outLength at least sizeof(LPFN_CONNECTEX)). overlapped and routine must be null.
int WSAIoctl(SOCKET s, DWORD code, void* inBuffer, DWORD inLength, void* outBuffer,
             DWORD outLength, DWORD* bytesReturned, LPOVERLAPPED overlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);

namespace testing {
// Makes the next `count` calls of WSAStartup fail with WSASYSNOTREADY.
void FailNextWSAStartups(unsigned count);
}  // namespace testing

}  // namespace pal
