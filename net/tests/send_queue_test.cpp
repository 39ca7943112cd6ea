// The send queue against plain POSIX peers on 127.0.0.1: a chat room that relays every message
// to every member under one lock held across its sends (no notification runs inside a send, so
// it cannot deadlock on its own lock), a peer that never reads (the server holds at most the
// bound, and a send inside a notification fails at once), and the order of each sender's
// pieces when several threads send on one stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tests/layer_fixture.h"

namespace {

using namespace rynet;
using Clock = std::chrono::steady_clock;

// Set while this thread is inside a send: a notification that finds it set ran inside one.
thread_local bool insideSend = false;

// Sends data in pieces the layer takes; false when one is refused.
bool SendPieces(rySocket* s, const char* data, int length, unsigned timeoutMs) {
  for (int at = 0; at < length; at += rySocket::kMaxSend) {
    insideSend = true;
    const bool ok = s->sckSend(data + at, std::min(length - at, rySocket::kMaxSend), nullptr, timeoutMs);
    insideSend = false;
    if (!ok) return false;
  }
  return true;
}

class Room;

class Member final : public ryTCP {
 public:
  Member(Room* room, pal::SOCKET handle) : ryTCP(0, handle), room_(room) {}
  void OnConnect(int error, const char* data, int length) override {
    visitor = length > 0 && data[0] == 'v';
    ryTCP::OnConnect(error, data, length);
  }
  void OnOpen(int) override;
  void OnData(const char* data, int length, const ryAddress*) override;
  void OnSent(int, const ryAddress*) override;
  void OnClose() override;

  // Messages are this long; the room relays whole ones.
  static constexpr std::size_t kMessage = 100;
  // Came only to join and leave (its first data was "v...").
  bool visitor = false;

 private:
  Room* room_;
  std::string partial_;  // a message begun in one OnData and ended in a later one
};

// The listener and its member list. Every message goes to every member, sent while the list's
// lock is held (as a chat room keeps its members steady while it relays); joining and leaving
// take the same lock.
class Room final : public ryTCP {
 public:
  Room() : ryTCP(0, 0) {}
  bool OnAccept(const char*, int, const ryAddress*) override { return true; }
  rySocket* NewConnection(pal::SOCKET handle) override { return new Member(this, handle); }

  void Notified() {
    if (insideSend) violations.fetch_add(1);
  }
  void Join(Member* m) {
    std::lock_guard<std::mutex> guard(lock);
    m->AddRef();
    members.push_back(m);
  }
  void Leave(Member* m) {
    bool found = false;
    {
      std::lock_guard<std::mutex> guard(lock);
      const auto at = std::find(members.begin(), members.end(), m);
      if (at != members.end()) {
        members.erase(at);
        found = true;
      }
    }
    if (found) m->Release();
  }
  // Message by message, each one to every member in turn (one send each).
  void Relay(const char* data, int length) {
    std::lock_guard<std::mutex> guard(lock);
    for (int at = 0; at < length; at += static_cast<int>(Member::kMessage)) {
      for (Member* m : members) {
        if (!SendPieces(m, data + at, static_cast<int>(Member::kMessage), 5000) && !m->visitor) {
          failedSends.fetch_add(1);
        }
      }
    }
  }
  std::size_t Size() {
    std::lock_guard<std::mutex> guard(lock);
    return std::count_if(members.begin(), members.end(), [](const Member* m) { return !m->visitor; });
  }

  std::mutex lock;
  std::vector<Member*> members;  // one reference on each
  std::atomic<int> violations{0};
  std::atomic<int> failedSends{0};
};

void Member::OnOpen(int) {
  room_->Notified();
  room_->Join(this);
}
void Member::OnData(const char* data, int length, const ryAddress*) {
  room_->Notified();
  partial_.append(data, static_cast<std::size_t>(length));
  const std::size_t whole = partial_.size() / kMessage * kMessage;
  if (whole == 0) return;
  room_->Relay(partial_.data(), static_cast<int>(whole));
  partial_.erase(0, whole);
}
void Member::OnSent(int, const ryAddress*) { room_->Notified(); }
void Member::OnClose() { room_->Leave(this); }

using SendQueue = LayerTest;

// Several clients, each sending its messages as fast as it can, while every one of them reads
// what the room relays and visitors keep joining and leaving (both take the room's lock):
// everything arrives everywhere, in each sender's order, and the room never stops (a send that
// ran other notifications while it waited would take the room's lock again on the same thread,
// or wait on a thread that holds it).
TEST_F(SendQueue, ChatRoomRelaysUnderOneLockWithoutFreezing) {
  constexpr int kClients = 6;
  constexpr int kMessages = kSanitized ? 100 : 300;
  constexpr std::size_t kSize = Member::kMessage;
  Held<Room> room(new Room);
  ASSERT_TRUE(room->sckListen());
  for (int i = 0; i < 7; ++i) room->sckListen();
  const std::uint16_t port = HostPort(room->localAddress);
  std::vector<Fd> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(ConnectTo(port));
    ASSERT_TRUE(clients.back());
    char hello[kSize];
    std::snprintf(hello, sizeof hello, "%-99s", "hello");
    ASSERT_TRUE(SendAll(clients.back().Get(), hello, kSize));  // the first data opens it
  }
  ASSERT_TRUE(WaitFor([&] { return room->Size() == kClients; }));
  // The hellos were each member's first data, seen only by its OnConnect: nothing to relay.
  std::vector<std::string> got(kClients);

  const auto start = Clock::now();
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!done.load()) {
      Fd visitor = ConnectTo(port);
      if (!visitor || !SendAll(visitor.Get(), "v", 1)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      for (int m = 0; m < kMessages; ++m) {
        char line[kSize + 32];  // room for any sender number: the compiler cannot know the range
        std::snprintf(line, sizeof line, "%d %06d %-*s", c, m, static_cast<int>(kSize - 10), "x");
        if (!SendAll(clients[c].Get(), line, kSize)) return;
      }
    });
    threads.emplace_back([&, c] {
      got[c] = Read(clients[c].Get(), kClients * kMessages * kSize, 60000);
    });
  }
  for (std::size_t i = 1; i < threads.size(); ++i) threads[i].join();
  done = true;
  threads[0].join();
  const auto took = Clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(30));
  for (int c = 0; c < kClients; ++c) {
    std::map<int, int> next;  // per sender, the next sequence number
    int messages = 0;
    for (std::size_t at = 0; at + kSize <= got[c].size(); at += kSize) {
      int sender = -1;
      int sequence = -1;
      ASSERT_EQ(std::sscanf(got[c].c_str() + at, "%d %d", &sender, &sequence), 2) << "client " << c << " at " << at << " of " << got[c].size() << ": [" << got[c].substr(at > 50 ? at - 50 : 0, 120) << "]";
      ASSERT_EQ(sequence, next[sender]) << "client " << c << ": sender " << sender << " out of order";
      ++next[sender];
      ++messages;
    }
    EXPECT_EQ(messages, kClients * kMessages) << "client " << c << " got " << got[c].size() << " bytes";
  }
  EXPECT_EQ(room->violations.load(), 0) << "notifications ran inside a send";
  EXPECT_EQ(room->failedSends.load(), 0);
  clients.clear();
  room->sckClose();
  EXPECT_TRUE(WaitFor([&] { return room->Size() == 0; })) << "every member left";
}

// A child that echoes everything to a peer that never reads: once the system's buffers are full
// the child's queue fills to its bound and no further; the next send inside OnData fails at
// once (it must not hold up the loop), and the child closes, which the peer sees.
class Echoing final : public ryTCP {
 public:
  Echoing(pal::SOCKET handle, std::int32_t limit) : ryTCP(0, handle) { sendQueueLimit = limit; }
  void OnData(const char* data, int length, const ryAddress*) override {
    const auto start = Clock::now();
    const bool ok = SendPieces(this, data, length, 10000);
    const std::int32_t queued = queuedBytes.load();
    std::int32_t seen = maxQueued.load();
    while (queued > seen && !maxQueued.compare_exchange_weak(seen, queued)) {
    }
    if (!ok) {
      failedAfterUs.store(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
      sckClose();
    }
  }
  std::atomic<std::int32_t> maxQueued{0};
  std::atomic<long long> failedAfterUs{-1};
};

class EchoListener final : public ryTCP {
 public:
  explicit EchoListener(std::int32_t limit) : ryTCP(0, 0), limit_(limit) {}
  bool OnAccept(const char*, int, const ryAddress*) override { return true; }
  rySocket* NewConnection(pal::SOCKET handle) override {
    auto* child = new Echoing(handle, limit_);
    child->AddRef();
    std::lock_guard<std::mutex> guard(lock);
    made.push_back(child);
    return child;
  }
  ~EchoListener() override {
    for (Echoing* c : made) c->Release();
  }
  std::mutex lock;
  std::vector<Echoing*> made;  // one reference on each

 private:
  std::int32_t limit_;
};

TEST_F(SendQueue, PeerThatNeverReadsMakesTheServerHoldAtMostTheBound) {
  constexpr std::int32_t kLimit = 64 * 1024;
  Held<EchoListener> listener(new EchoListener(kLimit));
  ASSERT_TRUE(listener->sckListen());
  Fd peer = ConnectTo(HostPort(listener->localAddress));
  ASSERT_TRUE(peer);
  // Floods without reading until the server gives up on it (or a bound passes).
  const std::string chunk(64 * 1024, 'f');
  const auto start = Clock::now();
  bool ended = false;
  while (!ended && Clock::now() - start < std::chrono::seconds(30)) {
    pollfd p{peer.Get(), POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if ((p.revents & (POLLERR | POLLHUP)) != 0) break;
    ended = ::send(peer.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN && errno != EWOULDBLOCK;
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> guard(listener->lock);
    return listener->made.size() == 1 && listener->made[0]->closed.load();
  }, 30000)) << "the server never gave up on the peer";
  Echoing* child = listener->made[0];
  EXPECT_LE(child->maxQueued.load(), kLimit) << "the server held more than the bound";
  EXPECT_GT(child->maxQueued.load(), kLimit / 2) << "the queue was used";
  EXPECT_GE(child->failedAfterUs.load(), 0);
  EXPECT_LT(child->failedAfterUs.load(), kSanitized ? 50000 : 20000)
      << "a send inside a notification failed at once, not after its time-out";
  EXPECT_TRUE(SeesEnd(peer.Get(), 10000));
}

// Several threads sending on one stream: each one's pieces arrive in its own order, whole.
TEST_F(SendQueue, EachSendersPiecesKeepTheirOrder) {
  std::uint16_t port = 0;
  Fd server = ListenOn(&port);
  Held<Probe> client(new Probe(0));
  ASSERT_TRUE(client->sckConnect(Target(port).c_str(), nullptr, 0));
  ASSERT_TRUE(client->WaitConnected(5000));
  Fd peer(::accept(server.Get(), nullptr, nullptr));
  ASSERT_TRUE(peer);
  ASSERT_EQ(Read(peer.Get(), 1, 5000), std::string(1, '\0'));
  constexpr int kThreads = 4;
  constexpr int kPieces = 500;
  constexpr std::size_t kSize = 700;
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPieces; ++i) {
        char piece[kSize + 32];  // room for any sender number
        std::snprintf(piece, sizeof piece, "%d %06d %-*s", t, i, static_cast<int>(kSize - 10), "s");
        if (!client->sckSend(piece, kSize, nullptr, 10000)) refused.fetch_add(1);
      }
    });
  }
  const std::string got = Read(peer.Get(), kThreads * kPieces * kSize, 30000);
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_EQ(got.size(), kThreads * kPieces * kSize);
  int next[kThreads] = {};
  for (std::size_t at = 0; at < got.size(); at += kSize) {
    int sender = -1;
    int sequence = -1;
    ASSERT_EQ(std::sscanf(got.c_str() + at, "%d %d", &sender, &sequence), 2) << "a piece cut at " << at;
    ASSERT_TRUE(sender >= 0 && sender < kThreads);
    ASSERT_EQ(sequence, next[sender]++) << "sender " << sender;
  }
}


// OnSent sends the next piece while the queue is at its bound: the piece being told of has gone
// out and no longer counts, so the send is taken (it used to fail with WSAEWOULDBLOCK while the
// told piece still counted).
class Chaining final : public ryTCP {
 public:
  explicit Chaining(int total) : ryTCP(0, 0), total_(total) { sendQueueLimit = 4 * kMaxSend; }
  // Fills the queue to its bound from this thread; OnSent sends the rest.
  void Start() {
    for (int i = 0; i < 4; ++i) SendNext();
  }
  void OnSent(int, const ryAddress*) override { SendNext(); }
  std::atomic<int> refused{0};

 private:
  // Numbered and sent under one lock, so that the pieces go out in their numbers' order while
  // Start and OnSent send at the same time (Start's four fit the queue: no send waits).
  void SendNext() {
    std::lock_guard<std::mutex> guard(lock_);
    const int n = next_++;
    if (n >= total_) return;
    std::string piece(kMaxSend, static_cast<char>('a' + n % 26));
    if (!sckSend(piece.data(), kMaxSend, nullptr, 10000)) refused.fetch_add(1);
  }
  const int total_;
  std::mutex lock_;
  int next_ = 0;
};

TEST_F(SendQueue, OnSentSendsTheNextPieceWhenTheQueueIsAtItsBound) {
  constexpr int kPieces = 23;
  std::uint16_t port = 0;
  Fd server = ListenOn(&port);
  for (int run = 0; run < 3; ++run) {
    Held<Chaining> client(new Chaining(kPieces));
    ASSERT_TRUE(client->sckConnect(Target(port).c_str(), nullptr, 0));
    ASSERT_TRUE(client->WaitConnected(5000));
    Fd peer(::accept(server.Get(), nullptr, nullptr));
    ASSERT_TRUE(peer);
    ASSERT_EQ(Read(peer.Get(), 1, 5000), std::string(1, '\0'));
    client->Start();
    const std::string got = Read(peer.Get(), kPieces * rySocket::kMaxSend, 10000);
    EXPECT_EQ(client->refused.load(), 0) << "run " << run;
    ASSERT_EQ(got.size(), std::size_t{kPieces} * rySocket::kMaxSend) << "run " << run;
    for (int i = 0; i < kPieces; ++i) {
      ASSERT_EQ(got[static_cast<std::size_t>(i) * rySocket::kMaxSend], 'a' + i % 26) << "piece " << i;
    }
    client->sckClose();
  }
}

}  // namespace
