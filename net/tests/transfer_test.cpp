// Sending and receiving against plain POSIX peers on 127.0.0.1: the size limits, the one send
// in flight of a stream and the 2001 of a datagram socket, pieces of a burst, the peer closing
// or resetting, closing from inside a notification, and sending from inside OnSent.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "net/tests/layer_fixture.h"

namespace {

using namespace rynet;

class Transfer : public LayerTest {
 protected:
  void TearDown() override {
    client_.reset();
    peer_.Reset();
    server_.Reset();
    LayerTest::TearDown();
  }

  // A connected stream: client_ (ours) and peer_ (plain), the connect's zero byte read off.
  void Connect() {
    std::uint16_t port = 0;
    server_ = ListenOn(&port);
    client_.reset(new Probe(0));
    ASSERT_TRUE(client_->sckConnect(Target(port).c_str(), nullptr, 0));
    ASSERT_TRUE(client_->WaitConnected(5000));
    peer_ = Fd(::accept(server_.Get(), nullptr, nullptr));
    ASSERT_TRUE(peer_);
    ASSERT_EQ(Read(peer_.Get(), 1, 5000), std::string(1, '\0'));
  }

  Fd server_;
  Fd peer_;
  Held<Probe> client_;
};

TEST_F(Transfer, SizeLimitsOfSendAndSendPair) {
  Connect();
  const std::string big(1401, 'b');
  struct Case {
    const char* name;
    int head;
    int body;
    bool pair;
    bool accepted;
  };
  const Case cases[] = {
      {"1400", 1400, 0, false, true},     {"1401", 1401, 0, false, false},
      {"0", 0, 0, false, true},           {"-1", -1, 0, false, false},
      {"1000+400", 1000, 400, true, true}, {"1000+401", 1000, 401, true, false},
      {"-5+10", -5, 10, true, false},
  };
  std::size_t expected = 0;
  for (const Case& c : cases) {
    const bool ok = c.pair ? client_->sckSendPair(big.data(), c.head, big.data(), c.body, nullptr,
                                                  pal::INFINITE)
                           : client_->sckSend(big.data(), c.head, nullptr, pal::INFINITE);
    EXPECT_EQ(ok, c.accepted) << c.name;
    if (ok) expected += static_cast<std::size_t>(c.head + c.body);
  }
  EXPECT_EQ(Read(peer_.Get(), expected, 5000).size(), expected);
  EXPECT_TRUE(WaitFor([&] { return client_->sends.Count() == 0; }));
  EXPECT_EQ(client_->queuedBytes.load(), 0);
  EXPECT_TRUE(client_->Until([&] { return client_->sent == static_cast<long long>(expected); }));
}

TEST_F(Transfer, RecordsAreWipedWhenTheyGoBack) {
  Connect();
  const std::string secret = "pass/Sup3rSecretPw\n";
  ASSERT_TRUE(client_->sckSend(secret.data(), static_cast<int>(secret.size()), nullptr, pal::INFINITE));
  ASSERT_TRUE(SendAll(peer_.Get(), "reply/with/Sup3rSecretPw", 24));
  EXPECT_EQ(Read(peer_.Get(), secret.size(), 5000), secret);
  ASSERT_TRUE(client_->Until([&] { return client_->received.size() == 24; }));
  ASSERT_TRUE(WaitFor([&] {
    return client_->sends.Count() == 0 && Outstanding().io == 0 && Outstanding().recv == 0;
  }));
  // Look at every free record of both pools (the socket's next receive waits for data without
  // one: an idle stream holds no receive buffer).
  int holding = 0;
  const auto look = [&holding](auto& pool) {
    using R = std::remove_pointer_t<decltype(pool.Pop())>;
    std::vector<R*> taken;
    for (std::uint32_t n = pool.FreeCount(); n > 0; --n) {
      R* record = pool.Pop();
      taken.push_back(record);
      const std::string bytes(record->buffer, sizeof record->buffer);
      holding += bytes.find("Sup3rSecretPw") != std::string::npos;
    }
    for (R* record : taken) pool.Push(record);
  };
  look(rySocketController::Instance()->ioPool);
  look(rySocketController::Instance()->recvPool);
  EXPECT_EQ(holding, 0) << "records that went back still hold what they carried";
}

// What a delivery's notifications send, piece after piece, goes out in order, each piece told
// to OnSent with its own length, and every record and pack comes back wiped: pieces as an echo
// makes them (1400 + 1 per delivered piece), pieces that fill a pack's count before its bytes,
// and pieces that do not fit in the pack behind them.
TEST_F(Transfer, PiecesSentDuringADeliveryKeepTheirOrderAndLengths) {
  struct Case {
    const char* name;
    int piece;  // the largest piece each delivered piece is sent back in
  };
  for (const Case c : {Case{"as an echo", rySocket::kMaxSend}, Case{"one byte each", 1},
                       Case{"999 bytes each", 999}}) {
    Connect();
    client_->keepSentPieces = true;
    std::vector<int> made;  // only the worker delivering this socket's data appends
    client_->onData = [&](Probe* self, const char* data, int length) {
      for (int at = 0; at < length;) {
        const int n = std::min(length - at, c.piece);
        ASSERT_TRUE(self->sckSend(data + at, n, nullptr, 0)) << c.name;
        made.push_back(n);
        at += n;
      }
    };
    std::string burst(60000, 0);
    for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>(i * 13 + i / 251);
    ASSERT_TRUE(SendAll(peer_.Get(), burst.data(), burst.size()));
    EXPECT_TRUE(Read(peer_.Get(), burst.size(), 10000) == burst) << c.name << ": not in order";
    EXPECT_TRUE(client_->Until([&] { return client_->sent == static_cast<long long>(burst.size()); }))
        << c.name;
    EXPECT_TRUE(WaitFor([&] {
      return client_->sends.Count() == 0 && Outstanding().io == 0 && Outstanding().pack == 0;
    })) << c.name << ": records or packs still out";
    EXPECT_EQ(client_->queuedBytes.load(), 0) << c.name;
    {
      std::lock_guard<std::mutex> guard(client_->mutex);
      EXPECT_EQ(client_->sentPieces, made) << c.name;
    }
    const auto& pool = rySocketController::Instance()->packPool;
    std::vector<rySendPack*> taken;
    int holding = 0;
    for (std::uint32_t n = pool.FreeCount(); n > 0; --n) {
      rySendPack* pack = rySocketController::Instance()->packPool.Pop();
      taken.push_back(pack);
      holding += std::string(pack->bytes, sizeof pack->bytes).find_first_not_of('\0') != std::string::npos;
    }
    for (rySendPack* pack : taken) rySocketController::Instance()->packPool.Push(pack);
    EXPECT_EQ(holding, 0) << c.name << ": packs that went back still hold what they carried";
    client_.reset();
    peer_.Reset();
    server_.Reset();
  }
}

// A stream send never waits for the one before it; only a full queue (a peer that reads
// nothing, once the system's buffers are full too) makes a send on an application thread wait,
// up to its time-out, and the pieces still go out in the order they were sent.
TEST_F(Transfer, StreamSendWaitsOnlyForRoomInTheQueue) {
  Connect();
  client_->sendQueueLimit = 64 * 1024;
  const std::string piece(1400, 'p');
  std::size_t accepted = 0;
  int sent = 0;
  // Until the system's buffers are full too: then the queue stops draining.
  for (int round = 0, before = -1; round < 100 && sent != before; ++round) {
    before = sent;
    while (sent < 200000 && client_->sckSend(piece.data(), 1400, nullptr, 0)) {
      ++sent;
      accepted += piece.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_LT(sent, 200000) << "the queue never filled";
  EXPECT_LE(client_->queuedBytes.load(), client_->sendQueueLimit.load());
  EXPECT_GT(client_->queuedBytes.load(), client_->sendQueueLimit.load() - 1400);
  const auto start = std::chrono::steady_clock::now();
  const std::string a(1400, 'a');
  const std::string b(1400, 'b');
  EXPECT_FALSE(client_->sckSend(a.data(), 1400, nullptr, 150)) << "a full queue: false after the time-out";
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(140));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  std::atomic<bool> done{false};
  std::thread waiting([&] {
    EXPECT_TRUE(client_->sckSend(b.data(), 1400, nullptr, pal::INFINITE));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load()) << "INFINITE waits for room";
  // The peer reads: the queue drains, the waiting send goes last.
  const std::string got = Read(peer_.Get(), accepted + b.size(), 20000);
  waiting.join();
  ASSERT_EQ(got.size(), accepted + b.size());
  EXPECT_EQ(got.find_first_not_of('p'), accepted) << "every piece in order, the waiting one last";
  EXPECT_EQ(got.back(), 'b');
  EXPECT_TRUE(WaitFor([&] { return client_->sends.Count() == 0 && client_->queuedBytes.load() == 0; }));
}

TEST_F(Transfer, DatagramSendsWaitOnlyPast2000InFlight) {
  std::uint16_t port = 0;
  Fd plain = UdpOn(&port);
  Held<rySocket> s(new rySocket(rySocket::kDatagram, 0, 0, 0));
  const ryAddress to = Loopback(port);
  EXPECT_FALSE(s->sckSend("x", 1, nullptr, pal::INFINITE)) << "no destination";
  for (int i = 0; i < 2000; ++i) s->sends.Increment();
  EXPECT_TRUE(s->sckSend("1", 1, &to, pal::INFINITE)) << "2000 in flight: at once";
  ASSERT_TRUE(WaitFor([&] { return s->sends.Count() == 2000; }));
  s->sends.Increment();  // 2001
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s->sckSendPair("x", 1, "y", 1, nullptr, pal::INFINITE)) << "no destination";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500))
      << "the pair's check comes before any wait";
  std::atomic<bool> done{false};
  std::thread waiting([&] {
    EXPECT_TRUE(s->sckSend("2", 1, &to, pal::INFINITE));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load()) << "2001 in flight: waits";
  s->sends.Decrement();
  waiting.join();
  for (int i = 0; i < 2000; ++i) s->sends.Decrement();
  EXPECT_EQ(Read(plain.Get(), 1, 5000), "1");
  EXPECT_EQ(Read(plain.Get(), 1, 5000), "2");
}

TEST_F(Transfer, DatagramDataComesWithItsSender) {
  std::uint16_t port = 0;
  Fd plain = UdpOn(&port);
  Held<rySocket> udp;
  struct Udp : rySocket {
    Udp() : rySocket(kDatagram, 0, 0, 0) {}
    void OnData(const char* data, int length, const ryAddress* from) override {
      std::lock_guard<std::mutex> guard(mutex);
      got.append(data, static_cast<std::size_t>(length));
      sender = *from;
    }
    std::mutex mutex;
    std::string got;
    ryAddress sender;
  };
  auto* u = new Udp;
  udp.reset(u);
  Published();
  sockaddr_in to = LoopbackIn(HostPort(u->localAddress));
  ASSERT_EQ(::sendto(plain.Get(), "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0)
      << "an empty datagram does not end receiving";
  const std::string oversized(2000, 'o');
  ASSERT_EQ(::sendto(plain.Get(), oversized.data(), oversized.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to),
            2000)
      << "nor does one longer than a receive takes";
  ASSERT_EQ(::sendto(plain.Get(), "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> guard(u->mutex);
    return u->got == "hello";
  }));
  {
    std::lock_guard<std::mutex> guard(u->mutex);
    EXPECT_EQ(HostPort(u->sender), port);
    EXPECT_EQ(u->sender.address, htonl(INADDR_LOOPBACK));
  }
  EXPECT_TRUE(WaitFor([&] { return u->receives.Count() == 1; })) << "the next receive is in flight";
  // Now one that comes while the receive waits for it.
  ASSERT_EQ(::sendto(plain.Get(), oversized.data(), oversized.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to),
            2000);
  ASSERT_EQ(::sendto(plain.Get(), "again", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> guard(u->mutex);
    return u->got == "helloagain";
  }));
}

// However much one receive takes (up to the socket's receiveSize), OnData gets it in pieces of
// at most 1401 bytes, in order.
TEST_F(Transfer, BurstArrivesInOrderInPiecesOfAtMost1401) {
  struct Case {
    std::size_t burst;
    int receiveSize;
    int largestPiece;
  };
  for (const Case c : {Case{3000, rySocket::kMaxReceiveSize, rySocket::kMaxReceive},
                       Case{200000, rySocket::kMaxReceiveSize, rySocket::kMaxReceive},
                       Case{5000, 100, 100}}) {
    Connect();
    // The receive in flight was posted with the old size; the one after this byte has the new.
    client_->receiveSize = c.receiveSize;
    ASSERT_TRUE(SendAll(peer_.Get(), "x", 1));
    ASSERT_TRUE(client_->Until([&] { return client_->received == "x"; }));
    ASSERT_TRUE(WaitFor([&] { return client_->receives.Count() == 1; }));
    {
      std::lock_guard<std::mutex> guard(client_->mutex);
      client_->received.clear();
      client_->pieces.clear();
    }
    std::string burst(c.burst, 0);
    for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>(i * 7 + i / 251);
    ASSERT_TRUE(SendAll(peer_.Get(), burst.data(), burst.size()));
    ASSERT_TRUE(client_->Until([&] { return client_->received.size() >= burst.size(); }));
    {
      std::lock_guard<std::mutex> guard(client_->mutex);
      EXPECT_TRUE(client_->received == burst) << c.burst << " bytes came out of order";
      for (int piece : client_->pieces) ASSERT_LE(piece, c.largestPiece) << c.burst;
      EXPECT_GE(client_->pieces.size(), c.burst / static_cast<std::size_t>(c.largestPiece));
      for (const ryAddress& from : client_->froms) EXPECT_EQ(from, client_->remoteAddress);
    }
    client_.reset();
    peer_.Reset();
    server_.Reset();
  }
}

// A peer that shuts down its sending side still gets everything the socket sends after that
// (here, an echo that is still being sent), and then the socket closes; one that overrides
// OnPeerShutdown keeps the socket open and can answer later.
TEST_F(Transfer, PeerHalfCloseStillGetsTheReply) {
  Connect();
  client_->onData = [](Probe* self, const char* data, int length) {
    for (int at = 0; at < length; at += rySocket::kMaxSend) {
      EXPECT_TRUE(self->sckSend(data + at, std::min(length - at, rySocket::kMaxSend), nullptr, pal::INFINITE));
    }
  };
  std::string request(50000, 0);
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>(i % 253);
  ASSERT_TRUE(SendAll(peer_.Get(), request.data(), request.size()));
  ASSERT_EQ(::shutdown(peer_.Get(), SHUT_WR), 0);
  bool ended = false;
  const std::string reply = Read(peer_.Get(), request.size() + 1, 10000, &ended);
  EXPECT_TRUE(reply == request) << reply.size() << " of " << request.size() << " bytes came back";
  EXPECT_TRUE(ended) << "the socket closes once the reply is out";
  EXPECT_TRUE(client_->Until([&] { return client_->closes == 1; }));

  struct Later : Probe {
    void OnPeerShutdown() override { shut = true; }
    std::atomic<bool> shut{false};
  };
  std::uint16_t port = 0;
  Fd server = ListenOn(&port);
  Held<Later> later(new Later);
  ASSERT_TRUE(later->sckConnect(Target(port).c_str(), "q", 1));
  ASSERT_TRUE(later->WaitConnected(5000));
  Fd peer(::accept(server.Get(), nullptr, nullptr));
  ASSERT_EQ(Read(peer.Get(), 1, 5000), "q");
  ASSERT_EQ(::shutdown(peer.Get(), SHUT_WR), 0);
  ASSERT_TRUE(WaitFor([&] { return later->shut.load(); }));
  EXPECT_TRUE(later->open.load()) << "open for sending after the peer's half-close";
  EXPECT_EQ(later->receives.Count(), 0) << "and receiving no more";
  ASSERT_TRUE(later->sckSend("late", 4, nullptr, pal::INFINITE));
  EXPECT_EQ(Read(peer.Get(), 4, 5000), "late");
  later->CloseWhenSent();
  EXPECT_TRUE(SeesEnd(peer.Get(), 5000));
}

TEST_F(Transfer, PeerThatClosesClosesTheSocket) {
  Connect();
  peer_.Reset();
  EXPECT_TRUE(client_->Until([&] { return client_->closes == 1; }));
  EXPECT_TRUE(client_->closed.load());
  EXPECT_TRUE(WaitFor([&] { return client_->receives.Count() == 0; }));
}

TEST_F(Transfer, PeerThatResetsMidStreamClosesTheSocket) {
  Connect();
  ASSERT_TRUE(SendAll(peer_.Get(), "some", 4));
  ASSERT_TRUE(client_->Until([&] { return client_->received == "some"; }));
  const linger hard{1, 0};
  ::setsockopt(peer_.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  peer_.Reset();  // RST
  EXPECT_TRUE(client_->Until([&] { return client_->closes == 1; }));
  EXPECT_TRUE(WaitFor([&] { return client_->receives.Count() == 0 && client_->sends.Count() == 0; }));
  EXPECT_FALSE(client_->sckSend("x", 1, nullptr, 0));
}

TEST_F(Transfer, CloseFromInsideOnData) {
  Connect();
  std::atomic<long long> closeUs{-1};
  client_->onData = [&](Probe* self, const char*, int) {
    const auto start = std::chrono::steady_clock::now();
    self->sckClose();
    closeUs = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - start).count();
  };
  ASSERT_TRUE(SendAll(peer_.Get(), "x", 1));
  EXPECT_TRUE(client_->Until([&] { return client_->closes == 1; }));
  // The receive being delivered is still counted in flight; a worker does not wait for it.
  EXPECT_TRUE(WaitFor([&] { return closeUs.load() >= 0; }));
  EXPECT_LT(closeUs.load(), kSanitized ? 90000 : 50000);
  EXPECT_TRUE(SeesEnd(peer_.Get(), 5000));
  EXPECT_TRUE(WaitFor([&] { return client_->receives.Count() == 0; }));
}

TEST_F(Transfer, FailedSendSettlesItsCounts) {
  Connect();
  // The peer reads nothing, so once the system's buffers are full a send stays parked and the
  // queue fills behind it up to its bound; a stream send then times out waiting for room.
  const std::string piece(1400, 'p');
  int posted = 0;
  while (posted < 200000 && client_->sckSend(piece.data(), 1400, nullptr, 200)) ++posted;
  ASSERT_LT(posted, 200000);
  const std::int32_t queued = client_->queuedBytes.load();
  EXPECT_LE(queued, rySocket::kSendQueueLimit) << "the socket holds at most its bound";
  EXPECT_EQ(client_->sends.Count(), queued / 1400) << "after " << posted << " sends";
  // An abortive close drops what is queued and fails the parked send; its completion settles
  // the counts, and the close does not wait its whole 100 ms for it.
  const auto start = std::chrono::steady_clock::now();
  client_->sckAbort();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kSanitized ? 90 : 50));
  EXPECT_TRUE(WaitFor([&] { return client_->sends.Count() == 0; }));
  EXPECT_EQ(client_->queuedBytes.load(), 0);
  EXPECT_TRUE(WaitFor([] { return Outstanding().io == 0 && Outstanding().pack == 0; }))
      << "every record is back";
}

// A stream send made from inside OnSent goes out: the send being told of has completed, so the
// next piece does not wait for it.
class Chained : public Probe {
 public:
  void OnSent(int bytes, const ryAddress* to) override {
    Probe::OnSent(bytes, to);
    if (chained.exchange(true)) return;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = sckSend("2", 1, nullptr, 3000);
    waitedMs.store(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count()));
    secondSent.store(ok ? 1 : 0);
  }
  std::atomic<bool> chained{false};
  std::atomic<int> secondSent{-1};
  std::atomic<int> waitedMs{-1};
};

TEST_F(Transfer, StreamSendFromOnSentGoesOut) {
  std::uint16_t port = 0;
  Fd server = ListenOn(&port);
  ASSERT_TRUE(server);
  Held<Chained> s(new Chained);
  ASSERT_TRUE(s->sckConnect(Target(port).c_str(), nullptr, 0));
  ASSERT_TRUE(s->WaitConnected(5000));
  Fd peer(::accept(server.Get(), nullptr, nullptr));
  ASSERT_TRUE(peer);
  ASSERT_EQ(Read(peer.Get(), 1, 5000), std::string(1, '\0'));
  ASSERT_TRUE(s->sckSend("1", 1, nullptr, 3000));
  ASSERT_TRUE(WaitFor([&] { return s->secondSent.load() != -1; }, 10000));
  EXPECT_EQ(s->secondSent.load(), 1) << "the send inside OnSent gave up after " << s->waitedMs.load()
                                     << " ms";
  EXPECT_EQ(Read(peer.Get(), 2, 5000), "12");
}

// A class may post its receives itself: one whose sckReceive keeps the next receive back (to
// post it later, from its own thread) still has what its OnData sent go out at once, since a
// delivery's sends otherwise wait for the post of the next receive.
class HoldsItsReceives : public Probe {
 public:
  bool sckReceive() override {
    if (holding.load()) {
      held.fetch_add(1);
      return false;
    }
    return Probe::sckReceive();
  }
  std::atomic<bool> holding{false};
  std::atomic<int> held{0};
};

TEST_F(Transfer, ReplyGoesOutWhenTheClassHoldsItsNextReceive) {
  std::uint16_t port = 0;
  Fd server = ListenOn(&port);
  ASSERT_TRUE(server);
  Held<HoldsItsReceives> s(new HoldsItsReceives);
  s->onData = [](Probe* self, const char* data, int length) {
    EXPECT_TRUE(self->sckSend(data, length, nullptr, 0));
  };
  ASSERT_TRUE(s->sckConnect(Target(port).c_str(), nullptr, 0));
  ASSERT_TRUE(s->WaitConnected(5000));
  Fd peer(::accept(server.Get(), nullptr, nullptr));
  ASSERT_TRUE(peer);
  ASSERT_EQ(Read(peer.Get(), 1, 5000), std::string(1, '\0'));
  s->holding.store(true);
  ASSERT_TRUE(SendAll(peer.Get(), "ping", 4));
  EXPECT_EQ(Read(peer.Get(), 4, 5000), "ping") << "the reply stayed queued";
  EXPECT_TRUE(WaitFor([&] { return s->held.load() == 1; }));
  // Posted by the class itself later, the receive takes what came meanwhile.
  s->holding.store(false);
  ASSERT_TRUE(SendAll(peer.Get(), "pong", 4));
  ASSERT_TRUE(s->sckReceive());
  EXPECT_EQ(Read(peer.Get(), 4, 5000), "pong");
  EXPECT_TRUE(WaitFor([&] { return s->sends.Count() == 0 && s->queuedBytes.load() == 0; }));
}

// A stream that holds its receive while its queue lacks room for the answer to a whole one:
// with a queue too small for two answers every delivery holds the next receive, and its echo
// must still go out at once (the send's completion then posts the held receive), so that the
// whole stream comes back in order.
TEST_F(Transfer, EchoThatHoldsEveryReceiveForRoomStillFlowsInOrder) {
  Connect();
  client_->receiveSize = 1400;
  client_->sendQueueLimit = 2000;
  client_->holdReceivesWhileFull = true;
  client_->onData = [](Probe* self, const char* data, int length) {
    EXPECT_TRUE(self->sckSend(data, length, nullptr, 0));
  };
  std::string burst(200000, 0);
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>(i * 7 + i / 253);
  std::thread writer([&] { EXPECT_TRUE(SendAll(peer_.Get(), burst.data(), burst.size())); });
  const std::string back = Read(peer_.Get(), burst.size(), 20000);
  writer.join();
  EXPECT_EQ(back.size(), burst.size()) << "the echo stalled";
  EXPECT_TRUE(back == burst) << "not in order";
  EXPECT_TRUE(WaitFor([&] { return client_->sends.Count() == 0 && client_->queuedBytes.load() == 0; }));
}

}  // namespace
