// The overlapped socket calls through a port, on loopback: each operation finishing at once and
// after parking, end of stream and reset, accepts that wait for first data, connects with
// initial data, refused connects, datagrams with their sender (also empty ones), receives with
// the sender's address on a stream, closes that abort what is parked (also during an accept's
// hand-over), the plain calls and their options, and bad input. Peers are plain Linux sockets and a Python
// script, independent of the layer.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "socket_test_support.h"

namespace {

using pal_test::AsAddress;
using pal_test::Completion;
using pal_test::Fd;
using pal_test::LoopbackIn;
using pal_test::Op;
using pal_test::PollFor;
using pal_test::PythonPeer;
using pal_test::RawConnect;
using pal_test::RawRead;
using namespace std::chrono_literals;

// Adds thin wrappers to the port fixture. The tests own their Op objects: a parked operation keeps
// using the OVERLAPPED and buffer inside after the call has returned, so an Op must stay where it
// is until its completion has been taken from the port.
class SocketTest : public pal_test::PortTest {
 protected:
  // Hands back the raw result so that a test can tell the two good outcomes apart: 0 means
  // finished at once, SOCKET_ERROR with WSA_IO_PENDING means parked. No completion routine is
  // given, so the result is announced through the port.
  int Recv(pal::SOCKET s, Op& op) {
    return pal::WSARecv(s, &op.wsabuf, 1, &op.bytes, &op.flags, &op.overlapped, nullptr);
  }
  // Copies the data into the Op first, because a parked send reads the buffer after this function
  // has returned and the caller's string may be a temporary. The data must fit op.buffer. The
  // length is set to the exact size, since otherwise the unused rest of the buffer would go out
  // too.
  int Send(pal::SOCKET s, Op& op, const std::string& data) {
    std::memcpy(op.buffer, data.data(), data.size());
    op.wsabuf = {static_cast<pal::u_long>(data.size()), op.buffer};
    return pal::WSASend(s, &op.wsabuf, 1, &op.bytes, 0, &op.overlapped, nullptr);
  }
  // Fetches the function the way Windows programs do, by its GUID through WSAIoctl; there is no
  // direct entry point to call. A failed lookup is recorded with EXPECT, as ASSERT cannot be used
  // in a function that returns a value, and the caller then gets null.
  pal::LPFN_CONNECTEX ConnectEx(pal::SOCKET s) {
    pal::LPFN_CONNECTEX function = nullptr;
    pal::GUID guid = pal::WSAID_CONNECTEX;
    pal::DWORD returned = 0;
    EXPECT_EQ(pal::WSAIoctl(s, pal::SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof(guid), &function,
                            sizeof(function), &returned, nullptr, nullptr),
              0);
    return function;
  }
  // Tells whether a socket is connected without sending or receiving on it: 0xFFFFFFFF means not
  // connected, otherwise the value is the whole seconds since the connection was made, so a fresh
  // connection reads 0.
  pal::DWORD ConnectTime(pal::SOCKET s) {
    pal::DWORD seconds = 0;
    int length = sizeof(seconds);
    EXPECT_EQ(pal::getsockopt(s, SOL_SOCKET, pal::SO_CONNECT_TIME, reinterpret_cast<char*>(&seconds), &length), 0);
    return seconds;
  }
  // Wrap the socket call directly, as in Pending(Recv(s, op)): the argument is evaluated first and
  // the last error is read straight after it. Another Winsock call in between could overwrite the
  // code. A return of 0 gives false, so this also catches an operation that finished when it
  // should have parked.
  static bool Pending(int result) { return result == pal::SOCKET_ERROR && pal::WSAGetLastError() == pal::WSA_IO_PENDING; }
  // Nothing more arrives on the port for a while.
  void ExpectQuiet() {
    // The wait does double duty. It shows that no packet is queued, and it puts a thread on the
    // port, which is what lets the layer act on sockets that have become ready in the meantime.
    const Completion c = Next(200);
    // A failed operation also has ok false, so this check alone cannot tell it from a timeout.
    // Only the null OVERLAPPED checked next shows that nothing came out of the queue.
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.overlapped, nullptr) << "an unexpected completion arrived";
  }
};

// An AcceptEx with its buffer and accept socket.
struct Accept {
  // The buffer is laid out as AcceptEx expects: first data, local address area, remote address
  // area. With these sizes the areas start at 960 and 992 and the buffer ends at 1024.
  static constexpr pal::DWORD kData = 960;
  // AcceptEx wants 16 bytes more than the longest address for each area, and a sockaddr_in has 16,
  // hence 32. An area of 16 is refused with WSAEINVAL, which the bad-input test checks.
  static constexpr pal::DWORD kArea = 32;
  pal::OVERLAPPED overlapped{};
  char buffer[kData + 2 * kArea]{};
  pal::DWORD bytes = 0;
  pal::SOCKET socket = 0;

  // The two addresses the accept wrote (null where none), found by GetAcceptExSockaddrs.
  struct Addresses {
    const sockaddr_in* local = nullptr;
    const sockaddr_in* remote = nullptr;
    int localLength = 0;
    int remoteLength = 0;
  };
  // The length must be the one given to AcceptEx, because the position of the address areas is
  // worked out from it: 960 puts them at 960 and 992, 0 puts them at 0 and 32. The pointers
  // returned lead into buffer, so they last only as long as this Accept.
  Addresses Written(pal::DWORD dataLength = kData) {
    sockaddr* local = nullptr;
    sockaddr* remote = nullptr;
    Addresses a;
    pal::GetAcceptExSockaddrs(buffer, dataLength, kArea, kArea, &local, &a.localLength, &remote, &a.remoteLength);
    a.local = reinterpret_cast<const sockaddr_in*>(local);
    a.remote = reinterpret_cast<const sockaddr_in*>(remote);
    return a;
  }
  // The remote port, or 0 when no remote address was written.
  std::uint16_t RemotePort(pal::DWORD dataLength = kData) {
    // The port is returned in host byte order, so it compares directly with LocalPortOf and with
    // the numbers the Python peers print. No connected peer has port 0, which leaves 0 free to
    // mean that no address was found.
    const Addresses a = Written(dataLength);
    return a.remote == nullptr ? 0 : ntohs(a.remote->sin_port);
  }
};

TEST_F(SocketTest, ReceiveCompletesAtOnceAndAfterParking) {
  Fd peer;
  const pal::SOCKET s = Connected(&peer, 42);

  // Data already there: the call returns 0 and the completion still comes through the port.
  ASSERT_EQ(::send(peer.Get(), "first", 5, 0), 5);
  // A send that has returned on one end does not by itself promise that the other end is readable.
  // Waiting here makes the immediate path certain; without it the receive could park and the check
  // for 0 would fail now and then.
  ASSERT_TRUE(PollFor(static_cast<int>(s), POLLIN));
  Op at;
  ASSERT_EQ(Recv(s, at), 0);
  EXPECT_EQ(at.bytes, 5u);
  Completion c = Next();
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.overlapped, &at.overlapped);
  EXPECT_EQ(c.key, 42u);
  EXPECT_EQ(c.bytes, 5u);
  EXPECT_EQ(std::string(at.buffer, 5), "first");

  // Nothing there: parked, completed when the data comes.
  Op parked;
  ASSERT_TRUE(Pending(Recv(s, parked)));
  // Checks two things before any data is sent: the first receive queued one completion and not
  // two, and the parked one does not complete early.
  ExpectQuiet();
  ASSERT_EQ(::send(peer.Get(), "second", 6, 0), 6);
  c = Next();
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.overlapped, &parked.overlapped);
  EXPECT_EQ(c.bytes, 6u);
  EXPECT_EQ(std::string(parked.buffer, 6), "second");
}

TEST_F(SocketTest, AReceiveCompletesWithZeroBytesWhenThePeerCloses) {
  // The end of the stream is met on both paths: by an operation already parked, which the port has
  // to finish, and by a call made when the end is already there, which finishes itself. Both must
  // report success with 0 bytes, not an error.
  for (const bool parkFirst : {true, false}) {
    Fd peer;
    const pal::SOCKET s = Connected(&peer);
    Op op;
    if (parkFirst) {
      ASSERT_TRUE(Pending(Recv(s, op)));
      // Reset here is the Fd's own: it closes the descriptor. With no linger option set and
      // nothing unread, that ends the stream in the orderly way, unlike the next test, where the
      // close is made to break the connection.
      peer.Reset();
    } else {
      peer.Reset();
      // The end of the stream makes the socket readable just as data does. Waiting for it ensures
      // that the receive below finds it and returns 0 rather than parking.
      ASSERT_TRUE(PollFor(static_cast<int>(s), POLLIN));
      ASSERT_EQ(Recv(s, op), 0);
    }
    const Completion c = Next();
    EXPECT_TRUE(c.ok) << "parked first: " << parkFirst;
    EXPECT_EQ(c.overlapped, &op.overlapped);
    EXPECT_EQ(c.bytes, 0u);
    Close(s);
  }
}

TEST_F(SocketTest, AParkedReceiveFailsWithConnResetWhenThePeerResets) {
  Fd peer;
  const pal::SOCKET s = Connected(&peer);
  Op op;
  ASSERT_TRUE(Pending(Recv(s, op)));
  // Linger switched on with a time of 0 makes close send a reset instead of the normal end of
  // stream. Without this option the parked receive would complete successfully with 0 bytes, as in
  // the test before.
  const linger hard{1, 0};
  ASSERT_EQ(::setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard)), 0);
  peer.Reset();
  const Completion c = Next();
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.overlapped, &op.overlapped);
  EXPECT_EQ(c.error, static_cast<pal::DWORD>(pal::WSAECONNRESET));
  // The code must also be in the OVERLAPPED itself, for callers that look there instead of asking
  // for the last error after the wait.
  EXPECT_EQ(op.overlapped.Internal, static_cast<pal::ULONG_PTR>(pal::WSAECONNRESET));
}

TEST_F(SocketTest, SendsCompleteAtOnceOrWhenAllTheirBytesAreTaken) {
  Fd peer;
  const pal::SOCKET s = Connected(&peer);
  Op small;
  ASSERT_EQ(Send(s, small, "hello"), 0);
  EXPECT_EQ(small.bytes, 5u);
  Completion c = Next();
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.overlapped, &small.overlapped);
  EXPECT_EQ(c.bytes, 5u);
  EXPECT_EQ(RawRead(peer.Get(), 5), "hello");

  // Far more than the system buffers hold: parked until the peer has read enough, then
  // completed with the whole count; a send made meanwhile follows it in order.
  std::string big(32 << 20, '\0');
  // A repeating alphabet makes lost, doubled or swapped stretches visible when the bytes are
  // compared: position 0 holds 'a', position 25 'z' and position 26 'a' again. A buffer of one
  // letter would hide them.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  pal::OVERLAPPED bigOverlapped{};
  pal::WSABUF bigBuffer{static_cast<pal::u_long>(big.size()), big.data()};
  pal::DWORD sent = 0;
  // 32 << 20 is 33,554,432 bytes and nobody is reading yet, so the system can take only a part.
  // The buffer and the OVERLAPPED are in use until the completion arrives, which is why both live
  // in the test's own scope.
  ASSERT_TRUE(Pending(pal::WSASend(s, &bigBuffer, 1, &sent, 0, &bigOverlapped, nullptr)));
  Op after;
  // Four bytes might find room by themselves, but this send must still park behind the big one.
  // Sent at once, "tail" would land in the middle of the bytes that are still waiting.
  ASSERT_TRUE(Pending(Send(s, after, "tail")));
  std::string received;
  // Reading and waiting have to go on at the same time. The reader makes room in the system
  // buffers, while this thread waits on the port, where the rest of the big send is pushed on;
  // doing one after the other would leave the send stuck.
  std::thread reader([&] { received = RawRead(peer.Get(), big.size() + 4); });
  c = Next();
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.overlapped, &bigOverlapped);
  EXPECT_EQ(c.bytes, big.size());
  c = Next();
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.overlapped, &after.overlapped);
  reader.join();
  ASSERT_EQ(received.size(), big.size() + 4);
  // Compared through EXPECT_TRUE on purpose: on a mismatch EXPECT_EQ would print both strings of
  // 32 MiB.
  EXPECT_TRUE(received.compare(0, big.size(), big) == 0);
  EXPECT_EQ(received.substr(big.size()), "tail");
}

// A send asked to skip the port on success: finished at once, it queues no completion (its
// caller has the count); one that has to wait still completes through the port.
TEST_F(SocketTest, ASendThatSkipsThePortOnSuccessQueuesNothingOnlyWhenItFinishesAtOnce) {
  Fd peer;
  const pal::SOCKET s = Connected(&peer);
  Op small;
  std::memcpy(small.buffer, "hello", 5);
  small.wsabuf = {5, small.buffer};
  ASSERT_EQ(pal::WSASend(s, &small.wsabuf, 1, &small.bytes, pal::kSendSkipPortOnSuccess, &small.overlapped, nullptr),
            0);
  EXPECT_EQ(small.bytes, 5u);
  // With no completion queued, the OVERLAPPED is still filled in as for a finished operation:
  // Internal holds 0 for success and InternalHigh the byte count, 5.
  EXPECT_EQ(small.overlapped.Internal, 0u);
  EXPECT_EQ(small.overlapped.InternalHigh, 5u);
  EXPECT_EQ(RawRead(peer.Get(), 5), "hello");
  ExpectQuiet();

  std::string big(32 << 20, 'x');
  pal::OVERLAPPED bigOverlapped{};
  pal::WSABUF bigBuffer{static_cast<pal::u_long>(big.size()), big.data()};
  pal::DWORD sent = 0;
  // Same flag, other outcome: the send cannot finish inside the call, so its caller does not have
  // the final count yet and the completion has to be queued after all. Dropping it would leave the
  // caller waiting for good.
  ASSERT_TRUE(Pending(pal::WSASend(s, &bigBuffer, 1, &sent, pal::kSendSkipPortOnSuccess, &bigOverlapped, nullptr)));
  std::string received;
  std::thread reader([&] { received = RawRead(peer.Get(), big.size()); });
  const Completion c = Next();
  reader.join();
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.overlapped, &bigOverlapped);
  EXPECT_EQ(c.bytes, big.size());
  EXPECT_EQ(received.size(), big.size());
}

// A zero-byte stream receive waits for the socket to be readable and takes nothing (Linux's recv
// of 0 bytes would return at once, as if the peer had closed). The readiness that ends its wait
// completes it, whatever came: the receive after it, asked to skip the port, finishes at once
// and queues nothing, with the data, the end of the stream, or the reset.
TEST_F(SocketTest, AZeroByteReceiveWaitsForDataAndTakesNothing) {
  enum class Peer { kSends, kCloses, kResets };
  for (const Peer what : {Peer::kSends, Peer::kCloses, Peer::kResets}) {
    SCOPED_TRACE(what == Peer::kSends ? "data" : what == Peer::kCloses ? "end of the stream" : "reset");
    Fd peer;
    const pal::SOCKET s = Connected(&peer);
    pal::OVERLAPPED ready{};
    pal::WSABUF none{0, nullptr};
    pal::DWORD got = 0;
    pal::DWORD flags = 0;
    ASSERT_TRUE(Pending(pal::WSARecv(s, &none, 1, &got, &flags, &ready, nullptr)));
    ExpectQuiet();
    if (what == Peer::kSends) {
      ASSERT_EQ(::send(peer.Get(), "data", 4, 0), 4);
    } else {
      if (what == Peer::kResets) {
        const linger hard{1, 0};
        ASSERT_EQ(::setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard)), 0);
      }
      peer.Reset();
    }
    const Completion c = Next();
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.overlapped, &ready);
    EXPECT_EQ(c.bytes, 0u);
    Op op;
    op.wsabuf = {sizeof op.buffer, op.buffer};
    flags = pal::kRecvSkipPortOnSuccess;
    const int rc = pal::WSARecv(s, &op.wsabuf, 1, &op.bytes, &flags, &op.overlapped, nullptr);
    if (what == Peer::kResets) {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(pal::WSAGetLastError(), pal::WSAECONNRESET);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(flags, 0u);
      EXPECT_EQ(std::string(op.buffer, op.bytes), what == Peer::kSends ? "data" : "");
    }
    ExpectQuiet();
    if (what == Peer::kSends) {
      // At the peer's end a zero-byte receive is readable, and the one after reads the end. (It
      // follows a short receive, so it may wait for the end's readiness instead of looking.)
      peer.Reset();
      pal::OVERLAPPED end{};
      const int endStarted = pal::WSARecv(s, &none, 1, &got, &flags, &end, nullptr);
      ASSERT_TRUE(endStarted == 0 || Pending(endStarted));
      EXPECT_EQ(Next().overlapped, &end);
      flags = pal::kRecvSkipPortOnSuccess;
      ASSERT_EQ(pal::WSARecv(s, &op.wsabuf, 1, &op.bytes, &flags, &op.overlapped, nullptr), 0);
      EXPECT_EQ(op.bytes, 0u) << "the end of the stream";
    }
    Close(s);
  }
}

// A stream receive that takes less than it asks for leaves the system's buffer empty, so the
// receive after it waits for new data without a try of its own. What came with the data and was
// already reported, before that short receive ran, brings no new readiness: the end of the
// stream, a reset, and urgent data (a receive stops short before the urgent byte with more data
// behind it). The receive after the short one must still see each of them. So must the one
// after a receive that filled its buffer exactly and was told by the system that it left
// nothing behind (which the system says from a connection's second receive on).
TEST_F(SocketTest, AReceiveAfterAShortOneSeesWhatCameBeforeIt) {
  struct Case {
    const char* name;
    short arrived;  // what the socket shows once the peer's part has all come
    std::string first, second;
    pal::DWORD error;
    bool full;  // the first receive asks for just what it finds
  };
  const Case cases[] = {
      {"end of the stream", POLLRDHUP, "hello", "", 0, false},
      {"reset", POLLERR, "hello", "", pal::WSAECONNRESET, false},
      {"urgent data", POLLPRI, "ab", "de", 0, false},
      {"end of the stream after a full receive", POLLRDHUP, "hello", "", 0, true},
      {"reset after a full receive", POLLERR, "hello", "", pal::WSAECONNRESET, true},
      {"urgent data after a full receive", POLLPRI, "ab", "de", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd peer;
    const pal::SOCKET s = Connected(&peer);
    const int fd = static_cast<int>(s);
    if (c.full) {
      // A receive before, so that the first receive below is not the connection's first.
      ASSERT_EQ(::send(peer.Get(), "x", 1, 0), 1);
      ASSERT_TRUE(PollFor(fd, POLLIN));
      Op before;
      pal::DWORD none = pal::kRecvSkipPortOnSuccess;
      ASSERT_EQ(pal::WSARecv(s, &before.wsabuf, 1, &before.bytes, &none, &before.overlapped, nullptr), 0);
      ASSERT_EQ(std::string(before.buffer, before.bytes), "x");
    }
    // Parked first, so that the readiness of all the peer sent is reported (and taken) while it
    // waits: the short receive below then runs after it.
    pal::OVERLAPPED ready{};
    pal::WSABUF none{0, nullptr};
    pal::DWORD got = 0;
    pal::DWORD flags = 0;
    ASSERT_TRUE(Pending(pal::WSARecv(s, &none, 1, &got, &flags, &ready, nullptr)));
    if (c.arrived == POLLPRI) {
      ASSERT_EQ(::send(peer.Get(), "abc", 3, MSG_OOB), 3);  // its last byte is the urgent one
      ASSERT_EQ(::send(peer.Get(), "de", 2, 0), 2);
    } else {
      ASSERT_EQ(::send(peer.Get(), "hello", 5, 0), 5);
      if (c.arrived == POLLERR) {
        const linger hard{1, 0};
        ASSERT_EQ(::setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard)), 0);
      }
      peer.Reset();
    }
    ASSERT_TRUE(PollFor(fd, c.arrived));
    if (c.arrived == POLLPRI) {
      // All of it has come once the peer has nothing unacknowledged left to send.
      ASSERT_TRUE(pal_test::WaitUntil([&] {
        int unacknowledged = 0;
        return ::ioctl(peer.Get(), TIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
      }));
    }
    const Completion woke = Next();
    ASSERT_EQ(woke.overlapped, &ready);
    Op first;
    if (c.full) first.wsabuf.len = static_cast<pal::u_long>(c.first.size());
    flags = pal::kRecvSkipPortOnSuccess;
    ASSERT_EQ(pal::WSARecv(s, &first.wsabuf, 1, &first.bytes, &flags, &first.overlapped, nullptr), 0);
    EXPECT_EQ(std::string(first.buffer, first.bytes), c.first);
    Op second;
    const int rc = Recv(s, second);
    if (rc == 0 || Pending(rc)) {
      const Completion done = Next();
      ASSERT_EQ(done.overlapped, &second.overlapped) << "the receive after the short one was left waiting";
      EXPECT_EQ(done.error, c.error);
      EXPECT_EQ(std::string(second.buffer, done.bytes), c.second);
    } else {
      EXPECT_EQ(static_cast<pal::DWORD>(pal::WSAGetLastError()), c.error);
    }
    Close(s);
  }
}

TEST_F(SocketTest, AcceptCompletesOnlyWhenTheFirstDataArrivesWithBothAddresses) {
  std::uint16_t number = 0;
  const pal::SOCKET listener = Listener(&number, 99);
  Accept a;
  a.socket = Tied(SOCK_STREAM, 5);
  ASSERT_FALSE(pal::AcceptEx(listener, a.socket, a.buffer, Accept::kData, Accept::kArea, Accept::kArea, &a.bytes,
                             &a.overlapped));
  ASSERT_EQ(pal::WSAGetLastError(), pal::WSA_IO_PENDING);
  // Taken before any client exists, so that the change to 0 further down can only come from the
  // hand-over of the connection.
  EXPECT_EQ(ConnectTime(a.socket), 0xFFFFFFFFu);

  Fd client = RawConnect(number);
  ASSERT_GE(client.Get(), 0);
  ExpectQuiet();  // connected, but no data yet
  // The connection already sits on the accept socket although the accept is still parked for its
  // first data. A server can use this to find clients that connect and then stay silent. The quiet
  // wait just before is what gave the layer a thread to do the hand-over on.
  EXPECT_EQ(ConnectTime(a.socket), 0u);
  ASSERT_EQ(::send(client.Get(), "hello", 5, 0), 5);
  const Completion c = Next();
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.overlapped, &a.overlapped);
  EXPECT_EQ(c.key, 99u);  // the listener's key
  EXPECT_EQ(c.bytes, 5u);
  EXPECT_EQ(std::string(a.buffer, 5), "hello");

  const Accept::Addresses written = a.Written();
  ASSERT_NE(written.local, nullptr);
  ASSERT_NE(written.remote, nullptr);
  EXPECT_EQ(written.localLength, 16);
  EXPECT_EQ(written.remoteLength, 16);
  const sockaddr_in* l = written.local;
  const sockaddr_in* r = written.remote;
  EXPECT_EQ(ntohs(l->sin_port), number);
  EXPECT_EQ(l->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  // Seen from the server, the remote address is the client's own end, so its port must equal the
  // client's local port. Swapped address areas would show up here and in the check of the
  // listener's port above.
  EXPECT_EQ(ntohs(r->sin_port), pal_test::LocalPortOf(client.Get()));
  EXPECT_EQ(r->sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  // The socket made beforehand is now the connection, under the same number.
  Op reply;
  ASSERT_EQ(Send(a.socket, reply, "back"), 0);
  EXPECT_EQ(Next().overlapped, &reply.overlapped);
  EXPECT_EQ(RawRead(client.Get(), 4), "back");
}

TEST_F(SocketTest, AcceptFromAPythonClientThatClosesWithoutDataCompletesWithZero) {
  std::uint16_t number = 0;
  const pal::SOCKET listener = Listener(&number);
  // "-" tells the client script to send nothing, so the loop covers an accept ended by data and
  // one ended by the client's close. Each round makes its own Accept, as the accept socket of the
  // last round has become a connection and is closed.
  for (const std::string data : {"ping", "-"}) {
    Accept a;
    a.socket = Tied(SOCK_STREAM);
    const pal::BOOL atOnce = pal::AcceptEx(listener, a.socket, a.buffer, Accept::kData, Accept::kArea, Accept::kArea,
                                           &a.bytes, &a.overlapped);
    // Either outcome is fine here, because the completion comes through the port in both cases.
    // Any other error stops the test before the client is started and waited for.
    ASSERT_TRUE(atOnce || pal::WSAGetLastError() == pal::WSA_IO_PENDING);
    PythonPeer client({"tcp-client", std::to_string(number), data});
    const std::uint16_t clientPort = client.ReadNumber("connected");
    ASSERT_NE(clientPort, 0);
    if (data == "-") {
      // The client closed without sending: the accept completes, successfully, with no data.
      EXPECT_EQ(client.ReadLine(), "closed");
      const Completion c = Next();
      EXPECT_TRUE(c.ok);
      EXPECT_EQ(c.overlapped, &a.overlapped);
      EXPECT_EQ(c.bytes, 0u);
      Close(a.socket);
      continue;
    }
    const Completion c = Next();
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.bytes, 4u);
    EXPECT_EQ(std::string(a.buffer, 4), "ping");
    EXPECT_EQ(a.RemotePort(), clientPort);
    Close(a.socket);
    EXPECT_EQ(client.ReadLine(), "closed");
  }
}

TEST_F(SocketTest, ConnectExSendsItsInitialDataToAPlainPeerFirst) {
  PythonPeer server({"tcp-server", "5"});
  const std::uint16_t target = server.ReadNumber("port");
  ASSERT_NE(target, 0);
  std::uint16_t local = 0;
  // ConnectEx needs a socket that is already bound, unlike plain connect, which binds by itself.
  // Bound also ties the socket to the port with key 8, the key checked on the completion below.
  const pal::SOCKET s = Bound(SOCK_STREAM, &local, 8);
  EXPECT_EQ(ConnectTime(s), 0xFFFFFFFFu);
  pal::LPFN_CONNECTEX connectEx = ConnectEx(s);
  ASSERT_NE(connectEx, nullptr);
  const sockaddr_in address = LoopbackIn(target);
  char data[] = "hello";
  pal::OVERLAPPED o{};
  pal::DWORD sent = 0;
  const pal::BOOL atOnce = connectEx(s, AsAddress(address), sizeof(address), data, 5, &sent, &o);
  ASSERT_TRUE(atOnce || pal::WSAGetLastError() == pal::WSA_IO_PENDING);
  const Completion c = Next();
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.overlapped, &o);
  EXPECT_EQ(c.key, 8u);
  // The count is that of the initial data, so one completion covers both the connect and its first
  // send.
  EXPECT_EQ(c.bytes, 5u);
  EXPECT_EQ(ConnectTime(s), 0u);
  // The server prints what it received in hex: 68 65 6c 6c 6f are the letters of "hello". This
  // shows that the bytes really arrived, while the count above only shows what the layer reported.
  EXPECT_EQ(server.ReadLine(), "got 68656c6c6f");
}

TEST_F(SocketTest, ARefusedConnectCompletesAsFailedWithConnRefused) {
  // A port that is bound but not listening: nothing else can take it meanwhile.
  std::uint16_t closed = 0;
  Fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = LoopbackIn(0);
  ASSERT_EQ(::bind(holder.Get(), AsAddress(address), sizeof(address)), 0);
  // The system picked the port when the holder was bound to 0. A connect to a port with no
  // listener is answered with a reset, which Linux reports as a refused connection.
  closed = pal_test::LocalPortOf(holder.Get());
  std::uint16_t local = 0;
  const pal::SOCKET s = Bound(SOCK_STREAM, &local);
  address = LoopbackIn(closed);
  char data[] = "x";
  pal::OVERLAPPED o{};
  pal::DWORD sent = 0;
  ASSERT_FALSE(ConnectEx(s)(s, AsAddress(address), sizeof(address), data, 1, &sent, &o));
  // The refusal must not come out of the call itself. It is reported once, through the port, so
  // the caller has a single place where the operation ends.
  ASSERT_EQ(pal::WSAGetLastError(), pal::WSA_IO_PENDING);
  const Completion c = Next();
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.overlapped, &o);
  EXPECT_EQ(c.error, static_cast<pal::DWORD>(pal::WSAECONNREFUSED));
}

TEST_F(SocketTest, DatagramsCarryTheirSendersAddress) {
  PythonPeer echo({"udp-echo"});
  const std::uint16_t target = echo.ReadNumber("port");
  ASSERT_NE(target, 0);
  std::uint16_t local = 0;
  const pal::SOCKET s = Bound(SOCK_DGRAM, &local);
  Op receive;
  // Posted before anything is sent, so it is certain to park. The sender's address and its length
  // are written when the datagram arrives, so both must live as long as the operation does; they
  // are part of the Op for that reason.
  ASSERT_TRUE(Pending(pal::WSARecvFrom(s, &receive.wsabuf, 1, &receive.bytes, &receive.flags,
                                       reinterpret_cast<sockaddr*>(&receive.peer), &receive.peerLength,
                                       &receive.overlapped, nullptr)));
  Op send;
  std::memcpy(send.buffer, "ping", 4);
  send.wsabuf.len = 4;
  const sockaddr_in to = LoopbackIn(target);
  ASSERT_EQ(pal::WSASendTo(s, &send.wsabuf, 1, &send.bytes, 0, AsAddress(to), sizeof(to), &send.overlapped, nullptr),
            0);
  // The order of the two completions is not fixed: the send finishes at once, but the answer
  // depends on another process. The loop therefore takes them as they come and sorts them by their
  // OVERLAPPED.
  bool sawSend = false, sawReceive = false;
  for (int i = 0; i < 2; ++i) {
    const Completion c = Next();
    ASSERT_TRUE(c.ok);
    if (c.overlapped == &send.overlapped) {
      sawSend = true;
      EXPECT_EQ(c.bytes, 4u);
    } else {
      ASSERT_EQ(c.overlapped, &receive.overlapped);
      sawReceive = true;
      EXPECT_EQ(std::string(receive.buffer, c.bytes), "pong:ping");
    }
  }
  EXPECT_TRUE(sawSend && sawReceive);
  EXPECT_EQ(receive.peerLength, 16);
  EXPECT_EQ(ntohs(receive.peer.sin_port), target);
  EXPECT_EQ(receive.peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(echo.ReadNumber("answered"), local);
}

// WSARecvFrom on a connected stream socket receives like WSARecv, with the peer as the sender:
// the bytes the peer sent land in the buffer, and are not thrown away.
TEST_F(SocketTest, ReceiveFromOnAStreamDeliversThePeersBytesAndAddress) {
  Fd peer;
  const pal::SOCKET s = Connected(&peer);
  ASSERT_EQ(::send(peer.Get(), "hello", 5, 0), 5);
  ASSERT_TRUE(PollFor(static_cast<int>(s), POLLIN));
  Op receive;
  const int r = pal::WSARecvFrom(s, &receive.wsabuf, 1, &receive.bytes, &receive.flags,
                                 reinterpret_cast<sockaddr*>(&receive.peer), &receive.peerLength,
                                 &receive.overlapped, nullptr);
  // Waiting for readable data makes an immediate finish likely, but this test is about the bytes
  // and the address, not about the path, so a parked receive is accepted as well.
  ASSERT_TRUE(r == 0 || Pending(r)) << pal::WSAGetLastError();
  const Completion c = Next(5000);
  ASSERT_EQ(c.overlapped, &receive.overlapped);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.bytes, 5u);
  EXPECT_EQ(std::string(receive.buffer, 5), "hello");
  EXPECT_EQ(receive.peerLength, 16);
  EXPECT_EQ(ntohs(receive.peer.sin_port), pal_test::LocalPortOf(peer.Get()));
  EXPECT_EQ(receive.peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

// Datagram sends: a zero-length WSASend on a connected datagram socket sends an empty datagram,
// and a socket that WSASendTo bound implicitly has a local address.
TEST_F(SocketTest, DatagramSendsOfNothingAndImplicitBinding) {
  std::uint16_t number = 0;
  const pal::SOCKET receiver = Bound(SOCK_DGRAM, &number);
  const sockaddr_in to = LoopbackIn(number);
  {
    SCOPED_TRACE("empty datagram through WSASend on a connected socket");
    const pal::SOCKET s = Tied(SOCK_DGRAM);
    // On a datagram socket connect only fixes the default destination and sends nothing, so the
    // empty datagram found below must come from the WSASend.
    ASSERT_EQ(pal::connect(s, AsAddress(to), sizeof(to)), 0);
    Op send;
    send.wsabuf.len = 0;
    ASSERT_EQ(pal::WSASend(s, &send.wsabuf, 1, &send.bytes, 0, &send.overlapped, nullptr), 0);
    const Completion c = Next(1000);
    EXPECT_EQ(c.overlapped, &send.overlapped);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.bytes, 0u);
    // On loopback the datagram is queued by the time the send returns.
    pollfd p{static_cast<int>(receiver), POLLIN, 0};
    // The successful completion alone proves little: a layer that treats zero-length sends as
    // nothing to do, which is harmless on a stream, would also report 0 bytes sent. Only the
    // receiver becoming readable shows that a datagram went out.
    ASSERT_EQ(poll(&p, 1, 1000), 1) << "no datagram arrived";
    char drain[16];
    // An empty datagram is received as 0 bytes, while an empty queue gives -1 under MSG_DONTWAIT.
    // The result 0 therefore means that a datagram was there.
    EXPECT_EQ(::recv(static_cast<int>(receiver), drain, sizeof(drain), MSG_DONTWAIT), 0);
  }
  {
    SCOPED_TRACE("getsockname after WSASendTo");
    const pal::SOCKET s = Tied(SOCK_DGRAM);
    sockaddr_in local{};
    int length = sizeof(local);
    // Linux itself answers this call with success and port 0 for an unbound socket. Winsock fails
    // it with WSAEINVAL, so the layer has to tell the two states apart.
    EXPECT_EQ(pal::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length), pal::SOCKET_ERROR);
    EXPECT_EQ(pal::WSAGetLastError(), pal::WSAEINVAL) << "not bound yet";
    Op send;
    send.wsabuf.len = 1;
    ASSERT_EQ(pal::WSASendTo(s, &send.wsabuf, 1, &send.bytes, 0, AsAddress(to), sizeof(to), &send.overlapped, nullptr),
              0);
    EXPECT_EQ(Next(1000).overlapped, &send.overlapped);
    // The length is both input and output, so it is set to the full room again after the failed
    // call.
    length = sizeof(local);
    EXPECT_EQ(pal::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length), 0) << pal::WSAGetLastError();
    EXPECT_NE(local.sin_port, 0);
  }
}

TEST_F(SocketTest, ClosingASocketAbortsItsParkedOperationsPromptly) {
  // A receive, a send that cannot finish, an accept waiting for a connection and an accept
  // waiting for first data; closing each socket returns its operation failed, once.
  Fd receivePeer, sendPeer;
  const pal::SOCKET receiver = Connected(&receivePeer);
  const pal::SOCKET sender = Connected(&sendPeer);
  std::uint16_t number = 0;
  const pal::SOCKET listener = Listener(&number);
  std::uint16_t number2 = 0;
  const pal::SOCKET listener2 = Listener(&number2);

  Op receive;
  ASSERT_TRUE(Pending(Recv(receiver, receive)));
  std::string big(32 << 20, 'z');
  pal::OVERLAPPED bigOverlapped{};
  pal::WSABUF bigBuffer{static_cast<pal::u_long>(big.size()), big.data()};
  pal::DWORD sent = 0;
  ASSERT_TRUE(Pending(pal::WSASend(sender, &bigBuffer, 1, &sent, 0, &bigOverlapped, nullptr)));
  Accept waiting;
  waiting.socket = Tied(SOCK_STREAM);
  ASSERT_FALSE(pal::AcceptEx(listener, waiting.socket, waiting.buffer, Accept::kData, Accept::kArea, Accept::kArea,
                             &waiting.bytes, &waiting.overlapped));
  Accept silent;
  silent.socket = Tied(SOCK_STREAM);
  ASSERT_FALSE(pal::AcceptEx(listener2, silent.socket, silent.buffer, Accept::kData, Accept::kArea, Accept::kArea,
                             &silent.bytes, &silent.overlapped));
  Fd silentClient = RawConnect(number2);
  // Besides checking for silence, this wait lets the port take silentClient off the backlog. That
  // moves the second accept from waiting for a connection to waiting for first data, the state its
  // case is meant to close in.
  ExpectQuiet();

  struct Case {
    pal::SOCKET socket;
    pal::OVERLAPPED* overlapped;
  };
  // One socket is closed at a time and its completion taken before the next close, so each
  // completion can be matched to the close that caused it. The last quiet check then shows that no
  // operation was returned twice.
  for (const Case& k : {Case{receiver, &receive.overlapped}, Case{sender, &bigOverlapped},
                        Case{listener, &waiting.overlapped}, Case{listener2, &silent.overlapped}}) {
    const auto start = std::chrono::steady_clock::now();
    Close(k.socket);
    const Completion c = Next(5000);
    // The wait allows 5 s but the limit is 2 s, so an abort that is merely late fails here, with
    // its completion still taken out of the queue and not left to upset the next case.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.overlapped, k.overlapped);
    EXPECT_EQ(c.error, pal::ERROR_OPERATION_ABORTED);
  }
  ExpectQuiet();
}

TEST_F(SocketTest, ClosingTheAcceptSocketAbortsItsAccept) {
  std::uint16_t number = 0;
  const pal::SOCKET listener = Listener(&number);
  // The accept socket is closed in both states an accept goes through: still without a connection,
  // and with a connection but no data. The listener is shared by the two rounds, so anything the
  // first leaves parked on it would disturb the second.
  for (const bool connected : {false, true}) {
    Accept a;
    a.socket = Tied(SOCK_STREAM);
    ASSERT_FALSE(pal::AcceptEx(listener, a.socket, a.buffer, Accept::kData, Accept::kArea, Accept::kArea, &a.bytes,
                               &a.overlapped));
    Fd client;
    if (connected) {
      client = RawConnect(number);
      // Readiness is run by threads waiting on the port, so wait there (nothing may arrive).
      ASSERT_TRUE(pal_test::WaitUntil([&] {
        // A wait of 0 runs whatever readiness is due and returns at once. ConnectTime alone would
        // never change here, since no other thread waits on the port to carry out the hand-over.
        EXPECT_EQ(Next(0).overlapped, nullptr);
        return ConnectTime(a.socket) != 0xFFFFFFFFu;
      }));
    }
    Close(a.socket);
    const Completion c = Next(5000);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.overlapped, &a.overlapped) << "connected: " << connected;
    EXPECT_EQ(c.error, pal::ERROR_OPERATION_ABORTED);
    if (!connected) {
      // The accept was still parked on the listener; the next connection must not be taken by
      // it. A new accept takes it.
      Accept b;
      b.socket = Tied(SOCK_STREAM);
      // With a data length of 0 this accept completes on the connection alone, so the client need
      // not send anything. Had the aborted accept stayed in the listener's queue, it would have
      // swallowed the client and this one would wait in vain.
      ASSERT_FALSE(pal::AcceptEx(listener, b.socket, b.buffer, 0, Accept::kArea, Accept::kArea, &b.bytes,
                                 &b.overlapped));
      client = RawConnect(number);
      const Completion d = Next();
      EXPECT_TRUE(d.ok);
      EXPECT_EQ(d.overlapped, &b.overlapped);
      EXPECT_EQ(d.bytes, 0u);
    }
  }
  ExpectQuiet();
}

// closesocket (of the listener or of the accept socket) aborts an AcceptEx before it returns,
// also once the connection has been taken. Here one waiter takes many connections in one
// readiness turn and hands them over one after another; the close comes once the first has
// been handed over. A marker packet posted right after the close returns must come after every
// accept completion that close owed (one waiter, so the queue's order is what it sees).
TEST_F(SocketTest, ClosingEitherSocketDuringTheAcceptHandOverAbortsBeforeItReturns) {
  constexpr int kAccepts = 256;
  // The close itself takes a while (it contends with the hand-over for the accept lock and the
  // epoll set), so each case is tried a few times; any late abort is the fault.
  constexpr int kRounds = 5;
  struct Case {
    const char* name;
    bool closeListener;
  };
  for (const Case k : {Case{"accept socket", false}, Case{"listener", true}}) {
    SCOPED_TRACE(k.name);
    int late = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::uint16_t number = 0;
      const pal::SOCKET listener = Listener(&number);
      // Sized once and not grown afterwards: the layer holds pointers to these elements until the
      // accepts complete, and growth would move them. The fixed layout also lets a completion's
      // pointer be turned back into its index further down.
      std::vector<pal::OVERLAPPED> overlapped(kAccepts);
      // 64 bytes are two address areas of 32 each, with no room for data, matching the lengths 0,
      // 32 and 32 passed to AcceptEx. Each accept therefore completes as soon as its connection is
      // handed over.
      std::vector<std::vector<char>> buffers(kAccepts, std::vector<char>(64));
      std::vector<pal::SOCKET> targets;
      for (int i = 0; i < kAccepts; ++i) {
        targets.push_back(Tied(SOCK_STREAM));
        pal::DWORD bytes = 0;
        ASSERT_FALSE(pal::AcceptEx(listener, targets.back(), buffers[i].data(), 0, 32, 32, &bytes, &overlapped[i]));
        ASSERT_EQ(pal::WSAGetLastError(), pal::WSA_IO_PENDING);
      }
      // Nobody waits on the port yet, so the connections stay in the backlog.
      std::vector<Fd> clients;
      for (int i = 0; i < kAccepts; ++i) {
        clients.push_back(RawConnect(number));
        ASSERT_TRUE(clients.back());
      }
      pal::OVERLAPPED marker{};
      std::vector<pal::OVERLAPPED*> order;
      std::thread waiter([&] {
        // Every accept and the marker, or 5 s.
        const auto end = std::chrono::steady_clock::now() + 5s;
        // 257 packets are expected: 256 accepts, finished or aborted, and the marker. The time
        // limit keeps a lost completion from hanging the test; the size check after the join then
        // reports it.
        while (order.size() < kAccepts + 1 && std::chrono::steady_clock::now() < end) {
          const Completion c = Next(200);
          if (c.overlapped != nullptr) order.push_back(c.overlapped);
        }
      });
      // The hand-over has begun: the first connection is on its accept socket (looked at with
      // a plain call, which takes none of the layer's locks, and without pausing: the
      // hand-overs that follow take about a millisecond).
      const auto limit = std::chrono::steady_clock::now() + 5s;
      // On Linux getpeername fails until the socket is connected, so success on the first target
      // means that its connection has been put under that descriptor number.
      auto movedOn = [&] {
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        return ::getpeername(static_cast<int>(targets.front()), reinterpret_cast<sockaddr*>(&peer), &length) == 0;
      };
      while (!movedOn() && std::chrono::steady_clock::now() < limit) {
      }
      // Looked at once more because the loop above also ends on its time limit. A round in which
      // nothing was handed over would prove nothing about a close in the middle of it.
      const bool began = movedOn();
      // The last accept socket is chosen since its turn comes latest: the hand-over has only just
      // begun with the first, so this close has the best chance of falling between the two.
      // Closing the listener concerns whichever accepts are still waiting for their turn.
      const pal::SOCKET closed = k.closeListener ? listener : targets.back();
      Close(closed);
      ASSERT_TRUE(pal::PostQueuedCompletionStatus(port_, 0, 0, &marker));
      // The waiter alone fills order while it runs and this thread reads it only after the join,
      // so the vector needs no lock.
      waiter.join();
      ASSERT_TRUE(began) << "the first connection was never handed over";
      ASSERT_EQ(order.size(), kAccepts + 1u);
      std::size_t markerAt = 0;
      while (markerAt < order.size() && order[markerAt] != &marker) ++markerAt;
      // What the close owed: the last accept (accept socket closed), or every accept not yet
      // completed (listener closed).
      for (std::size_t i = markerAt + 1; i < order.size(); ++i) {
        // Entries behind the marker cannot be the marker itself, so each points into the
        // overlapped vector and the subtraction gives its accept number.
        const auto index = order[i] - overlapped.data();
        // With only the accept socket closed, the other 255 accepts may rightly complete after the
        // marker, so index 255 alone counts as late. If the marker is at 40 and index 255 at 200,
        // late goes up by one. With the listener closed, each entry behind the marker counts.
        if (!k.closeListener && index != kAccepts - 1) continue;
        ++late;
        EXPECT_EQ(overlapped[static_cast<std::size_t>(index)].Internal, pal::ERROR_OPERATION_ABORTED);
      }
      for (const pal::SOCKET t : targets) {
        if (t != closed) Close(t);
      }
      if (!k.closeListener) Close(listener);
    }
    EXPECT_EQ(late, 0) << late << " accepts were aborted only after closesocket had returned";
  }
}

}  // namespace

namespace {

TEST_F(SocketTest, SeveralAcceptsParkedOnOneListenerEachTakeOneClient) {
  std::uint16_t number = 0;
  const pal::SOCKET listener = Listener(&number);
  constexpr int kAccepts = 3;
  Accept accepts[kAccepts];
  for (Accept& a : accepts) {
    a.socket = Tied(SOCK_STREAM);
    ASSERT_FALSE(pal::AcceptEx(listener, a.socket, a.buffer, Accept::kData, Accept::kArea, Accept::kArea, &a.bytes,
                               &a.overlapped));
  }
  Fd clients[kAccepts];
  for (int i = 0; i < kAccepts; ++i) {
    // Each client sends its own text, but nothing here assumes that the first accept gets the
    // first client. The loop below finds the client from the address the accept reports and then
    // asks for exactly that client's text.
    clients[i] = RawConnect(number);
    const std::string text = "client" + std::to_string(i);
    ASSERT_EQ(::send(clients[i].Get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  }
  std::set<pal::OVERLAPPED*> seen;
  for (int i = 0; i < kAccepts; ++i) {
    const Completion c = Next();
    ASSERT_TRUE(c.ok);
    // A completion seen twice would also mean that another is missing, as the loop takes only as
    // many as there are accepts. The set catches it by its OVERLAPPED pointer.
    ASSERT_TRUE(seen.insert(c.overlapped).second) << "an accept completed twice";
    Accept* a = nullptr;
    for (Accept& candidate : accepts) {
      if (&candidate.overlapped == c.overlapped) a = &candidate;
    }
    ASSERT_NE(a, nullptr);
    // The data is the client's whose address the accept reports.
    const std::uint16_t from = a->RemotePort();
    ASSERT_NE(from, 0);
    int which = -1;
    for (int k = 0; k < kAccepts; ++k) {
      // The client's local port identifies it. If an accept reports the port of clients[2], its
      // buffer must hold "client2"; data or addresses mixed up between parked accepts fail here.
      if (pal_test::LocalPortOf(clients[k].Get()) == from) which = k;
    }
    ASSERT_GE(which, 0);
    EXPECT_EQ(std::string(a->buffer, c.bytes), "client" + std::to_string(which));
  }
  ExpectQuiet();
}

TEST_F(SocketTest, AnAcceptWithoutDataLengthCompletesAtOnceForAWaitingClient) {
  std::uint16_t number = 0;
  const pal::SOCKET listener = Listener(&number);
  Fd client = RawConnect(number);
  // Connected on the client's side is not enough: the listener must already show a connection
  // waiting, or AcceptEx would park and return false.
  ASSERT_TRUE(PollFor(static_cast<int>(listener), POLLIN));
  Accept a;
  a.socket = Make(SOCK_STREAM);  // no first data wanted: it need not be tied beforehand
  ASSERT_TRUE(pal::AcceptEx(listener, a.socket, a.buffer, 0, Accept::kArea, Accept::kArea, &a.bytes, &a.overlapped));
  EXPECT_EQ(a.bytes, 0u);
  // Even though the call returned true, its completion is queued as well, so a caller can handle
  // accepts in one place. It comes through the listener's port, since the accept socket is not
  // tied to any yet.
  const Completion c = Next();
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.overlapped, &a.overlapped);
  EXPECT_EQ(ConnectTime(a.socket), 0u);
  // Tied afterwards, the connection works through the port with its own key.
  ASSERT_EQ(pal::CreateIoCompletionPort(a.socket, port_, 77, 0), port_);
  Op reply;
  ASSERT_EQ(Send(a.socket, reply, "ok"), 0);
  const Completion sent = Next();
  EXPECT_EQ(sent.overlapped, &reply.overlapped);
  EXPECT_EQ(sent.key, 77u);
  EXPECT_EQ(RawRead(client.Get(), 2), "ok");
  Op receive;
  ASSERT_TRUE(Pending(Recv(a.socket, receive)));
  ASSERT_EQ(::send(client.Get(), "in", 2, 0), 2);
  EXPECT_EQ(Next().overlapped, &receive.overlapped);
  // Address areas straight after a data area of length 0.
  EXPECT_EQ(a.RemotePort(0), pal_test::LocalPortOf(client.Get()));
}

// How many connections wait in the kernel's accept queue of a listening socket.
int KernelQueued(pal::SOCKET listener) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (::getsockopt(static_cast<int>(listener), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
  return static_cast<int>(info.tcpi_unacked);
}

// A burst of clients larger than the accepts posted: the listener takes every one of them off the
// kernel's queue at once (a full queue drops the SYNs of the next clients, which try again only
// a second later), and the accepts posted afterwards take them at once, oldest first. Closing the
// listener closes those no accept has taken yet.
class HeldConnections : public SocketTest {
 protected:
  static constexpr int kClients = 12;

  void TearDown() override {
    for (Fd& client : clients_) client = Fd();
    SocketTest::TearDown();
  }

  // Connects the clients, each sending its name, with one AcceptEx waiting; serves the port
  // (collecting what completes) until the kernel's queue is empty.
  void Burst(bool send) {
    listener_ = Listener(&number_);
    first_.socket = Tied(SOCK_STREAM);
    ASSERT_FALSE(pal::AcceptEx(listener_, first_.socket, first_.buffer, Accept::kData, Accept::kArea,
                               Accept::kArea, &first_.bytes, &first_.overlapped));
    for (int i = 0; i < kClients; ++i) {
      clients_[i] = RawConnect(number_);
      ASSERT_TRUE(clients_[i]);
      const std::string name = "client" + std::to_string(i);
      if (send) {
        ASSERT_EQ(::send(clients_[i].Get(), name.data(), name.size(), 0), static_cast<ssize_t>(name.size()));
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(pal_test::kLongWait);
    while (KernelQueued(listener_) != 0 || (send && done_.empty())) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << KernelQueued(listener_) << " connections left in the kernel's queue";
      const Completion c = Next(10);
      if (c.overlapped != nullptr) done_.push_back(c);
    }
  }

  pal::SOCKET listener_ = 0;
  std::uint16_t number_ = 0;
  Accept first_;
  Fd clients_[kClients];
  std::vector<Completion> done_;
};

TEST_F(HeldConnections, LaterAcceptsTakeThemOldestFirstWithTheirFirstData) {
  Burst(true);
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_TRUE(done_[0].ok);
  EXPECT_EQ(done_[0].overlapped, &first_.overlapped);
  EXPECT_EQ(std::string(first_.buffer, done_[0].bytes), "client0");
  Accept later[kClients - 1];
  for (Accept& a : later) {
    a.socket = Tied(SOCK_STREAM);
    const pal::BOOL atOnce = pal::AcceptEx(listener_, a.socket, a.buffer, Accept::kData, Accept::kArea,
                                           Accept::kArea, &a.bytes, &a.overlapped);
    ASSERT_TRUE(atOnce || pal::WSAGetLastError() == pal::WSA_IO_PENDING);
  }
  for (int i = 1; i < kClients; ++i) {
    const Completion c = Next();
    ASSERT_TRUE(c.ok);
    Accept* a = nullptr;
    for (Accept& candidate : later) {
      if (&candidate.overlapped == c.overlapped) a = &candidate;
    }
    ASSERT_NE(a, nullptr) << "an accept completed twice, or a stranger";
    const int k = static_cast<int>(a - later) + 1;
    EXPECT_EQ(a->RemotePort(), pal_test::LocalPortOf(clients_[k].Get())) << "accept " << k;
    EXPECT_EQ(std::string(a->buffer, c.bytes), "client" + std::to_string(k));
  }
  ExpectQuiet();
}

TEST_F(HeldConnections, ClosingTheListenerClosesThoseNoAcceptTook) {
  Burst(false);
  Close(listener_);
  const Completion aborted = Next();
  EXPECT_FALSE(aborted.ok);
  EXPECT_EQ(aborted.overlapped, &first_.overlapped);
  Close(first_.socket);  // the connection the aborted accept had taken stays on it until then
  for (int i = 0; i < kClients; ++i) {
    // The end of the stream or a reset, once the listener's close closed the connection.
    ASSERT_TRUE(PollFor(clients_[i].Get(), POLLIN)) << "client " << i;
    char byte = 0;
    EXPECT_LE(::recv(clients_[i].Get(), &byte, 1, 0), 0) << "client " << i;
  }
}

// Clients keep connecting, the port is served between them (taking connections ahead of the one
// accept), and the listener is closed at a different moment each round: every connection taken
// is closed with the listener or by its accept socket, none twice (the fixture finds the
// descriptors as they were).
TEST_F(HeldConnections, ClosingTheListenerWhileClientsArriveLeavesNoDescriptor) {
  for (int round = 0; round <= 20; ++round) {
    std::uint16_t number = 0;
    const pal::SOCKET listener = Listener(&number);
    Accept a;
    a.socket = Tied(SOCK_STREAM);
    ASSERT_FALSE(pal::AcceptEx(listener, a.socket, a.buffer, Accept::kData, Accept::kArea, Accept::kArea, &a.bytes,
                               &a.overlapped));
    std::vector<Fd> clients;
    for (int i = 0; i < 40; ++i) {
      if (i == round * 2) Close(listener);
      Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      const sockaddr_in address = LoopbackIn(number);
      ::connect(client.Get(), AsAddress(address), sizeof(address));  // refused once it is closed
      clients.push_back(std::move(client));
      Next(0);
    }
    if (round * 2 >= 40) Close(listener);
    Close(a.socket);
    while (Next(1).overlapped != nullptr) {
    }
  }
}

TEST_F(SocketTest, DatagramsBetweenTwoSocketsAndOneLongerThanTheBuffer) {
  std::uint16_t portA = 0, portB = 0;
  const pal::SOCKET a = Bound(SOCK_DGRAM, &portA);
  const pal::SOCKET b = Bound(SOCK_DGRAM, &portB);
  const sockaddr_in toB = LoopbackIn(portB);
  // The receive buffer is cut to 10 bytes below, so 5 fits and 100 does not: both sides of the
  // limit are covered by the same steps.
  for (const std::size_t length : {std::size_t{5}, std::size_t{100}}) {
    Op send;
    std::memset(send.buffer, 'd', length);
    send.wsabuf.len = static_cast<pal::u_long>(length);
    ASSERT_EQ(pal::WSASendTo(a, &send.wsabuf, 1, &send.bytes, 0, AsAddress(toB), sizeof(toB), &send.overlapped, nullptr),
              0);
    EXPECT_EQ(Next().overlapped, &send.overlapped);
    ASSERT_TRUE(PollFor(static_cast<int>(b), POLLIN));
    Op receive;
    receive.wsabuf.len = 10;
    const int r = pal::WSARecvFrom(b, &receive.wsabuf, 1, &receive.bytes, &receive.flags,
                                   reinterpret_cast<sockaddr*>(&receive.peer), &receive.peerLength,
                                   &receive.overlapped, nullptr);
    // Checked for both lengths: the sender's address is filled in even when the datagram is too
    // long and the receive fails.
    EXPECT_EQ(ntohs(receive.peer.sin_port), portA);
    if (length <= 10) {
      EXPECT_EQ(r, 0);
      const Completion c = Next();
      EXPECT_EQ(c.overlapped, &receive.overlapped);
      EXPECT_TRUE(c.ok);
      EXPECT_EQ(c.bytes, length);
    } else {
      // Too long for the buffer: fails at once, as on Windows, with the buffer filled.
      EXPECT_EQ(r, pal::SOCKET_ERROR);
      EXPECT_EQ(pal::WSAGetLastError(), pal::WSAEMSGSIZE);
      EXPECT_EQ(std::string(receive.buffer, 10), std::string(10, 'd'));
      // A call that fails at once owes no completion. One that was queued anyway would be counted
      // by a caller as the end of an operation it has already given up.
      ExpectQuiet();
    }
  }
  // A parked datagram receive through WSARecv, completed by the next datagram.
  Op parked;
  // That this parks also shows that the 90 bytes cut off above are gone: a datagram is taken
  // whole, and its rest is not left for the next receive.
  ASSERT_TRUE(Pending(pal::WSARecv(b, &parked.wsabuf, 1, &parked.bytes, &parked.flags, &parked.overlapped, nullptr)));
  Op send;
  std::memcpy(send.buffer, "late", 4);
  send.wsabuf.len = 4;
  ASSERT_EQ(pal::WSASendTo(a, &send.wsabuf, 1, &send.bytes, 0, AsAddress(toB), sizeof(toB), &send.overlapped, nullptr),
            0);
  std::set<pal::OVERLAPPED*> got;
  // The two completions may come in either order, so they are collected in a set and compared as a
  // whole.
  for (int i = 0; i < 2; ++i) got.insert(Next().overlapped);
  EXPECT_EQ(got, (std::set<pal::OVERLAPPED*>{&send.overlapped, &parked.overlapped}));
  EXPECT_EQ(std::string(parked.buffer, 4), "late");
}

TEST_F(SocketTest, SendsPostedFromSeveralThreadsOnOneSocketAllComplete) {
  Fd peer;
  const pal::SOCKET s = Connected(&peer);
  constexpr int kThreads = 4;
  constexpr int kSends = 200;
  constexpr std::size_t kSize = 1400;
  // All 800 Ops are made in advance so that the vector never moves while operations point into it.
  // Each thread works on its own stretch, which makes locking unnecessary: send 5 of thread 2 uses
  // index 2 * 200 + 5 = 405.
  std::vector<Op> ops(kThreads * kSends);
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value. By reference, a thread could read it after the loop
    // has moved on and use another thread's Ops and letter.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSends; ++i) {
        Op& op = ops[static_cast<std::size_t>(t * kSends + i)];
        std::memset(op.buffer, 'a' + t, kSize);
        op.wsabuf.len = kSize;
        const int r = pal::WSASend(s, &op.wsabuf, 1, &op.bytes, 0, &op.overlapped, nullptr);
        // Failures are only counted here and judged after the join. A pending send is no failure:
        // when the buffers are full, it finishes through the port later.
        if (r != 0 && pal::WSAGetLastError() != pal::WSA_IO_PENDING) refused.fetch_add(1);
      }
    });
  }
  std::string received;
  std::thread reader([&] { received = RawRead(peer.Get(), kThreads * kSends * kSize); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  std::set<pal::OVERLAPPED*> seen;
  for (int i = 0; i < kThreads * kSends; ++i) {
    // Sends that parked are pushed on while this loop waits on the port, with the reader making
    // room for them at the other end.
    const Completion c = Next();
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.bytes, kSize);
    ASSERT_TRUE(seen.insert(c.overlapped).second);
  }
  reader.join();
  ASSERT_EQ(received.size(), kThreads * kSends * kSize);
  // Each send's bytes arrive whole, never interleaved with another's.
  int perThread[kThreads] = {};
  // The stream is cut into steps of 1400 bytes, the size of one send. The first byte of a step
  // names its thread, and the other 1399 must match it: a send split by another's bytes leaves a
  // step with two letters.
  for (std::size_t at = 0; at < received.size(); at += kSize) {
    const char mark = received[at];
    ASSERT_EQ(received.compare(at, kSize, std::string(kSize, mark)), 0) << "a send cut at " << at;
    ++perThread[mark - 'a'];
  }
  // Together with the matching total this shows that no thread's sends were lost or doubled: 200
  // steps for each of the four letters.
  for (const int count : perThread) EXPECT_EQ(count, kSends);
  ExpectQuiet();
}

// A SOCKET names its own socket only: once it is closed, every call with it fails with
// WSAENOTSOCK, also after its descriptor number has gone to a new socket, which is left alone.
TEST_F(SocketTest, StaleSocketFailsAfterItsDescriptorIsReused) {
  Fd peer;
  const pal::SOCKET old = Connected(&peer);
  Close(old);
  Fd newPeer;
  const pal::SOCKET fresh = Connected(&newPeer);
  // The test depends on Linux giving out the lowest free descriptor number. If the new socket had
  // another number, the calls below would fail for the plain reason that the old one is closed,
  // and prove nothing.
  ASSERT_EQ(static_cast<int>(fresh), static_cast<int>(old)) << "the descriptor number came round again";
  // A SOCKET holds more than the descriptor: cast to int both values give the same number, yet as
  // a whole they differ. That difference is what lets the layer recognise the old value.
  ASSERT_NE(fresh, old);

  Op op;
  op.wsabuf = {5, op.buffer};
  std::memcpy(op.buffer, "stale", 5);
  char value[4] = {};
  int valueLength = sizeof(value);
  sockaddr_in name{};
  int nameLength = sizeof(name);
  const sockaddr_in address = LoopbackIn(1);
  pal::u_long on = 1;
  Accept a;
  // Calls with different ways of reporting failure are brought to one form, 0 or SOCKET_ERROR, so
  // that a single loop can judge them. A new call that takes a SOCKET belongs in this list.
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"WSASend", [&] { return pal::WSASend(old, &op.wsabuf, 1, &op.bytes, 0, &op.overlapped, nullptr); }},
      {"WSARecv", [&] { return pal::WSARecv(old, &op.wsabuf, 1, &op.bytes, &op.flags, &op.overlapped, nullptr); }},
      {"WSASendTo",
       [&] { return pal::WSASendTo(old, &op.wsabuf, 1, &op.bytes, 0, AsAddress(address), 16, &op.overlapped, nullptr); }},
      {"AcceptEx into it",
       [&] {
         std::uint16_t number = 0;
         const pal::SOCKET listener = Listener(&number);
         return pal::AcceptEx(listener, old, a.buffer, 0, 32, 32, &a.bytes, &a.overlapped) ? 0 : pal::SOCKET_ERROR;
       }},
      {"ConnectEx", [&] {
         pal::LPFN_CONNECTEX connectEx = ConnectEx(fresh);
         return connectEx(old, AsAddress(address), 16, op.buffer, 1, &op.bytes, &op.overlapped) ? 0 : pal::SOCKET_ERROR;
       }},
      {"setsockopt", [&] { return pal::setsockopt(old, SOL_SOCKET, SO_RCVBUF, value, 4); }},
      {"getsockopt", [&] { return pal::getsockopt(old, SOL_SOCKET, SO_RCVBUF, value, &valueLength); }},
      {"getsockname", [&] { return pal::getsockname(old, reinterpret_cast<sockaddr*>(&name), &nameLength); }},
      {"ioctlsocket", [&] { return pal::ioctlsocket(old, FIONBIO, &on); }},
      {"listen", [&] { return pal::listen(old, 5); }},
      {"connect", [&] { return pal::connect(old, AsAddress(address), 16); }},
      {"tie to a port", [&] { return pal::CreateIoCompletionPort(old, port_, 1, 0) == nullptr ? pal::SOCKET_ERROR : 0; }},
      {"closesocket", [&] { return pal::closesocket(old); }},
  };
  for (const auto& [what, call] : calls) {
    op.Reset();
    op.wsabuf = {5, op.buffer};
    // Cleared before each call, so a code left over from the one before cannot pass for this
    // call's own.
    pal::WSASetLastError(0);
    EXPECT_EQ(call(), pal::SOCKET_ERROR) << what;
    const int code = pal::WSAGetLastError();
    // Tying reports through the last error of the handle calls.
    EXPECT_TRUE(code == pal::WSAENOTSOCK || (std::string(what) == "tie to a port" && code == static_cast<int>(pal::ERROR_INVALID_HANDLE))) << what << ": " << code;
  }
  // The new socket saw nothing of it and works.
  pollfd readable{newPeer.Get(), POLLIN, 0};
  // Had a send with the old value gone by descriptor number alone, the text "stale" would have
  // reached this peer. The short wait gives such bytes time to show up.
  EXPECT_EQ(poll(&readable, 1, 200), 0) << "a byte reached the new socket's peer";
  ASSERT_EQ(::send(newPeer.Get(), "fresh", 5, 0), 5);
  Op got;
  const int rc = pal::WSARecv(fresh, &got.wsabuf, 1, &got.bytes, &got.flags, &got.overlapped, nullptr);
  ASSERT_TRUE(rc == 0 || Pending(rc));
  const Completion c = Next();
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(std::string(got.buffer, c.bytes), "fresh");
  ExpectQuiet();
}

// A stream WSASend of several buffers is one gathered write, in order, also when it has to park
// (a peer that reads only later) and finish in steps.
TEST_F(SocketTest, GatheredSendGoesOutInOrder) {
  Fd peer;
  const pal::SOCKET s = Connected(&peer);
  constexpr std::size_t kPiece = 64 * 1024;
  std::vector<std::string> pieces;
  std::vector<pal::WSABUF> buffers;
  // One letter per piece, moving on from piece to piece, so swapped neighbours are noticed. Using
  // the full number of buffers that one send takes tests the limit itself; one more is refused in
  // the bad-input test.
  for (pal::DWORD i = 0; i < pal::kMaxSendBuffers; ++i) pieces.emplace_back(kPiece, static_cast<char>('A' + i % 26));
  // The buffers point into the strings, so pieces is complete before this loop and must stay
  // unchanged until the send has completed.
  for (std::string& p : pieces) buffers.push_back({static_cast<pal::u_long>(p.size()), p.data()});
  pal::OVERLAPPED overlapped{};
  pal::DWORD atOnce = 0;
  const int rc = pal::WSASend(s, buffers.data(), pal::kMaxSendBuffers, &atOnce, 0, &overlapped, nullptr);
  // How much the system takes at once depends on its buffer sizes, so both outcomes are allowed.
  // The count and the byte order checked below must be right in either case.
  ASSERT_TRUE(rc == 0 || Pending(rc));
  // Readiness is only handled while a thread waits on the port.
  Completion c;
  std::thread waiter([&] { c = Next(); });
  const std::string got = RawRead(peer.Get(), kPiece * pal::kMaxSendBuffers);
  waiter.join();
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.overlapped, &overlapped);
  EXPECT_EQ(c.bytes, kPiece * pal::kMaxSendBuffers);
  std::string expected;
  for (const std::string& p : pieces) expected += p;
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the pieces came out of order or cut";
  ExpectQuiet();
}

TEST_F(SocketTest, BadInputFailsWithACodeAndNeverCrashes) {
  Fd pipeEnds[2];
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The Fd objects now own the two pipe ends and close them when the test ends. The plain numbers
  // in fds are kept only for naming the descriptors.
  pipeEnds[0] = Fd(fds[0]);
  pipeEnds[1] = Fd(fds[1]);
  const pal::SOCKET notASocket = static_cast<pal::SOCKET>(fds[0]);
  const pal::SOCKET neverMade = 54321;
  const pal::SOCKET untied = Make(SOCK_STREAM);
  const pal::SOCKET udp = Tied(SOCK_DGRAM);
  std::uint16_t number = 0;
  const pal::SOCKET listener = Listener(&number);
  const pal::SOCKET unbound = Tied(SOCK_STREAM);
  const pal::SOCKET stream = Tied(SOCK_STREAM);
  pal::LPFN_CONNECTEX connectEx = ConnectEx(stream);
  ASSERT_NE(connectEx, nullptr);
  // Closed last: a socket made after it would take its number.
  const pal::SOCKET closed = Make(SOCK_STREAM);
  Close(closed);

  Op op;
  Accept a;
  pal::WSABUF two[2] = {op.wsabuf, op.wsabuf};
  std::vector<pal::WSABUF> many(pal::kMaxSendBuffers + 1, pal::WSABUF{1, op.buffer});
  const sockaddr_in address = LoopbackIn(number);
  // 8 bytes is less than the 16 of a sockaddr_in. The same variable serves the receive-from and
  // getsockname cases.
  int shortLength = 8;
  char value[8] = {};
  int valueLength = 2;
  pal::u_long argument = 1;
  auto recv = [&](pal::SOCKET s) { return pal::WSARecv(s, &op.wsabuf, 1, &op.bytes, &op.flags, &op.overlapped, nullptr); };
  // The one area argument is used for both addresses. The result is turned round, true to 0 and
  // false to SOCKET_ERROR, to fit the form the table expects.
  auto accept = [&](pal::SOCKET l, pal::SOCKET target, pal::DWORD area, pal::OVERLAPPED* o) {
    return pal::AcceptEx(l, target, a.buffer, Accept::kData, area, area, &a.bytes, o) ? 0 : pal::SOCKET_ERROR;
  };
  auto connect = [&](pal::SOCKET s, const sockaddr* to, int length) {
    return connectEx(s, to, length, op.buffer, 1, &op.bytes, &op.overlapped) ? 0 : pal::SOCKET_ERROR;
  };
  pal::GUID otherGuid = pal::WSAID_CONNECTEX;
  // One flipped bit is enough to make a GUID that names no known function, with the size and
  // everything else in the request left right.
  otherGuid.Data1 ^= 1;
  pal::GUID guid = pal::WSAID_CONNECTEX;
  pal::LPFN_CONNECTEX out = nullptr;
  pal::DWORD returned = 0;
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;

  // Each case is a call and the code it must fail with. The calls share op, a and the sockets,
  // which works because a refused call must not start anything that would go on using them.
  struct Case {
    const char* what;
    std::function<int()> call;
    int code;
  };
  const std::vector<Case> cases = {
      {"receive on a descriptor that is no socket", [&] { return recv(notASocket); }, pal::WSAENOTSOCK},
      {"receive on a never-made socket", [&] { return recv(neverMade); }, pal::WSAENOTSOCK},
      {"receive on INVALID_SOCKET", [&] { return recv(pal::INVALID_SOCKET); }, pal::WSAENOTSOCK},
      {"receive on a closed socket", [&] { return recv(closed); }, pal::WSAENOTSOCK},
      {"receive on an untied socket", [&] { return recv(untied); }, pal::WSAEINVAL},
      {"receive without OVERLAPPED",
       [&] { return pal::WSARecv(udp, &op.wsabuf, 1, &op.bytes, &op.flags, nullptr, nullptr); }, pal::WSAEINVAL},
      {"receive into two buffers", [&] { return pal::WSARecv(udp, two, 2, &op.bytes, &op.flags, &op.overlapped, nullptr); },
       pal::WSAEINVAL},
      {"receive without buffers", [&] { return pal::WSARecv(udp, nullptr, 1, &op.bytes, &op.flags, &op.overlapped, nullptr); },
       pal::WSAEFAULT},
      {"receive with a routine",
       [&] {
         return pal::WSARecv(udp, &op.wsabuf, 1, &op.bytes, &op.flags, &op.overlapped,
                             [](pal::DWORD, pal::DWORD, pal::LPOVERLAPPED, pal::DWORD) {});
       },
       pal::WSAEINVAL},
      {"receive-from with a short address length",
       [&] {
         return pal::WSARecvFrom(udp, &op.wsabuf, 1, &op.bytes, &op.flags, reinterpret_cast<sockaddr*>(&op.peer),
                                 &shortLength, &op.overlapped, nullptr);
       },
       pal::WSAEFAULT},
      {"send-to without address",
       [&] { return pal::WSASendTo(udp, &op.wsabuf, 1, &op.bytes, 0, nullptr, 16, &op.overlapped, nullptr); },
       pal::WSAEFAULT},
      {"send-to with a short address",
       [&] { return pal::WSASendTo(udp, &op.wsabuf, 1, &op.bytes, 0, AsAddress(address), 8, &op.overlapped, nullptr); },
       pal::WSAEFAULT},
      {"send on a stream never connected",
       [&] { return pal::WSASend(unbound, &op.wsabuf, 1, &op.bytes, 0, &op.overlapped, nullptr); }, pal::WSAENOTCONN},
      {"accept with address areas of 16 bytes", [&] { return accept(listener, stream, 16, &a.overlapped); },
       pal::WSAEINVAL},
      {"accept without OVERLAPPED", [&] { return accept(listener, stream, 32, nullptr); }, pal::WSAEINVAL},
      {"accept on a socket that does not listen", [&] { return accept(stream, unbound, 32, &a.overlapped); },
       pal::WSAEINVAL},
      {"accept into a never-made socket", [&] { return accept(listener, neverMade, 32, &a.overlapped); },
       pal::WSAENOTSOCK},
      {"accept into an untied socket", [&] { return accept(listener, untied, 32, &a.overlapped); }, pal::WSAEINVAL},
      {"accept into a datagram socket", [&] { return accept(listener, udp, 32, &a.overlapped); }, pal::WSAEINVAL},
      {"send on a datagram socket from two buffers",
       [&] { return pal::WSASend(udp, two, 2, &op.bytes, 0, &op.overlapped, nullptr); }, pal::WSAEINVAL},
      {"send from more buffers than one send takes",
       [&] { return pal::WSASend(stream, many.data(), pal::kMaxSendBuffers + 1, &op.bytes, 0, &op.overlapped, nullptr); },
       pal::WSAEINVAL},
      {"ConnectEx without address", [&] { return connect(stream, nullptr, 16); }, pal::WSAEFAULT},
      {"ConnectEx with a short address", [&] { return connect(stream, AsAddress(address), 8); }, pal::WSAEFAULT},
      {"ConnectEx on a closed socket", [&] { return connect(closed, AsAddress(address), 16); }, pal::WSAENOTSOCK},
      {"WSAIoctl with another GUID",
       [&] {
         return pal::WSAIoctl(stream, pal::SIO_GET_EXTENSION_FUNCTION_POINTER, &otherGuid, sizeof(otherGuid), &out,
                              sizeof(out), &returned, nullptr, nullptr);
       },
       pal::WSAEINVAL},
      {"WSAIoctl with 4 bytes of room",
       [&] {
         return pal::WSAIoctl(stream, pal::SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof(guid), &out, 4, &returned,
                              nullptr, nullptr);
       },
       pal::WSAEFAULT},
      {"WSAIoctl with another code",
       [&] { return pal::WSAIoctl(stream, 1234, &guid, sizeof(guid), &out, sizeof(out), &returned, nullptr, nullptr); },
       pal::WSAEINVAL},
      {"getsockname with 8 bytes of room",
       [&] { return pal::getsockname(listener, reinterpret_cast<sockaddr*>(&op.peer), &shortLength); }, pal::WSAEFAULT},
      {"getsockname of an unbound socket",
       [&] {
         int length = sizeof(op.peer);
         return pal::getsockname(unbound, reinterpret_cast<sockaddr*>(&op.peer), &length);
       },
       pal::WSAEINVAL},
      {"setsockopt with 2 bytes", [&] { return pal::setsockopt(stream, SOL_SOCKET, SO_RCVBUF, value, 2); },
       pal::WSAEFAULT},
      {"getsockopt with 2 bytes of room",
       [&] { return pal::getsockopt(stream, SOL_SOCKET, pal::SO_CONNECT_TIME, value, &valueLength); }, pal::WSAEFAULT},
      {"getsockopt without room", [&] { return pal::getsockopt(stream, SOL_SOCKET, SO_RCVBUF, nullptr, &valueLength); },
       pal::WSAEFAULT},
      {"setsockopt of SO_CONNECT_TIME",
       [&] { return pal::setsockopt(stream, SOL_SOCKET, pal::SO_CONNECT_TIME, value, 4); }, pal::WSAENOPROTOOPT},
      {"bind with a short address", [&] { return pal::bind(unbound, AsAddress(address), 8); }, pal::WSAEFAULT},
      {"bind to an IPv6 address",
       [&] { return pal::bind(unbound, reinterpret_cast<const sockaddr*>(&six), sizeof(six)); }, pal::WSAEAFNOSUPPORT},
      {"listen on a datagram socket", [&] { return pal::listen(udp, 5); }, pal::WSAEOPNOTSUPP},
      {"gethostname into 1 byte", [&] { return pal::gethostname(value, 1); }, pal::WSAEFAULT},
      {"ioctlsocket with another command", [&] { return pal::ioctlsocket(stream, 0x1234, &argument); }, pal::WSAEINVAL},
      {"ioctlsocket without argument", [&] { return pal::ioctlsocket(stream, FIONBIO, nullptr); }, pal::WSAEFAULT},
      {"closesocket of a closed socket", [&] { return pal::closesocket(closed); }, pal::WSAENOTSOCK},
      {"closesocket of a descriptor that is no socket", [&] { return pal::closesocket(notASocket); }, pal::WSAENOTSOCK},
      {"socket of another family",
       [&] { return pal::socket(AF_INET6, SOCK_STREAM, 0) == pal::INVALID_SOCKET ? pal::SOCKET_ERROR : 0; },
       pal::WSAEAFNOSUPPORT},
      {"socket of another type",
       [&] { return pal::socket(AF_INET, SOCK_RAW, 0) == pal::INVALID_SOCKET ? pal::SOCKET_ERROR : 0; },
       pal::WSAESOCKTNOSUPPORT},
      {"socket of a mismatched protocol",
       [&] { return pal::socket(AF_INET, SOCK_STREAM, IPPROTO_UDP) == pal::INVALID_SOCKET ? pal::SOCKET_ERROR : 0; },
       pal::WSAEPROTONOSUPPORT},
  };
  for (const Case& c : cases) {
    // Starting from 0 makes sure that the code read below was set by this very call, also when two
    // neighbouring cases expect the same one.
    pal::WSASetLastError(0);
    EXPECT_EQ(c.call(), pal::SOCKET_ERROR) << c.what;
    EXPECT_EQ(pal::WSAGetLastError(), c.code) << c.what;
    // As on Windows, the socket calls and the general calls share one last error, so callers may
    // ask through either function.
    EXPECT_EQ(static_cast<int>(pal::GetLastError()), c.code) << c.what;
  }
  in_addr found{};
  EXPECT_FALSE(pal::GetHostAddress(nullptr, &found));
  EXPECT_FALSE(pal::GetHostAddress("", &found));
  EXPECT_EQ(pal::WSAGetLastError(), pal::WSAHOST_NOT_FOUND);
  // GetAcceptExSockaddrs of a buffer no accept wrote finds no address.
  sockaddr* local = reinterpret_cast<sockaddr*>(1);
  int localLength = -1;
  pal::GetAcceptExSockaddrs(a.buffer, Accept::kData, 32, 32, &local, &localLength, nullptr, nullptr);
  EXPECT_EQ(local, nullptr);
  EXPECT_EQ(localLength, 0);
  // The pipe is untouched and no refused call sent a completion.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), FD_CLOEXEC);
  ExpectQuiet();
}

TEST_F(SocketTest, BufferSizesOfZeroKeepLinuxBuffersAndReadBackAsSet) {
  const pal::SOCKET s = Make(SOCK_STREAM);
  const int fd = static_cast<int>(s);
  // Asks the kernel directly, past the layer, so that the size really in force can be compared
  // with the one the layer reports.
  auto linuxSize = [&](int name) {
    int size = 0;
    socklen_t length = sizeof(size);
    ::getsockopt(fd, SOL_SOCKET, name, &size, &length);
    return size;
  };
  auto layerSize = [&](int name) {
    int size = -1;
    int length = sizeof(size);
    EXPECT_EQ(pal::getsockopt(s, SOL_SOCKET, name, reinterpret_cast<char*>(&size), &length), 0);
    EXPECT_EQ(length, 4);
    return size;
  };
  for (const int name : {SO_RCVBUF, SO_SNDBUF}) {
    const int before = linuxSize(name);
    EXPECT_EQ(layerSize(name), before);  // nothing set yet: Linux's own value
    const int zero = 0;
    ASSERT_EQ(pal::setsockopt(s, SOL_SOCKET, name, reinterpret_cast<const char*>(&zero), sizeof(zero)), 0);
    // The layer has to remember the 0, since the kernel's own value, checked next, stays as it
    // was. Passed on to Linux, a 0 would be raised to the smallest buffer allowed and slow the
    // connection down.
    EXPECT_EQ(layerSize(name), 0);
    EXPECT_EQ(linuxSize(name), before) << "a zero request must keep Linux's buffer";
    const int size = 65536;
    ASSERT_EQ(pal::setsockopt(s, SOL_SOCKET, name, reinterpret_cast<const char*>(&size), sizeof(size)), 0);
    EXPECT_EQ(layerSize(name), size);
    // Linux doubles a requested size for its own bookkeeping and reports the doubled value, so
    // 65536 may read as 131072 here. The layer must still report the 65536 that was asked for.
    EXPECT_GE(linuxSize(name), size);
  }
  // Other options reach Linux unchanged.
  const int one = 1;
  ASSERT_EQ(pal::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one)), 0);
  int nodelay = 0;
  int length = sizeof(nodelay);
  ASSERT_EQ(pal::getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&nodelay), &length), 0);
  EXPECT_EQ(nodelay, 1);
  EXPECT_EQ(ConnectTime(s), 0xFFFFFFFFu);
}

TEST_F(SocketTest, HostNameAndAddressLookups) {
  char name[256] = {};
  ASSERT_EQ(pal::gethostname(name, sizeof(name)), 0);
  EXPECT_GT(std::strlen(name), 0u);
  in_addr address{};
  ASSERT_TRUE(pal::GetHostAddress("127.0.0.1", &address));
  EXPECT_EQ(address.s_addr, htonl(INADDR_LOOPBACK));
  ASSERT_TRUE(pal::GetHostAddress("localhost", &address));
  // Only the first byte is checked, since a host file may map localhost to another address of the
  // 127 network.
  EXPECT_EQ(ntohl(address.s_addr) >> 24, 127u);
  // Many threads at once: each answer is its own (gethostbyname's would be shared).
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string text = "10.0.0." + std::to_string(t + 1);
      for (int i = 0; i < 200; ++i) {
        in_addr mine{};
        if (!pal::GetHostAddress(text.c_str(), &mine) || ntohl(mine.s_addr) != 0x0A000000u + static_cast<unsigned>(t + 1)) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SocketTest, StartupIsCountedAndItsFailureCanBeForced) {
  pal::WSADATA data{};
  // The forced failures are used up by the next two starts, and the third succeeds. The failed
  // ones must not be counted, or the cleanup below would not bring the count back to where it was.
  pal::testing::FailNextWSAStartups(2);
  EXPECT_EQ(pal::WSAStartup(2, &data), pal::WSASYSNOTREADY);
  EXPECT_EQ(pal::WSAStartup(2, &data), pal::WSASYSNOTREADY);
  EXPECT_EQ(pal::WSAStartup(2, &data), 0);
  // The low byte is the major version and the high byte the minor one: 2 is version 2.0 as asked
  // for, 0x0202 is 2.2, the highest supported. The refused 0x0101 is 1.1.
  EXPECT_EQ(data.wVersion, 2);
  EXPECT_EQ(data.wHighVersion, 0x0202);
  EXPECT_EQ(pal::WSAStartup(0x0101, &data), pal::WSAVERNOTSUPPORTED);
  EXPECT_EQ(pal::WSACleanup(), 0);  // the fixture's start remains
  // A socket can still be made, so the one cleanup took back only the one successful start of this
  // test.
  EXPECT_NE(Make(SOCK_DGRAM), pal::INVALID_SOCKET);
}

// Without the fixture: nothing has started Winsock.
TEST(WinsockStart, SocketBeforeStartupFailsAndCleanupWithoutStartFails) {
  // Holds only while no start is in force in this process, so tests that run earlier must have
  // matched each successful WSAStartup with a cleanup.
  EXPECT_EQ(pal::socket(AF_INET, SOCK_STREAM, 0), pal::INVALID_SOCKET);
  EXPECT_EQ(pal::WSAGetLastError(), pal::WSANOTINITIALISED);
  EXPECT_EQ(pal::WSACleanup(), pal::SOCKET_ERROR);
  EXPECT_EQ(pal::WSAGetLastError(), pal::WSANOTINITIALISED);
}

// In a child: closing standard input would disturb the test process.
TEST(WinsockStart, ASocketIsNeverDescriptorZeroAndClosesOnExec) {
  // The child reports through its exit code, with a number of its own for each step that can fail,
  // so the parent's last check names the step. It leaves by _exit, which skips the exit handlers
  // and buffered output copied from the parent.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Descriptor 0 is now the lowest free number, so the next socket made by Linux gets it.
    // Callers may take 0 for no socket, so the layer has to move the socket to another number.
    close(0);
    pal::WSADATA data{};
    if (pal::WSAStartup(2, &data) != 0) _exit(1);
    const pal::SOCKET s = pal::socket(AF_INET, SOCK_STREAM, 0);
    if (s == pal::INVALID_SOCKET || s == 0) _exit(2);
    if (fcntl(0, F_GETFD) != -1) _exit(3);  // descriptor 0 was given back
    if ((fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC) == 0) _exit(4);
    if (pal::closesocket(s) != 0) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to read, so a crash is caught here before the code
  // is looked at.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
