// The socket object and the layer under it: construction, closing, waiting for the connection,
// the layer's start and stop with the first and last socket, and a failed start.
#include <gtest/gtest.h>

#include <bit>

#include "net/tests/layer_fixture.h"
#include "pal/event.h"
#include "pal/handle.h"
#include "pal/thread.h"
#include "threadpool/thread_pool.h"

namespace {

using namespace rynet;

// One loop per processor the process may run on (under taskset, fewer than the machine has).
std::uint32_t ProcessorsOfTheProcess() {
  pal::DWORD_PTR process = 0, system = 0;
  pal::GetProcessAffinityMask(pal::GetCurrentProcess(), &process, &system);
  return static_cast<std::uint32_t>(std::popcount(static_cast<std::uint64_t>(process)));
}

using SocketObject = LayerTest;

TEST_F(SocketObject, FirstSocketStartsOneLoopPerProcessorLastStopsThemNextStartsAnew) {
  EXPECT_EQ(rySocketController::Instance(), nullptr);
  rySocketController* first = nullptr;
  {
    Held<ryTCP> a(new ryTCP(0, 0));
    first = rySocketController::Instance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(socketUsers.load(), 1);
    EXPECT_EQ(first->threadCount, ProcessorsOfTheProcess());
    EXPECT_EQ(first->workers.Count(), static_cast<std::int32_t>(first->threadCount));
    Held<ryTCP> b(new ryTCP(0, 0));
    EXPECT_EQ(rySocketController::Instance(), first) << "one controller for all sockets";
    EXPECT_EQ(socketUsers.load(), 2);
  }
  // Destroyed by the last release, on this thread: its loops have ended.
  EXPECT_EQ(rySocketController::Instance(), nullptr);
  EXPECT_EQ(socketUsers.load(), 0);
  Held<ryTCP> again(new ryTCP(0, 0));
  rySocketController* second = rySocketController::Instance();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->workers.Count(), static_cast<std::int32_t>(second->threadCount));
}

TEST_F(SocketObject, ThousandCyclesLeakNoDescriptorThreadOrRecord) {
  const int cycles = kSanitized ? 300 : 1000;
  const std::int32_t threadsBefore = ryThreadPool::LiveThreads().Count();
  for (int i = 0; i < cycles; ++i) {
    Held<ryTCP> s(new ryTCP(0, 0));
    ASSERT_NE(s->handle.load(), 0u);
    if (i % 2 == 1) s->sckListen();  // with an accept in flight: its record and socket go too
  }
  EXPECT_TRUE(WaitFor(LayerDown));
  // A listener goes when its accept has come back, on a worker, which hands the layer's stop
  // to a pool thread; so two layers may overlap for a moment. Idle workers end after a second.
  const std::int32_t perLayer = static_cast<std::int32_t>(ProcessorsOfTheProcess());
  EXPECT_TRUE(WaitFor([&] {
    return ryThreadPool::LiveThreads().Count() <= threadsBefore + perLayer + 1;
  })) << ryThreadPool::LiveThreads().Count() << " threads, " << threadsBefore << " before";
  // Records are the pools' cells, freed with each controller: the leak checker of the asan
  // build sees any that outlive it.
}

TEST_F(SocketObject, FailedStartThrowsItsTextAndTheNextSocketStartsTheLayer) {
  pal::testing::FailNextWSAStartups(1);
  const char* text = nullptr;
  try {
    ryTCP s(0, 0);
    ADD_FAILURE() << "no exception";
  } catch (const char* thrown) {
    text = thrown;
  }
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Could not start WSA");
  EXPECT_EQ(socketUsers.load(), 0);
  EXPECT_EQ(rySocketController::Instance(), nullptr);
  Held<ryTCP> next(new ryTCP(0, 0));
  EXPECT_EQ(socketUsers.load(), 1);
  EXPECT_NE(rySocketController::Instance(), nullptr);
  EXPECT_NE(next->handle.load(), 0u);
}

TEST_F(SocketObject, SecondCloseReturnsAtOnceWithoutASecondOnClose) {
  Held<Probe> s(new Probe(0));
  EXPECT_EQ(s->sckClose(), 0);
  EXPECT_TRUE(s->closed.load());
  EXPECT_FALSE(s->open.load());
  EXPECT_EQ(s->handle.load(), 0u);
  EXPECT_EQ(s->sckClose(), 0);
  EXPECT_EQ(s->closes, 1);
}

TEST_F(SocketObject, WaitConnectedOpenClosedAndTimedOut) {
  std::uint16_t port = 0;
  Fd server = ListenOn(&port);
  Held<Probe> open(new Probe(0));
  ASSERT_TRUE(open->sckConnect(Target(port).c_str(), "x", 1));
  ASSERT_TRUE(open->WaitConnected(5000));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(open->WaitConnected(5000)) << "open: true at once";
  open->sckClose();
  EXPECT_FALSE(open->WaitConnected(5000)) << "closed: false at once";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));

  // Made but never connected: the time-out passes and the socket is closed.
  Held<Probe> waiting(new Probe(0));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(waiting->WaitConnected(200));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, std::chrono::milliseconds(199));
  EXPECT_LT(took, std::chrono::milliseconds(2000)) << "about the time-out, not twice it";
  EXPECT_TRUE(waiting->closed.load());
  EXPECT_EQ(waiting->closes, 1);
}

TEST_F(SocketObject, ConnectErrorClosesAndSetsTheStateEvent) {
  Held<Probe> s(new Probe(0));
  pal::WaitForSingleObject(s->stateEvent, 0);  // whatever the start left
  s->OnConnect(-1, nullptr, 0);
  EXPECT_TRUE(s->closed.load());
  EXPECT_FALSE(s->open.load());
  EXPECT_EQ(s->handle.load(), 0u);
  EXPECT_EQ(pal::WaitForSingleObject(s->stateEvent, 0), pal::WAIT_OBJECT_0);
}

TEST_F(SocketObject, PortZeroBindsAFreePortAndLocalAddressNamesIt) {
  Held<ryTCP> s(new ryTCP(0, 0));
  ASSERT_NE(s->handle.load(), 0u);
  EXPECT_EQ(s->localAddress.family, AF_INET);
  EXPECT_NE(HostPort(s->localAddress), 0);
  EXPECT_EQ(HostPort(s->localAddress), LocalPortOf(static_cast<int>(s->handle.load())));
  // Bound to all interfaces, so the address is the host's first one.
  char name[1024] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  in_addr host{};
  ASSERT_TRUE(pal::GetHostAddress(name, &host));
  EXPECT_EQ(s->localAddress.address, host.s_addr);
  EXPECT_FALSE(s->open.load());
  EXPECT_FALSE(s->closed.load());
  EXPECT_FALSE(s->listening.load());
}

TEST_F(SocketObject, DatagramSocketIsOpenWithOneReceiveInFlight) {
  Held<rySocket> s(new rySocket(rySocket::kDatagram, 0, 0, 0));
  EXPECT_TRUE(s->open.load());
  EXPECT_FALSE(s->closed.load());
  EXPECT_EQ(s->receives.Count(), 1);
  EXPECT_EQ(s->portBound.load(), 1);
}

TEST_F(SocketObject, NewConnectionOfPlainSocketIsNullOfTcpAdoptsTheHandle) {
  Held<rySocket> plain(new rySocket(rySocket::kStream, 0, 0, 0));
  EXPECT_EQ(plain->NewConnection(12345), nullptr);

  Held<ryTCP> tcp(new ryTCP(0, 0));
  const pal::SOCKET raw = pal::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(raw, pal::INVALID_SOCKET);
  Held<rySocket> adopted(tcp->NewConnection(raw));
  ASSERT_NE(adopted, nullptr);
  EXPECT_NE(dynamic_cast<ryTCP*>(adopted.get()), nullptr);
  EXPECT_EQ(adopted->handle.load(), raw);
  EXPECT_EQ(adopted->nonBlocking, 1);
  EXPECT_EQ(adopted->kind, rySocket::kStream);
  EXPECT_NE(::fcntl(static_cast<int>(raw), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(adopted->RefCount(), 0) << "the caller holds the first and only reference";
}

TEST_F(SocketObject, CloseWithOperationsInFlightReturnsOnceTheyAreBack) {
  std::uint16_t port = 0;
  Fd server = ListenOn(&port);
  Held<Probe> s(new Probe(0));
  ASSERT_TRUE(s->sckConnect(Target(port).c_str(), "x", 1));
  ASSERT_TRUE(s->WaitConnected(5000));
  ASSERT_EQ(s->receives.Count(), 1);
  const auto start = std::chrono::steady_clock::now();
  s->sckClose();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(s->receives.Count(), 0) << "the failed receive came back";
  EXPECT_LT(took, std::chrono::milliseconds(kSanitized ? 90 : 50));
  EXPECT_TRUE(WaitFor([] { return Outstanding().io == 0 && Outstanding().connect == 0; }))
      << "and its record is back in its pool";
}

TEST_F(SocketObject, ReleasedWithAReceiveInFlightIsClosedAndGoesWhenItComesBack) {
  std::uint16_t port = 0;
  Fd server = ListenOn(&port);
  auto* s = new Probe(0);
  ASSERT_TRUE(s->sckConnect(Target(port).c_str(), "x", 1));
  ASSERT_TRUE(s->WaitConnected(5000));
  Fd peer(::accept(server.Get(), nullptr, nullptr));
  ASSERT_TRUE(peer);
  s->Release();  // the receive still holds it
  EXPECT_TRUE(SeesEnd(peer.Get(), 5000)) << "the connection is closed";
  EXPECT_TRUE(WaitFor(LayerDown)) << "and the socket destroyed once the receive came back";
}

TEST_F(SocketObject, LastSocketReleasedInsideItsOwnNotification) {
  std::uint16_t port = 0;
  Fd server = ListenOn(&port);
  auto* s = new Probe(0);
  std::atomic<int> releases{0};
  s->onData = [&](Probe* self, const char*, int) {
    if (releases.fetch_add(1) == 0) self->Release();  // the only reference, on a worker
  };
  ASSERT_TRUE(s->sckConnect(Target(port).c_str(), "x", 1));
  ASSERT_TRUE(s->WaitConnected(5000));
  Fd peer(::accept(server.Get(), nullptr, nullptr));
  ASSERT_TRUE(SendAll(peer.Get(), "bye", 3));
  // The controller goes on another thread than its own loops, and a new socket may come at once.
  EXPECT_TRUE(WaitFor(LayerDown));
  EXPECT_EQ(releases.load(), 1);
  Held<ryTCP> next(new ryTCP(0, 0));
  EXPECT_NE(rySocketController::Instance(), nullptr);
}

}  // namespace
