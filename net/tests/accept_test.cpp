// Listening and accepting with plain POSIX clients on 127.0.0.1: the accepts in flight, the first
// data, refusals (by OnAccept, by a key already taken, by a client that closes without sending),
// closing a listener with children, a failed listen, and a storm of clients connecting at once.
#include <gtest/gtest.h>

#include <sys/epoll.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "net/tests/layer_fixture.h"

namespace {

using namespace rynet;

class Accepting : public LayerTest {
 protected:
  static std::size_t Listed() { return rySocketController::Instance()->acceptList.Size(); }
};

TEST_F(Accepting, ListenOnPortZeroAndEveryCallAddsAnAccept) {
  Held<Probe> listener(new Probe(0));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(listener->sckListen());
    EXPECT_EQ(listener->accepts.Count(), i);
  }
  EXPECT_EQ(Listed(), 3u);
  EXPECT_TRUE(listener->listening.load());
  EXPECT_TRUE(listener->open.load());
  EXPECT_EQ(listener->receives.Count(), 0) << "a listener posts no receive";
  EXPECT_NE(HostPort(listener->localAddress), 0);
  EXPECT_EQ(HostPort(listener->localAddress), LocalPortOf(static_cast<int>(listener->handle.load())));
  listener->sckClose();
  EXPECT_EQ(listener->accepts.Count(), 0) << "its accepts came back with the close";
}

TEST_F(Accepting, DefaultOnAcceptRefusesAndTheAcceptIsReplaced) {
  Held<rySocket> listener(new rySocket(rySocket::kStream, 0, 0, 0));
  ASSERT_TRUE(listener->sckListen());
  Fd client = ConnectTo(HostPort(listener->localAddress));
  ASSERT_TRUE(SendAll(client.Get(), "hi", 2));
  EXPECT_TRUE(SeesEnd(client.Get(), 5000));
  EXPECT_TRUE(WaitFor([&] { return listener->accepts.Count() == 1 && Listed() == 1; }));
  EXPECT_EQ(listener->children.Size(), 0);
}

TEST_F(Accepting, AcceptedChildSeesFirstDataOnlyInOnAccept) {
  Held<Probe> listener = Listener();
  Fd client = ConnectTo(HostPort(listener->localAddress));
  const ryAddress clientAddress = Loopback(LocalPortOf(client.Get()));
  ASSERT_TRUE(SendAll(client.Get(), "first", 5));
  ASSERT_TRUE(listener->Until([&] { return listener->childrenMade.size() == 1; }));
  Held<Probe> kept;  // the test's own reference, so that the child stays while it is looked at
  {
    std::lock_guard<std::mutex> guard(listener->mutex);
    listener->childrenMade[0]->AddRef();
    kept.reset(listener->childrenMade[0]);
  }
  Probe* child = kept.get();
  ASSERT_TRUE(child->Until([&] { return !child->connectErrors.empty(); }));
  {
    std::lock_guard<std::mutex> guard(listener->mutex);
    EXPECT_EQ(listener->acceptData, std::vector<std::string>{"first"});
    EXPECT_EQ(listener->acceptPeers[0], clientAddress);
  }
  EXPECT_TRUE(WaitFor([&] { return child->open.load() && child->receives.Count() == 1; }));
  {
    std::lock_guard<std::mutex> guard(child->mutex);
    EXPECT_EQ(child->connectData, "first") << "the child's OnConnect carries it";
  }
  EXPECT_EQ(child->remoteAddress, clientAddress);
  EXPECT_EQ(child->parent.load(), listener.get());
  rySocket* found = listener->children.Find(clientAddress);
  EXPECT_EQ(found, child);
  if (found != nullptr) found->Release();
  EXPECT_TRUE(WaitFor([&] { return listener->accepts.Count() == 1; })) << "replaced";
  // The first data is not delivered again; what comes next is.
  ASSERT_TRUE(SendAll(client.Get(), "next", 4));
  ASSERT_TRUE(child->Until([&] { return child->received.size() >= 4; }));
  std::lock_guard<std::mutex> guard(child->mutex);
  EXPECT_EQ(child->received, "next");
}

TEST_F(Accepting, ClientThatClosesWithoutSendingLeavesNothingBehind) {
  Held<Probe> listener = Listener();
  const int base = OpenFds();  // with the listener, its accept socket and the port
  for (int i = 0; i < 5; ++i) {
    Fd client = ConnectTo(HostPort(listener->localAddress));
    ASSERT_TRUE(client);
  }
  // Each such accept closes its socket, leaves the list and is replaced.
  EXPECT_TRUE(WaitFor([&] {
    return listener->accepts.Count() == 1 && Listed() == 1 && OpenFds() == base &&
           Outstanding().accept == 1;  // the one in flight; the others' records are back
  })) << "fds " << OpenFds() << " vs " << base << ", records out " << Outstanding().accept;
  EXPECT_EQ(listener->children.Size(), 0);
  std::lock_guard<std::mutex> guard(listener->mutex);
  EXPECT_TRUE(listener->acceptData.empty());
}

// The listener's firstDataSeconds: a client silent for longer than it is dropped (for 1, after
// 2 to 3 s: more than one whole second connected, found by a sweep), while one that sends in
// time is accepted with its data.
TEST_F(Accepting, AClientSilentForLongerThanTheListenersFirstDataSecondsIsDropped) {
  Held<Probe> listener = Listener();
  listener->firstDataSeconds = 1;
  ASSERT_TRUE(listener->sckListen());  // a second accept, for the client that sends
  Fd silent = ConnectTo(HostPort(listener->localAddress));
  ASSERT_TRUE(silent);
  Fd talking = ConnectTo(HostPort(listener->localAddress));
  ASSERT_TRUE(talking);
  ASSERT_TRUE(SendAll(talking.Get(), "hi", 2));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(SeesEnd(silent.Get(), 10000));
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 1500);
  EXPECT_LE(took, 4000);
  EXPECT_TRUE(WaitFor([&] { return listener->children.Size() == 1; })) << "the client that sent was not accepted";
  std::lock_guard<std::mutex> guard(listener->mutex);
  ASSERT_EQ(listener->acceptData.size(), 1u);
  EXPECT_EQ(listener->acceptData[0], "hi");
}

TEST_F(Accepting, ChildWhosePeerAddressIsTakenIsRefused) {
  Held<Probe> listener = Listener();
  // Pick the client's port first, and put a stand-in child under its address.
  std::uint16_t clientPort = 0;
  { Fd probe = ListenOn(&clientPort); }
  Held<Probe> standIn(new Probe(0));
  ASSERT_TRUE(listener->children.Insert(standIn.get(), Loopback(clientPort)));
  Fd client = ConnectTo(HostPort(listener->localAddress), clientPort);
  ASSERT_TRUE(client);
  ASSERT_TRUE(SendAll(client.Get(), "dup", 3));
  EXPECT_TRUE(SeesEnd(client.Get(), 5000)) << "refused like an OnAccept refusal";
  EXPECT_EQ(listener->children.Size(), 1);
  EXPECT_TRUE(WaitFor([&] { return listener->accepts.Count() == 1; }));
  listener->children.Remove(standIn.get());
}

TEST_F(Accepting, ClosingAListenerClosesItsChildren) {
  Held<Probe> listener = Listener();
  RemovalCounter counter;
  listener->removalHandler = counter.Handler();
  std::vector<Fd> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(ConnectTo(HostPort(listener->localAddress)));
    ASSERT_TRUE(SendAll(clients.back().Get(), "c", 1));
  }
  ASSERT_TRUE(WaitFor([&] { return listener->children.Size() == 3; }));
  std::vector<Held<Probe>> kept;  // so that each child can be looked at after its close
  {
    std::lock_guard<std::mutex> guard(listener->mutex);
    for (Probe* child : listener->childrenMade) {
      child->AddRef();
      kept.emplace_back(child);
    }
  }
  listener->sckClose();
  EXPECT_EQ(listener->children.Size(), 0);
  EXPECT_EQ(counter.removed.load(), 3) << "once per child";
  for (const Held<Probe>& child : kept) {
    EXPECT_TRUE(child->closed.load());
    EXPECT_EQ(child->parent.load(), nullptr);
    EXPECT_EQ(child->closes, 1);
  }
  for (Fd& client : clients) EXPECT_TRUE(SeesEnd(client.Get(), 5000));
}

TEST_F(Accepting, ServerKeepsNoChildOfAClientThatWentAway) {
  Held<Probe> listener = Listener();
  const int base = OpenFds();
  RemovalCounter counter;
  listener->removalHandler = counter.Handler();
  {
    Fd quiet = ConnectTo(HostPort(listener->localAddress));
    ASSERT_TRUE(SendAll(quiet.Get(), "q", 1));
    Fd reset = ConnectTo(HostPort(listener->localAddress));
    ASSERT_TRUE(SendAll(reset.Get(), "r", 1));
    ASSERT_TRUE(WaitFor([&] { return listener->children.Size() == 2; }));
    const linger hard{1, 0};
    ::setsockopt(reset.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }  // one closes, one resets
  EXPECT_TRUE(WaitFor([&] { return listener->children.Size() == 0; }));
  EXPECT_EQ(counter.removed.load(), 2);
  EXPECT_TRUE(WaitFor([&] { return OpenFds() == base; }));
}

// With no descriptor to spare, a connection cannot be taken from the backlog, and the accept
// that failed on it cannot be replaced either. Neither is lost: once descriptors are there
// again the sweep posts the accept, which takes the waiting connection.
TEST_F(Accepting, ReplacementThatCannotBePostedIsPostedLater) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's type checks open files of their own, which this test leaves no descriptor for.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors while none is left";
#endif
  Held<Probe> listener = Listener();
  rySocketController* const controller = rySocketController::Instance();
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));  // made while there are some
  ASSERT_TRUE(client);
  NoSpareDescriptors none;
  ASSERT_TRUE(none.Set());
  sockaddr_in to = LoopbackIn(HostPort(listener->localAddress));
  const bool connected = ::connect(client.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  const bool missing = connected && WaitFor([&] {
    return controller->acceptRetries.Size() == 1 && listener->accepts.Count() == 0;
  });
  none.Restore();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(missing) << "accepts " << listener->accepts.Count();
  // Descriptors are there again: the sweep posts the missing accept, and it takes the client.
  ASSERT_TRUE(SendAll(client.Get(), "a", 1));
  EXPECT_TRUE(listener->Until([&] { return listener->acceptData.size() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return listener->accepts.Count() == 1 && listener->children.Size() == 1; }, 5000));
  Fd next = ConnectTo(HostPort(listener->localAddress));
  ASSERT_TRUE(SendAll(next.Get(), "b", 1));
  EXPECT_TRUE(listener->Until([&] { return listener->acceptData.size() == 2; }));
}

// An accept that sckListen cannot post (no descriptor to spare at that moment) is not lost:
// the sweep posts it once descriptors are there again, as it does for a replacement.
TEST_F(Accepting, AcceptThatSckListenCannotPostIsPostedLater) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's type checks open files of their own, which this test leaves no descriptor for.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors while none is left";
#endif
  Held<Probe> listener = Listener();
  ASSERT_EQ(listener->accepts.Count(), 1);
  bool listened = false;
  {
    NoSpareDescriptors none;
    ASSERT_TRUE(none.Set());
    listened = listener->sckListen();  // a second accept: its accept socket cannot be made
  }
  EXPECT_TRUE(listened);
  EXPECT_TRUE(WaitFor([&] { return listener->accepts.Count() == 2; }, 5000))
      << "accepts in flight: " << listener->accepts.Count();
}

TEST_F(Accepting, FailedListenSaysSo) {
  std::uint16_t port = 0;
  Fd taken = ListenOn(&port);
  // Bound to all interfaces on a port that is in use on loopback: the bind fails, and so the
  // listen on no handle.
  Held<Probe> s(new Probe(port));
  EXPECT_EQ(s->handle.load(), 0u);
  ::testing::internal::CaptureStdout();
  const bool listened = s->sckListen();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(listened);
  EXPECT_EQ(out, "rySocket - sckListen() failed!\n");
  EXPECT_TRUE(s->listening.load()) << "stays marked listening";
}

// A storm: clients connect all at once (non-blocking connects in one burst), each sending one byte
// as soon as it is connected, to a listener with the accepts a server keeps in flight. Every one
// is accepted with its byte and echoed, however many more arrive than accepts wait, and nothing
// is left once they have gone.
TEST_F(Accepting, StormOfClientsConnectingAtOnceIsEveryOneEchoed) {
  // Two descriptors per connection (both ends are here): as many as the limit allows, up to 3000
  // (fewer under the sanitizers, which are slow to make them).
  const RaisedDescriptorLimit limit;
  const int count = std::min(kSanitized ? 1000 : 3000, limit.Room() / 2);
  ASSERT_GT(count, 100) << "too few descriptors for the test";

  constexpr int kAccepts = 16;
  Held<Probe> listener(new Probe(0));
  listener->childOnData = [](Probe* child, const char* data, int length) {
    child->sckSend(data, length, nullptr, 10000);
  };
  for (int i = 0; i < kAccepts; ++i) ASSERT_TRUE(listener->sckListen());

  Fd poller(::epoll_create1(EPOLL_CLOEXEC));
  std::vector<Fd> clients(static_cast<std::size_t>(count));
  for (Fd& c : clients) c = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const sockaddr_in server = LoopbackIn(HostPort(listener->localAddress));
  for (int i = 0; i < count; ++i) {
    const int fd = clients[static_cast<std::size_t>(i)].Get();
    ASSERT_TRUE(::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0 ||
                errno == EINPROGRESS);
    epoll_event event{EPOLLOUT, {.u32 = static_cast<std::uint32_t>(i)}};
    ASSERT_EQ(::epoll_ctl(poller.Get(), EPOLL_CTL_ADD, fd, &event), 0);
  }
  auto byteOf = [](std::uint32_t i) { return static_cast<char>('A' + i % 26); };
  int echoed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (echoed < count && std::chrono::steady_clock::now() < deadline) {
    epoll_event events[256];
    const int n = ::epoll_wait(poller.Get(), events, 256, 100);
    for (int e = 0; e < n; ++e) {
      const std::uint32_t i = events[e].data.u32;
      const int fd = clients[i].Get();
      if (events[e].events & EPOLLOUT) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        ASSERT_EQ(error, 0) << "client " << i << " failed to connect";
        const char byte = byteOf(i);
        ASSERT_EQ(::send(fd, &byte, 1, MSG_NOSIGNAL), 1);
        epoll_event event{EPOLLIN, {.u32 = i}};
        ::epoll_ctl(poller.Get(), EPOLL_CTL_MOD, fd, &event);
        continue;
      }
      char byte = 0;
      ASSERT_EQ(::recv(fd, &byte, 1, 0), 1) << "client " << i << " got no echo";
      EXPECT_EQ(byte, byteOf(i)) << "client " << i;
      ::epoll_ctl(poller.Get(), EPOLL_CTL_DEL, fd, nullptr);
      ++echoed;
    }
  }
  EXPECT_EQ(echoed, count);
  {
    std::lock_guard<std::mutex> guard(listener->mutex);
    EXPECT_EQ(listener->acceptData.size(), static_cast<std::size_t>(count));
  }
  clients.clear();
  EXPECT_TRUE(WaitFor([&] { return listener->children.Size() == 0 && listener->accepts.Count() == kAccepts; }, 30000))
      << "children " << listener->children.Size() << ", accepts " << listener->accepts.Count();
  listener->sckClose();
  listener.reset();
  EXPECT_TRUE(WaitFor(LayerDown));
}

}  // namespace
