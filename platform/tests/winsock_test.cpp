// The overlapped socket calls through a port, on loopback: each operation finishing at once and
// after parking, end of stream and reset, accepts that wait for first data, connects with
// initial data, refused connects, datagrams with their sender, closes that abort what is parked,
// the plain calls and their options, and bad input. Peers are plain Linux sockets and a Python
// script, independent of the layer.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "socket_test_support.h"

namespace {

using pal_test::AsAddress;
using pal_test::Completion;
using pal_test::Fd;
using pal_test::Loopback;
using pal_test::Op;
using pal_test::PollFor;
using pal_test::PythonPeer;
using pal_test::RawConnect;
using pal_test::RawRead;
using namespace std::chrono_literals;

class SocketTest : public pal_test::PortTest {
 protected:
  int Recv(pal::SOCKET s, Op& op) {
    return pal::WSARecv(s, &op.wsabuf, 1, &op.bytes, &op.flags, &op.overlapped, nullptr);
  }
  int Send(pal::SOCKET s, Op& op, const std::string& data) {
    std::memcpy(op.buffer, data.data(), data.size());
    op.wsabuf = {static_cast<pal::u_long>(data.size()), op.buffer};
    return pal::WSASend(s, &op.wsabuf, 1, &op.bytes, 0, &op.overlapped, nullptr);
  }
  pal::LPFN_CONNECTEX ConnectEx(pal::SOCKET s) {
    pal::LPFN_CONNECTEX function = nullptr;
    pal::GUID guid = pal::WSAID_CONNECTEX;
    pal::DWORD returned = 0;
    EXPECT_EQ(pal::WSAIoctl(s, pal::SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof(guid), &function,
                            sizeof(function), &returned, nullptr, nullptr),
              0);
    return function;
  }
  pal::DWORD ConnectTime(pal::SOCKET s) {
    pal::DWORD seconds = 0;
    int length = sizeof(seconds);
    EXPECT_EQ(pal::getsockopt(s, SOL_SOCKET, pal::SO_CONNECT_TIME, reinterpret_cast<char*>(&seconds), &length), 0);
    return seconds;
  }
  static bool Pending(int result) { return result == pal::SOCKET_ERROR && pal::WSAGetLastError() == pal::WSA_IO_PENDING; }
  // Nothing more arrives on the port for a while.
  void ExpectQuiet() {
    const Completion c = Next(200);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.overlapped, nullptr) << "an unexpected completion arrived";
  }
};

// An AcceptEx with its buffer and accept socket.
struct Accept {
  static constexpr pal::DWORD kData = 960;
  static constexpr pal::DWORD kArea = 32;
  pal::OVERLAPPED overlapped{};
  char buffer[kData + 2 * kArea]{};
  pal::DWORD bytes = 0;
  pal::SOCKET socket = 0;
};

TEST_F(SocketTest, ReceiveCompletesAtOnceAndAfterParking) {
  Fd peer;
  const pal::SOCKET s = Connected(&peer, 42);

  // Data already there: the call returns 0 and the completion still comes through the port.
  ASSERT_EQ(::send(peer.Get(), "first", 5, 0), 5);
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
  ExpectQuiet();
  ASSERT_EQ(::send(peer.Get(), "second", 6, 0), 6);
  c = Next();
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.overlapped, &parked.overlapped);
  EXPECT_EQ(c.bytes, 6u);
  EXPECT_EQ(std::string(parked.buffer, 6), "second");
}

TEST_F(SocketTest, AReceiveCompletesWithZeroBytesWhenThePeerCloses) {
  for (const bool parkFirst : {true, false}) {
    Fd peer;
    const pal::SOCKET s = Connected(&peer);
    Op op;
    if (parkFirst) {
      ASSERT_TRUE(Pending(Recv(s, op)));
      peer.Reset();
    } else {
      peer.Reset();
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
  const linger hard{1, 0};
  ASSERT_EQ(::setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard)), 0);
  peer.Reset();
  const Completion c = Next();
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.overlapped, &op.overlapped);
  EXPECT_EQ(c.error, static_cast<pal::DWORD>(pal::WSAECONNRESET));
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
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  pal::OVERLAPPED bigOverlapped{};
  pal::WSABUF bigBuffer{static_cast<pal::u_long>(big.size()), big.data()};
  pal::DWORD sent = 0;
  ASSERT_TRUE(Pending(pal::WSASend(s, &bigBuffer, 1, &sent, 0, &bigOverlapped, nullptr)));
  Op after;
  ASSERT_TRUE(Pending(Send(s, after, "tail")));
  std::string received;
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
  EXPECT_TRUE(received.compare(0, big.size(), big) == 0);
  EXPECT_EQ(received.substr(big.size()), "tail");
}

TEST_F(SocketTest, AcceptCompletesOnlyWhenTheFirstDataArrivesWithBothAddresses) {
  std::uint16_t number = 0;
  const pal::SOCKET listener = Listener(&number, 99);
  Accept a;
  a.socket = Tied(SOCK_STREAM, 5);
  ASSERT_FALSE(pal::AcceptEx(listener, a.socket, a.buffer, Accept::kData, Accept::kArea, Accept::kArea, &a.bytes,
                             &a.overlapped));
  ASSERT_EQ(pal::WSAGetLastError(), pal::WSA_IO_PENDING);
  EXPECT_EQ(ConnectTime(a.socket), 0xFFFFFFFFu);

  Fd client = RawConnect(number);
  ASSERT_GE(client.Get(), 0);
  ExpectQuiet();  // connected, but no data yet
  EXPECT_EQ(ConnectTime(a.socket), 0u);
  ASSERT_EQ(::send(client.Get(), "hello", 5, 0), 5);
  const Completion c = Next();
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.overlapped, &a.overlapped);
  EXPECT_EQ(c.key, 99u);  // the listener's key
  EXPECT_EQ(c.bytes, 5u);
  EXPECT_EQ(std::string(a.buffer, 5), "hello");

  sockaddr* local = nullptr;
  sockaddr* remote = nullptr;
  int localLength = 0, remoteLength = 0;
  pal::GetAcceptExSockaddrs(a.buffer, Accept::kData, Accept::kArea, Accept::kArea, &local, &localLength, &remote,
                            &remoteLength);
  ASSERT_NE(local, nullptr);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(localLength, 16);
  EXPECT_EQ(remoteLength, 16);
  const auto* l = reinterpret_cast<const sockaddr_in*>(local);
  const auto* r = reinterpret_cast<const sockaddr_in*>(remote);
  EXPECT_EQ(ntohs(l->sin_port), number);
  EXPECT_EQ(l->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(r->sin_port), pal_test::LocalPort(client.Get()));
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
  for (const std::string data : {"ping", "-"}) {
    Accept a;
    a.socket = Tied(SOCK_STREAM);
    const pal::BOOL atOnce = pal::AcceptEx(listener, a.socket, a.buffer, Accept::kData, Accept::kArea, Accept::kArea,
                                           &a.bytes, &a.overlapped);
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
    sockaddr* local = nullptr;
    sockaddr* remote = nullptr;
    int localLength = 0, remoteLength = 0;
    pal::GetAcceptExSockaddrs(a.buffer, Accept::kData, Accept::kArea, Accept::kArea, &local, &localLength, &remote,
                              &remoteLength);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(remote)->sin_port), clientPort);
    Close(a.socket);
    EXPECT_EQ(client.ReadLine(), "closed");
  }
}

TEST_F(SocketTest, ConnectExSendsItsInitialDataToAPlainPeerFirst) {
  PythonPeer server({"tcp-server", "5"});
  const std::uint16_t target = server.ReadNumber("port");
  ASSERT_NE(target, 0);
  std::uint16_t local = 0;
  const pal::SOCKET s = Bound(SOCK_STREAM, &local, 8);
  EXPECT_EQ(ConnectTime(s), 0xFFFFFFFFu);
  pal::LPFN_CONNECTEX connectEx = ConnectEx(s);
  ASSERT_NE(connectEx, nullptr);
  const sockaddr_in address = Loopback(target);
  char data[] = "hello";
  pal::OVERLAPPED o{};
  pal::DWORD sent = 0;
  const pal::BOOL atOnce = connectEx(s, AsAddress(address), sizeof(address), data, 5, &sent, &o);
  ASSERT_TRUE(atOnce || pal::WSAGetLastError() == pal::WSA_IO_PENDING);
  const Completion c = Next();
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.overlapped, &o);
  EXPECT_EQ(c.key, 8u);
  EXPECT_EQ(c.bytes, 5u);
  EXPECT_EQ(ConnectTime(s), 0u);
  EXPECT_EQ(server.ReadLine(), "got 68656c6c6f");
}

TEST_F(SocketTest, ARefusedConnectCompletesAsFailedWithConnRefused) {
  // A port that is bound but not listening: nothing else can take it meanwhile.
  std::uint16_t closed = 0;
  Fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = Loopback(0);
  ASSERT_EQ(::bind(holder.Get(), AsAddress(address), sizeof(address)), 0);
  closed = pal_test::LocalPort(holder.Get());
  std::uint16_t local = 0;
  const pal::SOCKET s = Bound(SOCK_STREAM, &local);
  address = Loopback(closed);
  char data[] = "x";
  pal::OVERLAPPED o{};
  pal::DWORD sent = 0;
  ASSERT_FALSE(ConnectEx(s)(s, AsAddress(address), sizeof(address), data, 1, &sent, &o));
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
  ASSERT_TRUE(Pending(pal::WSARecvFrom(s, &receive.wsabuf, 1, &receive.bytes, &receive.flags,
                                       reinterpret_cast<sockaddr*>(&receive.peer), &receive.peerLength,
                                       &receive.overlapped, nullptr)));
  Op send;
  std::memcpy(send.buffer, "ping", 4);
  send.wsabuf.len = 4;
  const sockaddr_in to = Loopback(target);
  ASSERT_EQ(pal::WSASendTo(s, &send.wsabuf, 1, &send.bytes, 0, AsAddress(to), sizeof(to), &send.overlapped, nullptr),
            0);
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
  ExpectQuiet();

  struct Case {
    pal::SOCKET socket;
    pal::OVERLAPPED* overlapped;
  };
  for (const Case& k : {Case{receiver, &receive.overlapped}, Case{sender, &bigOverlapped},
                        Case{listener, &waiting.overlapped}, Case{listener2, &silent.overlapped}}) {
    const auto start = std::chrono::steady_clock::now();
    Close(k.socket);
    const Completion c = Next(5000);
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

}  // namespace
