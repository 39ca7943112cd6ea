// Data never crosses connections: application threads close their sockets right after their echo
// (with a last send still on its way) while the layer reposts receives, and other threads make
// new sockets that get the closed ones' descriptor numbers at once. Every connection's stream is
// a pattern of its own, checked byte by byte on both sides: a post that landed on the socket that
// took a descriptor number over would show as bytes of another connection, or missing ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/tests/layer_fixture.h"

namespace {

using namespace rynet;

// Byte `at` of connection `id`'s stream: the id in the first four bytes, then a pattern of its own.
char StreamByte(std::uint32_t id, std::size_t at) {
  if (at < 4) return static_cast<char>(id >> (8 * at));
  return static_cast<char>(id * 131u + static_cast<std::uint32_t>(at) * 7u + static_cast<std::uint32_t>(at >> 8));
}

std::string Stream(std::uint32_t id, std::size_t from, std::size_t n) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = StreamByte(id, from + i);
  return s;
}

std::atomic<int> crossings{0};

// An accepted connection: checks that everything it gets is one connection's stream and echoes it.
class Checker final : public ryTCP {
 public:
  explicit Checker(pal::SOCKET handle) : ryTCP(0, handle) {}
  void OnConnect(int error, const char* data, int length) override {
    first_ = data;
    firstLength_ = length;
    ryTCP::OnConnect(error, data, length);
    firstLength_ = 0;
  }
  void OnOpen(int) override {
    if (firstLength_ > 0) Take(first_, firstLength_);
  }
  void OnData(const char* data, int length, const ryAddress*) override { Take(data, length); }

 private:
  void Take(const char* data, int length) {
    for (int i = 0; i < length; ++i, ++seen_) {
      if (seen_ < 4) {
        id_ |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << (8 * seen_);
      } else if (data[i] != StreamByte(id_, seen_)) {
        crossings.fetch_add(1);
        sckClose();
        return;
      }
    }
    for (int at = 0; at < length; at += kMaxSend) {
      if (!sckSend(data + at, std::min(length - at, kMaxSend), nullptr, 5000)) return;
    }
  }
  const char* first_ = nullptr;
  int firstLength_ = 0;
  std::uint32_t id_ = 0;
  std::size_t seen_ = 0;
};

class Server final : public ryTCP {
 public:
  Server() : ryTCP(0, 0) {}
  bool OnAccept(const char*, int, const ryAddress*) override { return true; }
  rySocket* NewConnection(pal::SOCKET handle) override { return new Checker(handle); }
};

// A client that checks its echo against its own stream as it comes.
class Client final : public ryTCP {
 public:
  explicit Client(std::uint32_t id) : ryTCP(0, 0), id_(id) {}
  void OnData(const char* data, int length, const ryAddress*) override {
    for (int i = 0; i < length; ++i) {
      if (data[i] != StreamByte(id_, Got() + static_cast<std::size_t>(i))) {
        crossings.fetch_add(1);
        break;
      }
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      got_ += static_cast<std::size_t>(length);
    }
    // Wakes the application thread at once, so that its close comes while this worker goes on
    // to post the next receive.
    changed_.notify_all();
  }
  // Waits (bounded) until `n` bytes have come.
  bool WaitGot(std::size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return got_ >= n; });
  }

 private:
  std::size_t Got() {
    std::lock_guard<std::mutex> guard(lock_);
    return got_;
  }
  const std::uint32_t id_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t got_ = 0;
};

using Crossing = LayerTest;

TEST_F(Crossing, ClosesRightAfterTheEchoNeverMixConnections) {
  constexpr int kThreads = 8;
  const int cycles = kSanitized ? 60 : 300;
  constexpr std::size_t kBody = 3000;
  crossings = 0;
  Held<Server> server(new Server);
  ASSERT_TRUE(server->sckListen());
  for (int i = 0; i < 31; ++i) server->sckListen();
  const std::string target = Target(HostPort(server->localAddress));
  std::atomic<int> unfinished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int c = 0; c < cycles; ++c) {
        const auto id = static_cast<std::uint32_t>(t * 100000 + c + 1);
        Held<Client> client(new Client(id));
        const std::string head = Stream(id, 0, 4);
        if (!client->sckConnect(target.c_str(), head.data(), 4) || !client->WaitConnected(5000)) {
          unfinished.fetch_add(1);
          continue;
        }
        const std::string body = Stream(id, 4, kBody);
        bool sent = true;
        for (std::size_t at = 0; at < body.size() && sent; at += rySocket::kMaxSend) {
          const auto n = static_cast<int>(std::min<std::size_t>(rySocket::kMaxSend, body.size() - at));
          sent = client->sckSend(body.data() + at, n, nullptr, 5000);
        }
        if (!sent || !client->WaitGot(4 + kBody, 5000)) unfinished.fetch_add(1);
        // Right after the echo, another thread closes the socket while this one goes on
        // sending and the layer reposts its receive.
        std::thread closer([&] {
          client->WaitGot(4 + kBody + 1400, 1000);
          client->sckClose();
        });
        const std::string more = Stream(id, 4 + kBody, 1400 * 40);
        for (std::size_t at = 0; at < more.size(); at += 1400) {
          if (!client->sckSend(more.data() + at, 1400, nullptr, 1000)) break;
        }
        closer.join();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(crossings.load(), 0) << "bytes of one connection reached another";
  EXPECT_EQ(unfinished.load(), 0) << "connections whose echo did not come back whole";
  server->sckClose();
}

}  // namespace
