// The completion port on its own: posted packets, time-outs (also ones that do not fit an int),
// waking a thread asleep in epoll_wait, closing the port under its waiters and what it leaves
// alone after, many threads taking each packet exactly once, and bad arguments. A port in shards
// (a concurrency above 1): every completion delivered once while threads stall and others take
// their work, a thread that stays away not holding up its shard's sockets, idle waiters that
// do not wake.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pal/event.h"
#include "pal/port_timer.h"
#include "socket_state.h"
#include "socket_test_support.h"
#include "thread_probe.h"

namespace {

using pal_test::AsAddress;
using pal_test::Fd;
using pal_test::LocalPortOf;
using pal_test::Completion;
using pal_test::kLongWait;
using pal_test::LoopbackIn;
using pal_test::InEpollWait;
using pal_test::SwitchesOf;
using pal_test::SyscallOf;
using pal_test::Take;
using pal_test::Tid;
using namespace std::chrono_literals;

using PortTest = pal_test::PortTest;


// Whether a thread of this process leads its shard in epoll_wait for longer than a watcher of
// the other shards sleeps (one millisecond): a watcher wakes to take their work.
bool LeadsWithoutWatching(pid_t tid) {
  unsigned long long args[4] = {};
  const long number = SyscallOf(tid, &args);
  if (number != SYS_epoll_wait && number != SYS_epoll_pwait) return false;
  const int timeoutMs = static_cast<int>(args[3]);
  return timeoutMs < 0 || timeoutMs > 1;
}

TEST_F(PortTest, PostedPacketsArriveInOrderWithTheirValues) {
  pal::OVERLAPPED a{}, b{};
  ASSERT_TRUE(pal::PostQueuedCompletionStatus(port_, 11, 101, &a));
  ASSERT_TRUE(pal::PostQueuedCompletionStatus(port_, 22, 202, &b));
  ASSERT_TRUE(pal::PostQueuedCompletionStatus(port_, 33, 303, nullptr));
  const Completion first = Next();
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.bytes, 11u);
  EXPECT_EQ(first.key, 101u);
  EXPECT_EQ(first.overlapped, &a);
  const Completion second = Next();
  EXPECT_EQ(second.overlapped, &b);
  EXPECT_EQ(second.key, 202u);
  // A packet without an OVERLAPPED is a success all the same.
  const Completion third = Next();
  EXPECT_TRUE(third.ok);
  EXPECT_EQ(third.overlapped, nullptr);
  EXPECT_EQ(third.bytes, 33u);
}

TEST_F(PortTest, TimeOutsZeroAndFinite) {
  auto start = std::chrono::steady_clock::now();
  Completion c = Next(0);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.overlapped, nullptr);
  EXPECT_EQ(c.error, pal::WAIT_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  start = std::chrono::steady_clock::now();
  c = Next(150);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.error, pal::WAIT_TIMEOUT);
  EXPECT_GE(waited, 140ms);
  EXPECT_LT(waited, 10s);

  // A packet already queued is taken by a zero time-out.
  pal::OVERLAPPED o{};
  ASSERT_TRUE(pal::PostQueuedCompletionStatus(port_, 1, 2, &o));
  EXPECT_EQ(Next(0).overlapped, &o);
}

// A wait of more than 2^31 ms (25 days, well short of INFINITE) sleeps like any other wait.
// Two waiters: one sleeps in epoll_wait, the other on its futex word; neither may spin.
TEST_F(PortTest, AWaitLongerThanTwentyFiveDaysSleeps) {
  constexpr pal::DWORD kVeryLong = 3'000'000'000u;
  constexpr int kWaiters = 2;
  std::vector<pid_t> tids(kWaiters, 0);
  std::vector<pthread_t> handles(kWaiters);
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      tids[static_cast<std::size_t>(i)] = Tid();
      started.fetch_add(1);
      const Completion c = Take(port_, kVeryLong);
      EXPECT_TRUE(c.ok);
    });
    handles[static_cast<std::size_t>(i)] = threads.back().native_handle();
  }
  ASSERT_TRUE(pal_test::WaitUntil([&] { return started == kWaiters; }, 5s));
  ASSERT_TRUE(pal_test::WaitUntil(
      [&] {
        for (pid_t tid : tids) {
          if (InEpollWait(tid)) return true;
        }
        return false;
      },
      5s));
  auto cpu = [&] {
    double seconds = 0;
    for (pthread_t h : handles) {
      clockid_t clock{};
      timespec t{};
      if (pthread_getcpuclockid(h, &clock) == 0 && clock_gettime(clock, &t) == 0) {
        seconds += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
      }
    }
    return seconds;
  };
  // A one-second look at what the two waiting threads burn.
  const double before = cpu();
  const auto end = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < end && cpu() - before < 0.5) {
    std::this_thread::sleep_for(10ms);
  }
  const double used = cpu() - before;
  for (int i = 0; i < kWaiters; ++i) ASSERT_TRUE(pal::PostQueuedCompletionStatus(port_, 0, 0, nullptr));
  for (auto& t : threads) t.join();
  EXPECT_LT(used, 0.1) << "the waiters used " << used << " s of processor time while waiting";
}

TEST_F(PortTest, APostWakesTheThreadAsleepInEpollWait) {
  std::atomic<pid_t> tid{0};
  Completion got;
  std::thread waiter([&] {
    tid = Tid();
    got = Take(port_, kLongWait);
  });
  ASSERT_TRUE(pal_test::WaitUntil([&] { return tid != 0 && InEpollWait(tid); }));
  const auto start = std::chrono::steady_clock::now();
  pal::OVERLAPPED o{};
  ASSERT_TRUE(pal::PostQueuedCompletionStatus(port_, 5, 6, &o));
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.overlapped, &o);
}

TEST_F(PortTest, ClosingThePortWakesEveryWaiterWithAFailure) {
  constexpr int kWaiters = 4;
  std::atomic<int> waiting{0};
  std::vector<Completion> results(kWaiters);
  std::vector<std::thread> threads;
  pal::HANDLE port = port_;
  port_ = nullptr;
  std::vector<pid_t> tids(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      tids[static_cast<std::size_t>(i)] = Tid();
      waiting.fetch_add(1);
      results[static_cast<std::size_t>(i)] = Take(port, pal::INFINITE);
    });
  }
  // Every waiter asleep: one in epoll_wait, the others on their condition variables.
  ASSERT_TRUE(pal_test::WaitUntil([&] {
    if (waiting != kWaiters) return false;
    int inEpoll = 0, asleep = 0;
    for (pid_t tid : tids) {
      const long n = SyscallOf(tid);
      inEpoll += InEpollWait(tid) ? 1 : 0;
      asleep += n == SYS_futex ? 1 : 0;
    }
    return inEpoll == 1 && asleep == kWaiters - 1;
  }));
  ASSERT_TRUE(pal::CloseHandle(port));
  for (auto& t : threads) t.join();
  for (const Completion& c : results) {
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.overlapped, nullptr);
    EXPECT_EQ(c.error, pal::ERROR_ABANDONED_WAIT_0);
  }
}

TEST_F(PortTest, AClosedPortStillHeldByASocketRefusesWork) {
  const pal::SOCKET s = Tied(SOCK_DGRAM);
  ASSERT_TRUE(pal::CloseHandle(port_));
  pal::HANDLE closed = port_;
  port_ = nullptr;
  // The tied socket keeps the object alive: calls on it fail cleanly.
  pal::DWORD bytes = 0;
  pal::ULONG_PTR key = 0;
  pal::OVERLAPPED* o = nullptr;
  EXPECT_FALSE(pal::GetQueuedCompletionStatus(closed, &bytes, &key, &o, 0));
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_ABANDONED_WAIT_0);
  EXPECT_FALSE(pal::PostQueuedCompletionStatus(closed, 0, 0, nullptr));
  pal_test::Op op;
  EXPECT_EQ(pal::WSARecv(s, &op.wsabuf, 1, &op.bytes, &op.flags, &op.overlapped, nullptr), pal::SOCKET_ERROR);
  EXPECT_EQ(pal::WSAGetLastError(), pal::WSAEINVAL);
}

// After CloseHandle a port's queued packets are dropped; the program may then free or reuse the
// OVERLAPPEDs of those operations (they can never be dequeued). The port must not read them
// again when its last reference goes. Two ways a program lets go of one:
// - freed: the OVERLAPPED lives on a page that is made inaccessible, so a later touch faults;
// - reused: it serves an operation on a second port (as a pool of operation records does),
//   with a posted packet queued behind it there, and the second port must deliver both and
//   then have nothing left.
// Run in a child process, whose exit code says what went wrong.
enum class LetGo { Freed, Reused };

void DropThenLetGo(LetGo how) {
  pal::WSADATA data{};
  if (pal::WSAStartup(2, &data) != 0) _exit(2);
  pal::HANDLE first = pal::CreateIoCompletionPort(pal::INVALID_HANDLE_VALUE, nullptr, 0, 0);
  pal::HANDLE second = pal::CreateIoCompletionPort(pal::INVALID_HANDLE_VALUE, nullptr, 0, 0);
  const pal::SOCKET a = pal::socket(AF_INET, SOCK_DGRAM, 0);
  const pal::SOCKET b = pal::socket(AF_INET, SOCK_DGRAM, 0);
  if (first == nullptr || second == nullptr || a == pal::INVALID_SOCKET || b == pal::INVALID_SOCKET ||
      pal::CreateIoCompletionPort(a, first, 1, 0) != first || pal::CreateIoCompletionPort(b, second, 2, 0) != second) {
    _exit(3);
  }
  sockaddr_in address = LoopbackIn(0);
  if (pal::bind(b, AsAddress(address), sizeof(address)) != 0) _exit(4);
  address = LoopbackIn(pal_test::LocalPortOf(static_cast<int>(b)));
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* memory = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) _exit(5);
  auto* overlapped = new (memory) pal::OVERLAPPED{};
  char byte = 'x';
  pal::WSABUF buffer{1, &byte};
  pal::DWORD sent = 0;
  // Finishes at once: its completion is queued on the first port.
  if (pal::WSASendTo(a, &buffer, 1, &sent, 0, AsAddress(address), sizeof(address), overlapped, nullptr) != 0) _exit(6);
  pal::CloseHandle(first);  // the queued completion is dropped; a still holds the port
  if (how == LetGo::Freed) {
    mprotect(memory, page, PROT_NONE);
    pal::closesocket(a);  // the first port's last reference
    _exit(0);
  }
  *overlapped = pal::OVERLAPPED{};
  if (pal::WSASendTo(b, &buffer, 1, &sent, 0, AsAddress(address), sizeof(address), overlapped, nullptr) != 0) _exit(7);
  if (!pal::PostQueuedCompletionStatus(second, 5, 55, nullptr)) _exit(8);
  pal::closesocket(a);  // the first port's last reference
  Completion c = Take(second, 1000);
  if (!c.ok || c.overlapped != overlapped) _exit(9);
  c = Take(second, 1000);
  if (!c.ok || c.bytes != 5 || c.key != 55 || c.overlapped != nullptr) _exit(10);
  c = Take(second, 0);  // nothing is left
  if (c.ok || c.overlapped != nullptr || c.error != pal::WAIT_TIMEOUT) _exit(11);
  _exit(0);
}

TEST(ClosedPort, ItsLastReleaseLeavesTheOverlappedsItDroppedAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const LetGo how : {LetGo::Freed, LetGo::Reused}) {
    SCOPED_TRACE(how == LetGo::Freed ? "freed" : "reused");
    EXPECT_EXIT(DropThenLetGo(how), ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(PortTest, ManyThreadsTakeEachPacketExactlyOnce) {
  constexpr int kConsumers = 8;
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 20'000;
  constexpr int kTotal = kProducers * kPerProducer;
  std::vector<pal::OVERLAPPED> blocks(kTotal);
  auto seen = std::make_unique<std::atomic<int>[]>(kTotal);
  std::atomic<int> taken{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.emplace_back([&] {
      for (;;) {
        const Completion c = Take(port_, kLongWait);
        if (!c.ok || c.overlapped == nullptr) return;  // the end marker, or a hang
        seen[static_cast<std::size_t>(c.overlapped - blocks.data())].fetch_add(1);
        taken.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const int index = p * kPerProducer + i;
        pal::PostQueuedCompletionStatus(port_, 0, static_cast<pal::ULONG_PTR>(index), &blocks[static_cast<std::size_t>(index)]);
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(pal_test::WaitUntil([&] { return taken == kTotal; }));
  for (int i = 0; i < kConsumers; ++i) pal::PostQueuedCompletionStatus(port_, 0, 0, nullptr);
  for (auto& t : consumers) t.join();
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)].load(), 1) << "packet " << i;
}

TEST_F(PortTest, BadArgumentsFailWithACode) {
  pal::DWORD bytes = 0;
  pal::ULONG_PTR key = 0;
  pal::OVERLAPPED* o = reinterpret_cast<pal::OVERLAPPED*>(&bytes);
  pal::HANDLE event = pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, nullptr);
  for (pal::HANDLE bad : {static_cast<pal::HANDLE>(nullptr), pal::INVALID_HANDLE_VALUE, event}) {
    EXPECT_FALSE(pal::GetQueuedCompletionStatus(bad, &bytes, &key, &o, 0));
    EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_HANDLE);
    EXPECT_EQ(o, nullptr);
    EXPECT_FALSE(pal::PostQueuedCompletionStatus(bad, 0, 0, nullptr));
    EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_HANDLE);
  }
  EXPECT_FALSE(pal::GetQueuedCompletionStatus(port_, nullptr, &key, &o, 0));
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(pal::GetQueuedCompletionStatus(port_, &bytes, &key, nullptr, 0));
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_PARAMETER);

  // Tying: only sockets of the layer, only to a port, only to one port.
  EXPECT_EQ(pal::CreateIoCompletionPort(pal::INVALID_HANDLE_VALUE, port_, 0, 0), nullptr);
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(pal::CreateIoCompletionPort(pal::SOCKET{54321}, port_, 0, 0), nullptr);
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_HANDLE);
  const pal::SOCKET s = Make(SOCK_STREAM);
  EXPECT_EQ(pal::CreateIoCompletionPort(s, event, 0, 0), nullptr);
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_HANDLE);
  EXPECT_EQ(pal::CreateIoCompletionPort(s, port_, 1, 0), port_);
  EXPECT_EQ(pal::CreateIoCompletionPort(s, port_, 2, 0), port_);  // again: no change
  pal::HANDLE other = pal::CreateIoCompletionPort(pal::INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(pal::CreateIoCompletionPort(s, other, 3, 0), nullptr);
  EXPECT_EQ(pal::GetLastError(), pal::ERROR_INVALID_PARAMETER);
  pal::CloseHandle(other);
  pal::CloseHandle(event);
}

// ---- a port in shards ------------------------------------------------------------------------

// The first `count` processors this process may run on (fewer when it has fewer).
std::vector<int> FirstProcessors(std::size_t count) {
  cpu_set_t allowed;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < count; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  return cpus;
}

// Pins the calling thread to one processor.
bool PinTo(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof(one), &one) == 0;
}

// Lowers the calling thread to SCHED_IDLE: it runs only when its processor has nothing else to run.
bool Starve() {
  const sched_param none{};
  return sched_setscheduler(0, SCHED_IDLE, &none) == 0;
}

class ShardedPortTest : public PortTest {
 protected:
  static constexpr pal::DWORD kShards = 4;
  void SetUp() override {
    PortTest::SetUp();
    Remake(kShards);
  }
  // Replaces the port by one of `shards` shards (before any socket is tied).
  void Remake(pal::DWORD shards) {
    pal::CloseHandle(port_);
    shards_ = shards;
    port_ = pal::CreateIoCompletionPort(pal::INVALID_HANDLE_VALUE, nullptr, 0, shards);
    ASSERT_NE(port_, nullptr);
  }
  pal::DWORD shards_ = kShards;
  // A tied stream socket connected to a plain peer, whose descriptor falls in `shard` (a
  // socket's completions belong to the shard of its descriptor number).
  pal::SOCKET ConnectedIn(pal::DWORD shard, Fd* peer, pal::ULONG_PTR key) {
    std::vector<pal::SOCKET> spare;
    pal::SOCKET s = 0;
    for (int i = 0; i < 64; ++i) {
      const pal::SOCKET candidate = Make(SOCK_STREAM);
      if (candidate % shards_ == shard) {
        s = candidate;
        break;
      }
      spare.push_back(candidate);
    }
    for (pal::SOCKET other : spare) Close(other);
    EXPECT_NE(s, 0u);
    EXPECT_EQ(pal::CreateIoCompletionPort(s, port_, key, 0), port_);
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = LoopbackIn(0);
    ::bind(listener.Get(), AsAddress(address), sizeof(address));
    ::listen(listener.Get(), 1);
    address = LoopbackIn(LocalPortOf(listener.Get()));
    pal::u_long blocking = 0;
    pal::u_long nonBlocking = 1;
    EXPECT_EQ(pal::ioctlsocket(s, FIONBIO, &blocking), 0);
    EXPECT_EQ(pal::connect(s, AsAddress(address), sizeof(address)), 0);
    EXPECT_EQ(pal::ioctlsocket(s, FIONBIO, &nonBlocking), 0);
    *peer = Fd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_GE(peer->Get(), 0);
    return s;
  }
  // Closes every socket and takes what their closes aborted off the port, so that the test's
  // OVERLAPPEDs may go.
  void CloseAllAndDrain() {
    for (pal::SOCKET s : sockets_) pal::closesocket(s);
    sockets_.clear();
    while (Take(port_, 0).overlapped != nullptr) {
    }
  }
  static constexpr pal::ULONG_PTR kStreamKeys = 1'000'000;
  static bool Receive(pal::SOCKET s, pal_test::Op& op) {
    op.Reset();
    return pal::WSARecv(s, &op.wsabuf, 1, &op.bytes, &op.flags, &op.overlapped, nullptr) == 0 ||
           pal::WSAGetLastError() == pal::WSA_IO_PENDING;
  }
};

// Consumers on every shard take posted packets and stream receives while some of them now and
// then stay away for a few milliseconds (as a long notification would); what they leave is taken
// by the others. Every packet must arrive exactly once and every byte written must be received.
TEST_F(ShardedPortTest, EveryCompletionArrivesOnceWhileThreadsStall) {
  constexpr int kConsumers = 4;
  constexpr int kStreams = 8;
  constexpr int kPackets = 20'000;
  constexpr std::size_t kBytesPerStream = 200'000;
  std::vector<Fd> peers(kStreams);
  std::vector<pal::SOCKET> streams(kStreams);
  std::vector<pal_test::Op> receives(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    streams[i] = ConnectedIn(static_cast<pal::DWORD>(i) % kShards, &peers[i], kStreamKeys + static_cast<pal::ULONG_PTR>(i));
    ASSERT_TRUE(Receive(streams[i], receives[i]));
  }
  std::vector<pal::OVERLAPPED> blocks(kPackets);
  auto seen = std::make_unique<std::atomic<int>[]>(kPackets);
  std::atomic<int> packets{0};
  std::atomic<std::size_t> received{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      std::minstd_rand random(static_cast<unsigned>(c) + 1);
      for (;;) {
        const Completion got = Take(port_, kLongWait);
        if (got.overlapped == nullptr) {
          if (!got.ok) failed = true;  // a hang, or a failure without a packet
          return;                      // the end marker
        }
        if (got.key >= kStreamKeys) {
          const auto i = static_cast<std::size_t>(got.key - kStreamKeys);
          if (!got.ok || got.bytes == 0 || got.overlapped != &receives[i].overlapped) {
            failed = true;
            return;
          }
          received.fetch_add(got.bytes);
          if (!Receive(streams[i], receives[i])) failed = true;
        } else {
          seen[static_cast<std::size_t>(got.overlapped - blocks.data())].fetch_add(1);
          packets.fetch_add(1);
        }
        if (random() % 512 == 0) std::this_thread::sleep_for(3ms);  // away from the port
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&, p] {
      for (int i = p; i < kPackets; i += 2) {
        pal::PostQueuedCompletionStatus(port_, 0, static_cast<pal::ULONG_PTR>(i), &blocks[static_cast<std::size_t>(i)]);
      }
    });
  }
  std::thread writer([&] {
    const std::vector<char> chunk(4000, 'x');
    for (std::size_t done = 0; done < kBytesPerStream; done += chunk.size()) {
      for (Fd& peer : peers) {
        if (::send(peer.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) failed = true;
      }
    }
  });
  for (auto& t : producers) t.join();
  writer.join();
  const std::size_t total = kStreams * ((kBytesPerStream + 3999) / 4000) * 4000;
  EXPECT_TRUE(pal_test::WaitUntil([&] { return failed || (packets == kPackets && received == total); }))
      << "packets " << packets.load() << ", bytes " << received.load() << " of " << total;
  // The receives still in flight come back aborted when their sockets close; the consumers stop
  // at the end markers first.
  for (int i = 0; i < kConsumers; ++i) pal::PostQueuedCompletionStatus(port_, 0, 0, nullptr);
  for (auto& t : consumers) t.join();
  CloseAllAndDrain();
  EXPECT_FALSE(failed.load());
  for (int i = 0; i < kPackets; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)].load(), 1) << "packet " << i;
}

// A thread takes a completion of its shard and then stays away from the port (stuck in a long
// notification). Data that comes meanwhile on another socket of that shard is delivered by
// another thread, which was asleep without a time-out when the first one left.
TEST_F(ShardedPortTest, AThreadThatStaysAwayDoesNotHoldUpItsShard) {
  // Home shards are dealt out in the order threads first wait: `other` gets shard 0, `away` 1.
  std::atomic<int> otherKey{0};
  std::atomic<bool> otherWaiting{false};
  std::atomic<pid_t> otherTid{0};
  std::thread other([&] {
    otherTid = Tid();
    Take(port_, 0);  // its first wait deals it its home: shard 0, before `away` exists
    otherWaiting = true;
    const Completion c = Take(port_, 10'000);
    otherKey = c.ok ? static_cast<int>(c.key) : -1;
  });
  ASSERT_TRUE(pal_test::WaitUntil([&] { return otherWaiting.load(); }));
  Fd firstPeer, secondPeer;
  const pal::SOCKET first = ConnectedIn(1, &firstPeer, 1);
  const pal::SOCKET second = ConnectedIn(1, &secondPeer, 2);
  pal_test::Op firstOp, secondOp;
  ASSERT_TRUE(Receive(first, firstOp));
  ASSERT_TRUE(Receive(second, secondOp));
  std::atomic<bool> release{false};
  std::atomic<int> awayKey{0};
  std::atomic<pid_t> awayTid{0};
  std::thread away([&] {
    awayTid = Tid();
    const Completion c = Take(port_, 10'000);
    awayKey = c.ok ? static_cast<int>(c.key) : -1;
    while (!release) std::this_thread::sleep_for(1ms);  // away, as long as the test wants
  });
  // Asleep in its shard before the first data comes, so that its socket's shard is attended
  // and the completion is its own (a thread not yet waiting would have it taken by `other`).
  // And `other` no longer watching that shard: a watcher that comes by while the woken `away`
  // has not run yet takes the events beside it, as it should.
  ASSERT_TRUE(pal_test::WaitUntil([&] {
    const long n = awayTid == 0 ? -1 : SyscallOf(awayTid);
    return (n == SYS_futex || n == SYS_epoll_wait || n == SYS_epoll_pwait) && LeadsWithoutWatching(otherTid);
  }));
  ASSERT_EQ(::send(firstPeer.Get(), "a", 1, MSG_NOSIGNAL), 1);
  ASSERT_TRUE(pal_test::WaitUntil([&] { return awayKey != 0; }));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::send(secondPeer.Get(), "b", 1, MSG_NOSIGNAL), 1);
  const bool taken = pal_test::WaitUntil([&] { return otherKey != 0; }, 5s);
  const auto took = std::chrono::steady_clock::now() - start;
  release = true;
  away.join();
  if (!taken) pal::PostQueuedCompletionStatus(port_, 0, 0, nullptr);
  other.join();
  CloseAllAndDrain();
  EXPECT_EQ(awayKey.load(), 1) << "the first socket's completion went to its own shard's thread";
  EXPECT_EQ(otherKey.load(), 2) << "the second one was taken by the other thread";
  EXPECT_LT(took, 2s);
}

// A thread that the kernel wakes from epoll_wait but does not run (its processor busy with a
// thread that comes first) does not hold up its shard's sockets: another thread takes the
// events beside it. Each completion still comes out once.
TEST_F(ShardedPortTest, AWokenThreadThatIsNotRunDoesNotHoldUpItsShard) {
  const std::vector<int> cpus = FirstProcessors(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";
  constexpr int kRounds = 20;
  std::atomic<bool> stop{false};
  std::atomic<int> leaderTook{0}, otherTook{0};
  std::atomic<pid_t> leaderTid{0}, otherTid{0};
  std::atomic<bool> pinned{true};
  // The first to wait: home shard 0. It runs only when its processor has nothing else to run.
  std::thread leader([&] {
    if (!PinTo(cpus[0]) || !Starve()) pinned = false;
    leaderTid = Tid();
    while (!stop) {
      if (Take(port_, 50).key == 1) ++leaderTook;
    }
  });
  ASSERT_TRUE(pal_test::WaitUntil([&] { return leaderTid != 0 && InEpollWait(leaderTid); }));
  // What keeps that processor busy.
  std::thread hog([&] {
    if (!PinTo(cpus[0])) pinned = false;
    while (!stop) {
    }
  });
  // Home shard 1, on the other processor, coming back to the port every millisecond.
  std::thread other([&] {
    if (!PinTo(cpus[1])) pinned = false;
    otherTid = Tid();
    while (!stop) {
      if (Take(port_, 1).key == 1) ++otherTook;
    }
  });
  ASSERT_TRUE(pal_test::WaitUntil([&] { return otherTid != 0; }));
  Fd peer;
  const pal::SOCKET s = ConnectedIn(0, &peer, 1);
  pal_test::Op op;
  bool delivered = true;
  for (int round = 0; round < kRounds && delivered; ++round) {
    ASSERT_TRUE(Receive(s, op));
    ASSERT_EQ(::send(peer.Get(), "r", 1, MSG_NOSIGNAL), 1);
    delivered = pal_test::WaitUntil([&] { return leaderTook + otherTook == round + 1; }, 10s);
  }
  stop = true;
  leader.join();
  hog.join();
  other.join();
  CloseAllAndDrain();
  ASSERT_TRUE(pinned.load()) << "could not pin the threads or lower the leader's priority";
  EXPECT_TRUE(delivered);
  EXPECT_EQ(leaderTook + otherTook, kRounds) << "each completion once";
  EXPECT_GT(otherTook.load(), 0) << "the other thread took the woken thread's events";
}

// A socket whose lock another thread holds (as a loop that the scheduler does not run holds it
// inside a send): the thread that serves its shard, its own or another's, never waits for it. It
// takes the next socket's work, and the busy socket's readiness is run by the holder as it lets
// go of the lock.
TEST_F(ShardedPortTest, NoThreadWaitsForABusySocketToRunItsReadiness) {
  // The only waiter's home is shard 0; shard 1 nobody waits on, so the waiter serves it as help.
  for (const pal::DWORD shard : {0u, 1u}) {
    SCOPED_TRACE(shard == 0 ? "the waiter's own shard" : "another shard");
    Remake(2);
    Fd busyPeer, freePeer;
    const pal::SOCKET busy = ConnectedIn(shard, &busyPeer, 1);
    const pal::SOCKET other = ConnectedIn(shard, &freePeer, 2);
    pal_test::Op busyOp, otherOp;
    ASSERT_TRUE(Receive(busy, busyOp));
    ASSERT_TRUE(Receive(other, otherOp));
    std::atomic<int> got[3] = {};
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
      while (!stop) {
        const Completion c = Take(port_, 20);
        if (c.ok && c.key < 3) ++got[c.key];
      }
    });
    pal::detail::SocketLock& lock = pal::detail::FindSocket(busy)->lock;
    lock.lock();
    // Readable first, so it is listed (and taken) first.
    ASSERT_EQ(::send(busyPeer.Get(), "a", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(::send(freePeer.Get(), "b", 1, MSG_NOSIGNAL), 1);
    const bool passedOver = pal_test::WaitUntil([&] { return got[2] == 1; }, 3s);
    const int busyWhileHeld = got[1];
    lock.unlock();
    const bool busyServed = pal_test::WaitUntil([&] { return got[1] == 1; }, 10s);
    stop = true;
    waiter.join();
    CloseAllAndDrain();
    EXPECT_TRUE(passedOver) << "the waiter waited for the busy socket's lock";
    EXPECT_EQ(busyWhileHeld, 0);
    EXPECT_TRUE(busyServed) << "the busy socket's readiness was lost instead of handed to its holder";
    EXPECT_EQ(got[1] + got[2], 2) << "each completion once";
  }
}

// Two loops echo on connections of both shards while one of them barely runs (SCHED_IDLE beside
// a spinning thread on its processor), as a loop does on a machine busier than its share. The
// other loop serves the starved loop's shard beside its own, and never waits for a socket that
// the starved loop holds: it never stops echoing for long. A connection whose completion the
// starved loop has already taken waits until that loop runs again, which no port can prevent;
// on an idle machine the healthy loop takes nearly everything, so no connection waits long
// either, but on a busy one (other tests beside this one) that wait is the scheduler's, so it is
// reported and checked only as the healthy loop's longest pause.
TEST_F(ShardedPortTest, AStarvedLoopDoesNotStallTheOther) {
  // The starved loop and its spinner on one processor, the healthy loop on a second, and this
  // thread, which plays every connection's peer, on a third when there is one (beside the
  // healthy loop otherwise). With two, the starved loop often takes a completion of the healthy
  // loop's shard and then sits preempted inside that socket's send: a loop that waited for the
  // socket's lock there paused over a second.
  const std::vector<int> cpus = FirstProcessors(3);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";
  const int peerCpu = cpus.size() >= 3 ? cpus[2] : cpus[1];
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> unpin(
      &allowed, [](cpu_set_t* mask) { sched_setaffinity(0, sizeof(*mask), mask); });
  ASSERT_TRUE(PinTo(peerCpu));
  Remake(2);
  constexpr int kConnections = 16;
  constexpr std::size_t kMessage = 1024;
  struct Echo {
    Fd peer;
    pal::SOCKET s = 0;
    pal_test::Op receive;
  };
  std::vector<Echo> echoes(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    echoes[i].s = ConnectedIn(static_cast<pal::DWORD>(i % 2), &echoes[i].peer, static_cast<pal::ULONG_PTR>(i));
    ASSERT_TRUE(Receive(echoes[i].s, echoes[i].receive));
  }
  std::atomic<bool> stop{false};
  std::atomic<bool> pinned{true};
  std::atomic<int> waiting{0};
  // Sends back what each receive brought, then receives again.
  std::atomic<long> starvedEchoes{0};
  // The healthy loop's longest time between two echoes while the load runs.
  std::atomic<std::int64_t> healthyPauseUs{0};
  std::atomic<bool> measuring{false};
  const auto loop = [&](bool isStarved) {
    pal_test::Op send;
    ++waiting;
    auto lastEcho = std::chrono::steady_clock::now();
    while (!stop) {
      const Completion c = Take(port_, 20);
      if (!isStarved) {
        const auto now = std::chrono::steady_clock::now();
        if (measuring) {
          const auto pause = std::chrono::duration_cast<std::chrono::microseconds>(now - lastEcho).count();
          if (pause > healthyPauseUs) healthyPauseUs = pause;
        }
        if (c.ok) lastEcho = now;
      }
      if (!c.ok || c.key >= kConnections || c.overlapped != &echoes[c.key].receive.overlapped || c.bytes == 0) continue;
      Echo& e = echoes[c.key];
      send.Reset();
      std::memcpy(send.buffer, e.receive.buffer, c.bytes);
      send.wsabuf.len = c.bytes;
      pal::DWORD sent = 0;
      if (pal::WSASend(e.s, &send.wsabuf, 1, &sent, pal::kSendSkipPortOnSuccess, &send.overlapped, nullptr) != 0 ||
          !Receive(e.s, e.receive)) {
        pinned = false;  // reported below as a failed echo
      }
      if (isStarved) ++starvedEchoes;
    }
  };
  // Home shard 0: the first to wait, on a processor it shares with a spinning thread.
  std::thread starved([&] {
    if (!PinTo(cpus[0]) || !Starve()) pinned = false;
    loop(true);
  });
  ASSERT_TRUE(pal_test::WaitUntil([&] { return waiting == 1; }));
  std::thread hog([&] {
    if (!PinTo(cpus[0])) pinned = false;
    while (!stop) {
    }
  });
  std::thread healthy([&] {
    if (!PinTo(cpus[1])) pinned = false;
    loop(false);
  });
  ASSERT_TRUE(pal_test::WaitUntil([&] { return waiting == 2; }));
  // Each connection sends its next message as soon as the whole echo of the last came back.
  using Clock = std::chrono::steady_clock;
  const std::string message(kMessage, 'e');
  std::vector<Clock::time_point> sentAt(kConnections);
  std::vector<std::size_t> back(kConnections, 0);
  std::vector<pollfd> polls(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    polls[i] = {echoes[i].peer.Get(), POLLIN, 0};
    sentAt[i] = Clock::now();
    ASSERT_EQ(::send(echoes[i].peer.Get(), message.data(), kMessage, MSG_NOSIGNAL), kMessage);
  }
  Clock::duration worst{};
  long echoed = 0;
  measuring = true;
  const Clock::time_point end = Clock::now() + 1500ms;
  bool flowing = true;
  while (flowing && Clock::now() < end) {
    flowing = ::poll(polls.data(), polls.size(), 5'000) > 0;
    for (int i = 0; i < kConnections && flowing; ++i) {
      if ((polls[i].revents & POLLIN) == 0) continue;
      char bytes[kMessage];
      const ssize_t n = ::recv(polls[i].fd, bytes, kMessage - back[i], 0);
      flowing = n > 0;
      back[i] += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      if (back[i] < kMessage) continue;
      const Clock::time_point now = Clock::now();
      worst = std::max(worst, now - sentAt[i]);
      ++echoed;
      back[i] = 0;
      sentAt[i] = now;
      flowing = flowing && ::send(polls[i].fd, message.data(), kMessage, MSG_NOSIGNAL) == kMessage;
    }
  }
  // The connections still waiting count too.
  for (int i = 0; i < kConnections; ++i) worst = std::max(worst, Clock::now() - sentAt[i]);
  measuring = false;
  stop = true;
  starved.join();
  hog.join();
  healthy.join();
  CloseAllAndDrain();
  ASSERT_TRUE(pinned.load()) << "could not pin the threads, lower one's priority, or echo";
  EXPECT_TRUE(flowing) << "an echo did not come back within 5 s";
  const auto pause = std::chrono::microseconds(healthyPauseUs.load());
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer every step is many times slower: the run still checks every echo for
  // races, but not the bound.
  if (pause >= 100ms) GTEST_SKIP() << "longest pause " << ms(pause) << " ms under ThreadSanitizer";
#endif
  EXPECT_LT(pause, 100ms) << "the healthy loop paused " << ms(pause) << " ms; worst wait of a connection "
                          << ms(worst) << " ms over " << echoed << " echoes (" << starvedEchoes
                          << " by the starved loop)";
}

// A socket whose every receive completes at once (its peer sent much more than each receive
// takes, and each completion posts the next receive) keeps its shard's queue from emptying; a
// socket of the same shard that waits for readiness must still be served long before the first
// runs dry.
TEST_F(ShardedPortTest, CompletionsThatMakeCompletionsDoNotStarveReadiness) {
  Fd busyPeer, waitingPeer;
  const pal::SOCKET busy = ConnectedIn(0, &busyPeer, 1);
  const pal::SOCKET waiting = ConnectedIn(0, &waitingPeer, 2);
  // As much as the system buffers for the busy socket, read a byte at a time.
  const int flags = ::fcntl(busyPeer.Get(), F_GETFL);
  ASSERT_EQ(::fcntl(busyPeer.Get(), F_SETFL, flags | O_NONBLOCK), 0);
  const std::string chunk(4096, 'b');
  long written = 0;
  for (;;) {
    const ssize_t n = ::send(busyPeer.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    written += n;
  }
  ASSERT_GT(written, 20'000);
  pal_test::Op busyOp, waitingOp;
  const auto receiveOneByte = [&] {
    busyOp.Reset();
    busyOp.wsabuf.len = 1;
    return pal::WSARecv(busy, &busyOp.wsabuf, 1, &busyOp.bytes, &busyOp.flags, &busyOp.overlapped,
                        nullptr) == 0 ||
           pal::WSAGetLastError() == pal::WSA_IO_PENDING;
  };
  ASSERT_TRUE(Receive(waiting, waitingOp));  // parked: nothing has come for it yet
  ASSERT_TRUE(receiveOneByte());
  ASSERT_EQ(::send(waitingPeer.Get(), "w", 1, MSG_NOSIGNAL), 1);
  long busyTaken = 0;
  bool served = false;
  while (!served && busyTaken < written) {
    const Completion c = Take(port_, 10'000);
    ASSERT_TRUE(c.ok) << "after " << busyTaken << " of the busy socket's bytes";
    if (c.key == 2) {
      served = true;
    } else {
      ++busyTaken;
      ASSERT_TRUE(receiveOneByte());
    }
  }
  EXPECT_TRUE(served);
  EXPECT_LT(busyTaken, written / 2) << "the waiting socket was served only once the busy one ran dry";
  CloseAllAndDrain();
}

// Fewer waiting threads than shards: a packet posted by a thread that does not wait on the port
// is handed at once to a thread that waits, rather than queued in a shard that nobody waits on,
// where it would wait for a watching thread's next look there (a millisecond later).
TEST_F(ShardedPortTest, APostIsHandedToAWaitingThreadAtOnce) {
  constexpr int kWaiters = 2;
  constexpr int kPackets = 200;
  // A socket in every shard, as the socket layer ties them: a shard that nobody waits on then
  // has descriptors that another thread watches.
  std::vector<Fd> peers(kShards);
  for (pal::DWORD i = 0; i < kShards; ++i) ConnectedIn(i, &peers[i], 3);
  std::atomic<int> taken{0};
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&] {
      while (Take(port_, pal::INFINITE).key == 1) ++taken;
    });
  }
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::duration> waits;
  for (int i = 0; i < kPackets; ++i) {
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(pal::PostQueuedCompletionStatus(port_, 0, 1, nullptr));
    while (taken <= i && Clock::now() - start < 5s) std::this_thread::yield();
    waits.push_back(Clock::now() - start);
  }
  for (int w = 0; w < kWaiters; ++w) ASSERT_TRUE(pal::PostQueuedCompletionStatus(port_, 0, 2, nullptr));
  for (auto& t : waiters) t.join();
  CloseAllAndDrain();
  EXPECT_EQ(taken.load(), kPackets);
  std::sort(waits.begin(), waits.end());
  // Generous for a busy machine (a few tens of microseconds when idle), and still well short of
  // the look a millisecond later, which about every other packet waited for.
  const auto p90 = std::chrono::duration_cast<std::chrono::microseconds>(waits[kPackets * 9 / 10]);
  EXPECT_LT(p90, 500us) << "90th percentile " << p90.count() << " us";
}

// How often `count` threads waiting on `port` without a time-out are switched out in a second
// once they all sleep (then each is ended by a posted packet).
long SwitchesOfIdleWaiters(pal::HANDLE port, pal::DWORD count) {
  std::vector<std::atomic<pid_t>> tids(count);
  std::vector<std::thread> waiters;
  for (pal::DWORD i = 0; i < count; ++i) {
    waiters.emplace_back([&, i] {
      tids[i] = Tid();
      Take(port, pal::INFINITE);
    });
  }
  EXPECT_TRUE(pal_test::WaitUntil([&] {
    for (auto& tid : tids) {
      const long n = tid == 0 ? -1 : SyscallOf(tid);
      if (n != SYS_futex && n != SYS_epoll_wait && n != SYS_epoll_pwait) return false;
    }
    return true;
  }));
  std::this_thread::sleep_for(50ms);  // the last look of a thread that just went to sleep
  long before = 0;
  for (auto& tid : tids) before += SwitchesOf(tid);
  std::this_thread::sleep_for(1s);
  long after = 0;
  for (auto& tid : tids) after += SwitchesOf(tid);
  for (pal::DWORD i = 0; i < count; ++i) pal::PostQueuedCompletionStatus(port, 0, 0, nullptr);
  for (auto& t : waiters) t.join();
  return after - before;
}

// Waiters with nothing to do sleep: none of them wakes while the port is idle, whatever the
// number of shards and of tied sockets.
TEST_F(ShardedPortTest, IdleWaitersDoNotWake) {
  std::vector<Fd> peers(kShards);
  std::vector<pal_test::Op> ops(kShards);
  for (pal::DWORD i = 0; i < kShards; ++i) {
    const pal::SOCKET s = ConnectedIn(i, &peers[i], 1);
    ASSERT_TRUE(Receive(s, ops[i]));
  }
  const long switches = SwitchesOfIdleWaiters(port_, kShards);
  CloseAllAndDrain();
  EXPECT_LE(switches, 2) << "the waiters woke " << switches << " times in a second";
}

// Nor for timers that are not armed: made and never armed, cancelled, fired and taken, or
// released while armed.
TEST_F(ShardedPortTest, IdleWaitersDoNotWakeForTimersNotArmed) {
  std::vector<pal::PPORT_TIMER> timers;
  for (pal::DWORD i = 0; i < 2 * kShards; ++i) {
    timers.push_back(pal::CreatePortTimer(port_, 40 + i, nullptr));  // dealt out over the shards
    ASSERT_NE(timers.back(), nullptr);
  }
  for (pal::PPORT_TIMER t : timers) ASSERT_TRUE(pal::SetPortTimer(t, 10'000'000, 0));
  for (std::size_t i = 0; i < timers.size(); i += 2) EXPECT_TRUE(pal::CancelPortTimer(timers[i]));
  for (std::size_t i = 1; i < timers.size(); i += 2) ASSERT_TRUE(pal::SetPortTimer(timers[i], 1000, 0));
  for (std::size_t i = 1; i < timers.size(); i += 2) {
    const Completion fired = Next();
    EXPECT_TRUE(fired.ok);
    EXPECT_EQ((fired.key - 40) % 2, 1u) << "a cancelled timer fired";
  }
  pal::PPORT_TIMER released = pal::CreatePortTimer(port_, 99, nullptr);
  ASSERT_TRUE(pal::SetPortTimer(released, 200'000, 0));
  pal::ClosePortTimer(released);
  const long switches = SwitchesOfIdleWaiters(port_, kShards);
  for (pal::PPORT_TIMER t : timers) pal::ClosePortTimer(t);
  EXPECT_LE(switches, 2) << "the waiters woke " << switches << " times in a second";
}

}  // namespace
