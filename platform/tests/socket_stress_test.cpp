// The port and the sockets under load: many worker threads on one port over many connections,
// each completion delivered exactly once; and closes racing the workers that run a socket's
// parked operations, with sends posted from several threads. Meant for ThreadSanitizer too.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "socket_test_support.h"

namespace {

using pal_test::Completion;
using pal_test::Fd;
using pal_test::Op;
using pal_test::RawConnect;
using namespace std::chrono_literals;

// An operation record with a flag that says whether it is in flight, so that a second
// completion of one posting is caught.
struct Tracked {
  Op op;
  std::atomic<int> inFlight{0};
  std::atomic<bool> busy{false};  // a sender owns it between taking it and posting it
  int connection = 0;
  bool send = false;
};

class StressTest : public pal_test::PortTest {
 protected:
  void TearDown() override {
    peers.clear();
    PortTest::TearDown();
  }
  // Connections whose peers are non-blocking plain sockets.
  void Connect(int count) {
    for (int i = 0; i < count; ++i) {
      Fd peer;
      sockets.push_back(Connected(&peer, static_cast<pal::ULONG_PTR>(i)));
      fcntl(peer.Get(), F_SETFL, O_NONBLOCK);
      peers.push_back(std::move(peer));
    }
  }
  // Posts a receive on connection i; false when the socket refused it.
  bool PostReceive(Tracked& t) {
    t.op.Reset();
    EXPECT_EQ(t.inFlight.exchange(1), 0) << "a receive posted twice";
    const int r = pal::WSARecv(sockets[static_cast<std::size_t>(t.connection)], &t.op.wsabuf, 1, &t.op.bytes,
                               &t.op.flags, &t.op.overlapped, nullptr);
    if (r == 0 || pal::WSAGetLastError() == pal::WSA_IO_PENDING) return true;
    t.inFlight.store(0);
    return false;
  }
  // Marks the completion's record done; false (a test failure) when it was not in flight.
  static Tracked* Done(const Completion& c) {
    auto* t = reinterpret_cast<Tracked*>(reinterpret_cast<char*>(c.overlapped) - offsetof(Tracked, op));
    EXPECT_EQ(t->inFlight.exchange(0), 1) << "a completion arrived twice";
    return t;
  }
  // Worker threads taking completions off the port until `stop`, each handed to `handle`.
  std::vector<std::thread> StartWorkers(int count, std::atomic<bool>& stop,
                                        const std::function<void(const Completion&)>& handle) {
    std::vector<std::thread> workers;
    for (int w = 0; w < count; ++w) {
      workers.emplace_back([this, &stop, handle] {
        while (!stop) {
          const Completion c = pal_test::Take(port_, 50);
          if (c.overlapped != nullptr) handle(c);
        }
      });
    }
    return workers;
  }
  // Reads and writes every peer until `stop`; what the peers read in all.
  // Reads what the sockets send and, while *write, sends to them.
  void Pump(std::atomic<bool>& stop, std::atomic<long>& read, const std::atomic<bool>& write) {
    char chunk[4096];
    std::memset(chunk, 'p', sizeof(chunk));
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!stop && std::chrono::steady_clock::now() < end) {
      std::vector<pollfd> fds;
      const bool writing = write.load();
      for (Fd& p : peers) fds.push_back({p.Get(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0});
      if (poll(fds.data(), fds.size(), 10) <= 0) continue;
      for (pollfd& p : fds) {
        if ((p.revents & POLLIN) != 0) {
          const ssize_t n = ::recv(p.fd, chunk, sizeof(chunk), 0);
          if (n > 0) read += n;
        }
        if ((p.revents & POLLOUT) != 0) ::send(p.fd, chunk, 512, MSG_NOSIGNAL);
      }
    }
  }

  std::vector<pal::SOCKET> sockets;
  std::vector<Fd> peers;
};

TEST_F(StressTest, ManyWorkersOverManyConnectionsTakeEachCompletionOnce) {
  constexpr int kConnections = 16;
  constexpr int kWorkers = 8;
  constexpr long kBytesPerConnection = 256 * 1024;
  Connect(kConnections);
  std::vector<Tracked> receives(kConnections);
  std::vector<std::atomic<long>> received(kConnections);
  std::atomic<long> total{0};
  for (int i = 0; i < kConnections; ++i) {
    receives[static_cast<std::size_t>(i)].connection = i;
    ASSERT_TRUE(PostReceive(receives[static_cast<std::size_t>(i)]));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers = StartWorkers(kWorkers, stop, [&](const Completion& c) {
    Tracked* t = Done(c);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.key, static_cast<pal::ULONG_PTR>(t->connection));
    received[static_cast<std::size_t>(t->connection)] += c.bytes;
    total += c.bytes;
    if (c.ok && c.bytes > 0 && received[static_cast<std::size_t>(t->connection)] < kBytesPerConnection) {
      PostReceive(*t);
    }
  });
  // The peers write until every connection has had its share.
  const auto end = std::chrono::steady_clock::now() + 60s;
  char chunk[1000];
  std::memset(chunk, 'x', sizeof(chunk));
  std::vector<long> sent(kConnections, 0);
  while (std::chrono::steady_clock::now() < end) {
    bool all = true;
    for (int i = 0; i < kConnections; ++i) {
      if (sent[static_cast<std::size_t>(i)] >= kBytesPerConnection) continue;
      all = false;
      const auto left = static_cast<std::size_t>(kBytesPerConnection - sent[static_cast<std::size_t>(i)]);
      const ssize_t n = ::send(peers[static_cast<std::size_t>(i)].Get(), chunk, std::min(sizeof(chunk), left), MSG_NOSIGNAL);
      if (n > 0) sent[static_cast<std::size_t>(i)] += n;
    }
    if (all) break;
  }
  ASSERT_TRUE(pal_test::WaitUntil([&] {
    for (const auto& r : received) {
      if (r < kBytesPerConnection) return false;
    }
    return true;
  }));
  stop = true;
  for (auto& t : workers) t.join();
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_EQ(received[static_cast<std::size_t>(i)].load(), sent[static_cast<std::size_t>(i)]) << "connection " << i;
  }
}

TEST_F(StressTest, ClosesRaceWorkersAndSendersWithoutLosingOrRepeatingACompletion) {
  constexpr int kConnections = 24;
  constexpr int kWorkers = 6;
  constexpr int kSenders = 3;
  constexpr int kSendRecords = 64;
  Connect(kConnections);
  std::vector<Tracked> receives(kConnections);
  std::vector<Tracked> sends(kSendRecords);
  auto closing = std::make_unique<std::atomic<bool>[]>(kConnections);
  std::vector<std::atomic<long>> received(kConnections);
  std::atomic<int> aborted{0};
  for (Tracked& t : sends) {
    t.send = true;
    std::memset(t.op.buffer, 's', 700);
  }
  for (int i = 0; i < kConnections; ++i) {
    receives[static_cast<std::size_t>(i)].connection = i;
    ASSERT_TRUE(PostReceive(receives[static_cast<std::size_t>(i)]));
  }

  std::atomic<bool> stop{false};
  std::atomic<long> peerRead{0};
  std::atomic<bool> peersWrite{true};
  std::thread pump([&] { Pump(stop, peerRead, peersWrite); });
  std::vector<std::thread> workers = StartWorkers(kWorkers, stop, [&](const Completion& c) {
    Tracked* t = Done(c);
    if (!c.ok) {
      EXPECT_EQ(c.error, pal::ERROR_OPERATION_ABORTED) << "connection " << t->connection;
      aborted.fetch_add(1);
    }
    if (t->send) {
      t->busy.store(false);
      return;
    }
    received[static_cast<std::size_t>(t->connection)] += c.bytes;
    if (c.ok && c.bytes > 0 && !closing[static_cast<std::size_t>(t->connection)]) PostReceive(*t);
  });
  std::vector<std::thread> senders;
  for (int k = 0; k < kSenders; ++k) {
    senders.emplace_back([&, k] {
      std::mt19937 random(static_cast<unsigned>(k));
      while (!stop) {
        Tracked& t = sends[random() % kSendRecords];
        bool idle = false;
        if (!t.busy.compare_exchange_strong(idle, true)) {
          std::this_thread::yield();
          continue;
        }
        t.connection = static_cast<int>(random() % kConnections);
        t.op.overlapped = {};
        t.op.wsabuf = {700, t.op.buffer};
        EXPECT_EQ(t.inFlight.exchange(1), 0);
        const int r = pal::WSASend(sockets[static_cast<std::size_t>(t.connection)], &t.op.wsabuf, 1, &t.op.bytes, 0,
                                   &t.op.overlapped, nullptr);
        if (r != 0 && pal::WSAGetLastError() != pal::WSA_IO_PENDING) {
          t.inFlight.store(0);  // refused: a closed socket, or one the peer gave up
          t.busy.store(false);
        }
      }
    });
  }
  // Traffic on every connection, then close them one by one under the running workers.
  ASSERT_TRUE(pal_test::WaitUntil([&] {
    for (const auto& r : received) {
      if (r == 0) return false;
    }
    return peerRead > 0;
  }));
  // The peers stop writing, so that receives come to wait in the system (the closes abort
  // those) while the senders and workers go on.
  peersWrite = false;
  for (int i = 0; i < kConnections; ++i) {
    closing[static_cast<std::size_t>(i)] = true;
    EXPECT_EQ(pal::closesocket(sockets[static_cast<std::size_t>(i)]), 0);
    std::this_thread::sleep_for(1ms);  // spread the closes over the traffic
  }
  sockets_.clear();  // all closed here
  // Every record comes back: nothing stays in flight once the sockets are gone.
  const bool drained = pal_test::WaitUntil([&] {
    for (const Tracked& t : receives) {
      if (t.inFlight != 0) return false;
    }
    for (const Tracked& t : sends) {
      if (t.inFlight != 0 || t.busy) return false;
    }
    return true;
  }, 20s);
  stop = true;
  for (auto& t : senders) t.join();
  for (auto& t : workers) t.join();
  pump.join();
  EXPECT_TRUE(drained) << "a posted operation never completed";
  EXPECT_GT(aborted.load(), 0);
  EXPECT_EQ(Next(200).overlapped, nullptr) << "a completion after everything was drained";
}

// Accepts that finish at once, taken by other threads: the call writes its count into the
// record (where the socket layer keeps it) before the completion can reach a worker, which then
// writes the same field. The poster does nothing else with the port meanwhile, so a late write
// by the call would not be ordered before the worker's (ThreadSanitizer reports it).
TEST_F(StressTest, AcceptsFinishingAtOnceWriteTheirCountBeforeAWorkerHasThem) {
  constexpr int kWorkers = 4;
  constexpr int kClients = 200;
  std::uint16_t number = 0;
  const pal::SOCKET listener = Listener(&number);
  struct AcceptRecord {
    pal::OVERLAPPED overlapped{};
    char buffer[64]{};
    pal::DWORD bytes = 0;  // the out-parameter lives in the record, as the socket layer's does
    pal::SOCKET socket = 0;
  };
  // The clients wait in the backlog first, so that every post finds a connection.
  std::vector<Fd> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(RawConnect(number));
    ASSERT_GE(clients.back().Get(), 0);
  }
  ASSERT_TRUE(pal_test::PollFor(static_cast<int>(listener), POLLIN));
  std::vector<AcceptRecord> records(kClients);
  std::atomic<int> handled{0};
  std::atomic<int> atOnce{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers = StartWorkers(kWorkers, stop, [&](const Completion& c) {
    auto* r = reinterpret_cast<AcceptRecord*>(c.overlapped);
    EXPECT_TRUE(c.ok);
    r->bytes = c.bytes;  // as the socket layer's completion step does
    pal::closesocket(r->socket);
    handled.fetch_add(1, std::memory_order_release);
  });
  for (int i = 0; i < kClients; ++i) {
    AcceptRecord& r = records[static_cast<std::size_t>(i)];
    r.socket = pal::socket(AF_INET, SOCK_STREAM, 0);
    const pal::BOOL done = pal::AcceptEx(listener, r.socket, r.buffer, 0, 32, 32, &r.bytes, &r.overlapped);
    ASSERT_TRUE(done || pal::WSAGetLastError() == pal::WSA_IO_PENDING);
    if (done) atOnce.fetch_add(1);
    // Wait for a worker without touching the port: only an atomic links the two threads.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (handled.load(std::memory_order_acquire) <= i && std::chrono::steady_clock::now() < end) {
      std::this_thread::yield();
    }
    ASSERT_GT(handled.load(), i);
  }
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_GT(atOnce.load(), 0);
  clients.clear();
}

}  // namespace
