// The layer under concurrent load: many plain clients at once against an echo listener, each
// checking every byte that comes back, then the listener closed while its children are busy;
// and sockets made and released on several threads at once while the layer starts and stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/tests/layer_fixture.h"

namespace {

using namespace rynet;

using Stress = LayerTest;

// Echoes what each child receives, from inside its OnData (and its first data, which came with
// the accept, from inside its OnConnect).
void Echo(Probe* child, const char* data, int length) {
  child->sckSend(data, length, nullptr, pal::INFINITE);
}

TEST_F(Stress, ManyClientsEchoedThenTheListenerClosedUnderThem) {
  Held<Probe> listener(new Probe(0));
  listener->childOnData = &Echo;
  ASSERT_TRUE(listener->sckListen());
  ASSERT_TRUE(listener->sckListen());
  const std::uint16_t port = HostPort(listener->localAddress);
  const int clients = kSanitized ? 16 : 48;
  const int rounds = kSanitized ? 40 : 200;
  std::atomic<int> failures{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Fd fd = ConnectTo(port);
      if (!fd) {
        failures++;
        return;
      }
      for (int r = 0; r < rounds; ++r) {
        const std::string message =
            std::to_string(c) + ":" + std::to_string(r) + std::string(static_cast<std::size_t>(r % 97), 'x');
        if (!SendAll(fd.Get(), message.data(), message.size()) ||
            Read(fd.Get(), message.size(), 10000) != message) {
          failures++;
          return;
        }
      }
      finished++;
      // Half the clients stay connected and busy while the listener closes.
      if (c % 2 == 0) return;
      const std::string more(500, 'm');
      while (SendAll(fd.Get(), more.data(), more.size()) && !Read(fd.Get(), 500, 5000).empty()) {
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return finished.load() + failures.load() == clients; }, 60000));
  EXPECT_EQ(failures.load(), 0);
  listener->sckClose();
  EXPECT_EQ(listener->children.Size(), 0);
  for (std::thread& t : threads) t.join();  // every client sees its connection end
}

// Answers every receive with sends of at most 1400 bytes: a full 1401-byte receive takes two,
// and the second waits for the first inside the notification.
bool EchoInPieces(Probe* child, const char* data, int length) {
  for (int at = 0; at < length; at += rySocket::kMaxSend) {
    const int piece = std::min(length - at, rySocket::kMaxSend);
    if (!child->sckSend(data + at, piece, nullptr, 5000)) return false;
  }
  return true;
}

TEST_F(Stress, TwoSendsPerNotificationWhileEveryLoopIsInOne) {
  const int loops = [] {
    Held<ryTCP> probe(new ryTCP(0, 0));
    return static_cast<int>(rySocketController::Instance()->threadCount);
  }();
  // The first full receive of each of `loops` children waits until every loop is inside such a
  // notification, so that all of them then send twice at once: the second sends' waits can only
  // end if the waiting loops handle the first sends' completions themselves.
  std::atomic<int> arrived{0};
  std::atomic<int> failedSends{0};
  Held<Probe> listener(new Probe(0));
  listener->childOnData = [&](Probe* child, const char* data, int length) {
    if (length > rySocket::kMaxSend && arrived.fetch_add(1) < loops) {
      WaitFor([&] { return arrived.load() >= loops; }, 5000);
    }
    if (!EchoInPieces(child, data, length)) failedSends++;
  };
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(listener->sckListen());
  const std::uint16_t port = HostPort(listener->localAddress);
  const int clients = 2 * loops;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Fd fd = ConnectTo(port);
      std::string message(4000, 0);
      for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(c + i);
      for (int r = 0; r < 3; ++r) {
        if (!fd || !SendAll(fd.Get(), message.data(), message.size()) ||
            Read(fd.Get(), message.size(), 20000) != message) {
          failures++;
          return;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(failedSends.load(), 0);
  EXPECT_GE(arrived.load(), loops);
}

TEST_F(Stress, SocketsMadeAndReleasedOnManyThreads) {
  const int threadsCount = 6;
  const int perThread = kSanitized ? 60 : 300;
  std::vector<std::thread> threads;
  std::atomic<int> made{0};
  for (int t = 0; t < threadsCount; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        Held<rySocket> s(t % 2 == 0 ? static_cast<rySocket*>(new ryTCP(0, 0))
                                    : new rySocket(rySocket::kDatagram, 0, 0, 0));
        if (i % 3 == 0 && t % 2 == 0) s->sckListen();
        made++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(made.load(), threadsCount * perThread);
}

}  // namespace
