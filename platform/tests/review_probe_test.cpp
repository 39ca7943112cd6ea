// Probes of the port and socket layer where it strays from what its headers and README promise:
// the accept hand-over that a close can slip past, packets a closed port drops but touches
// again, waits whose time-out does not fit an int, and receives and sends that hand back
// something other than what the peer sent.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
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
using pal_test::RawConnect;
using namespace std::chrono_literals;

class ProbeTest : public pal_test::PortTest {
 protected:
  static bool Pending(int result) {
    return result == pal::SOCKET_ERROR && pal::WSAGetLastError() == pal::WSA_IO_PENDING;
  }
};

pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

long SyscallOf(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  file >> number;
  return number;
}

// ---- closesocket against an accept being handed over ------------------------------------------

// closesocket (of the listener or of the accept socket) must abort an AcceptEx before it
// returns, also once the connection has been taken. Here one waiter takes many connections in
// one readiness turn and hands them over one after another; the close comes once the first
// has been handed over. A marker packet posted right after the close returns must come
// after every accept completion that close owed (one waiter, so the queue's order is what it
// sees).
TEST_F(ProbeTest, CloseDuringTheAcceptHandOverAbortsBeforeItReturns) {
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
      std::vector<pal::OVERLAPPED> overlapped(kAccepts);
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
        while (order.size() < kAccepts + 1 && std::chrono::steady_clock::now() < end) {
          const Completion c = pal_test::Take(port_, 200);
          if (c.overlapped != nullptr) order.push_back(c.overlapped);
        }
      });
      // The hand-over has begun: the first connection is on its accept socket (looked at with
      // a plain call, which takes none of the layer's locks, and without pausing: the
      // hand-overs that follow take about a millisecond).
      const auto limit = std::chrono::steady_clock::now() + 5s;
      auto movedOn = [&] {
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        return ::getpeername(static_cast<int>(targets.front()), reinterpret_cast<sockaddr*>(&peer), &length) == 0;
      };
      while (!movedOn() && std::chrono::steady_clock::now() < limit) {
      }
      const bool began = movedOn();
      const pal::SOCKET closed = k.closeListener ? listener : targets.back();
      Close(closed);
      ASSERT_TRUE(pal::PostQueuedCompletionStatus(port_, 0, 0, &marker));
      waiter.join();
      ASSERT_TRUE(began) << "the first connection was never handed over";
      ASSERT_EQ(order.size(), kAccepts + 1u);
      std::size_t markerAt = 0;
      while (markerAt < order.size() && order[markerAt] != &marker) ++markerAt;
      // What the close owed: the last accept (accept socket closed), or every accept not yet
      // completed (listener closed).
      for (std::size_t i = markerAt + 1; i < order.size(); ++i) {
        const auto index = order[i] - overlapped.data();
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

// ---- a closed port and the packets it dropped ---------------------------------------------------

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
  Completion c = pal_test::Take(second, 1000);
  if (!c.ok || c.overlapped != overlapped) _exit(9);
  c = pal_test::Take(second, 1000);
  if (!c.ok || c.bytes != 5 || c.key != 55 || c.overlapped != nullptr) _exit(10);
  c = pal_test::Take(second, 0);  // nothing is left
  if (c.ok || c.overlapped != nullptr || c.error != pal::WAIT_TIMEOUT) _exit(11);
  _exit(0);
}

TEST(ClosedPortProbe, ItsLastReleaseLeavesTheOverlappedsItDroppedAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const LetGo how : {LetGo::Freed, LetGo::Reused}) {
    SCOPED_TRACE(how == LetGo::Freed ? "freed" : "reused");
    EXPECT_EXIT(DropThenLetGo(how), ::testing::ExitedWithCode(0), "");
  }
}

// ---- time-outs that do not fit an int -----------------------------------------------------------

// A wait of more than 2^31 ms (25 days, well short of INFINITE) must sleep like any other wait.
// Two waiters: one sleeps in epoll_wait, the other on its futex word; neither may spin.
TEST_F(ProbeTest, AWaitLongerThanTwentyFiveDaysSleeps) {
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
      const Completion c = pal_test::Take(port_, kVeryLong);
      EXPECT_TRUE(c.ok);
    });
    handles[static_cast<std::size_t>(i)] = threads.back().native_handle();
  }
  ASSERT_TRUE(pal_test::WaitUntil([&] { return started == kWaiters; }, 5s));
  ASSERT_TRUE(pal_test::WaitUntil(
      [&] {
        for (pid_t tid : tids) {
          const long n = SyscallOf(tid);
          if (n == SYS_epoll_wait || n == SYS_epoll_pwait) return true;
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

// ---- what a receive or send hands back ----------------------------------------------------------

// WSARecvFrom on a connected stream socket receives like WSARecv (the sender is the peer): the
// bytes the peer sent land in the buffer, and are not thrown away.
TEST_F(ProbeTest, ReceiveFromOnAStreamDeliversThePeersBytes) {
  Fd peer;
  const pal::SOCKET s = Connected(&peer);
  ASSERT_EQ(::send(peer.Get(), "hello", 5, 0), 5);
  ASSERT_TRUE(PollFor(static_cast<int>(s), POLLIN));
  Op receive;
  const int r = pal::WSARecvFrom(s, &receive.wsabuf, 1, &receive.bytes, &receive.flags,
                                 reinterpret_cast<sockaddr*>(&receive.peer), &receive.peerLength,
                                 &receive.overlapped, nullptr);
  ASSERT_TRUE(r == 0 || Pending(r)) << pal::WSAGetLastError();
  const Completion c = Next(5000);
  ASSERT_EQ(c.overlapped, &receive.overlapped);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.bytes, 5u);
  EXPECT_EQ(std::string(receive.buffer, 5), "hello");
}

// Datagram sends: a zero-length WSASend on a connected datagram socket sends an empty datagram,
// and a socket that WSASendTo bound implicitly has a local address.
TEST_F(ProbeTest, DatagramSendsOfNothingAndImplicitBinding) {
  std::uint16_t number = 0;
  const pal::SOCKET receiver = Bound(SOCK_DGRAM, &number);
  const sockaddr_in to = LoopbackIn(number);
  {
    SCOPED_TRACE("empty datagram through WSASend on a connected socket");
    const pal::SOCKET s = Tied(SOCK_DGRAM);
    ASSERT_EQ(pal::connect(s, AsAddress(to), sizeof(to)), 0);
    Op send;
    send.wsabuf.len = 0;
    ASSERT_EQ(pal::WSASend(s, &send.wsabuf, 1, &send.bytes, 0, &send.overlapped, nullptr), 0);
    EXPECT_EQ(Next(1000).overlapped, &send.overlapped);
    pollfd p{static_cast<int>(receiver), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 1000), 1) << "no datagram arrived";
    char drain[16];
    while (::recv(static_cast<int>(receiver), drain, sizeof(drain), MSG_DONTWAIT) >= 0) {
    }
  }
  {
    SCOPED_TRACE("getsockname after WSASendTo");
    const pal::SOCKET s = Tied(SOCK_DGRAM);
    Op send;
    send.wsabuf.len = 1;
    ASSERT_EQ(pal::WSASendTo(s, &send.wsabuf, 1, &send.bytes, 0, AsAddress(to), sizeof(to), &send.overlapped, nullptr),
              0);
    EXPECT_EQ(Next(1000).overlapped, &send.overlapped);
    sockaddr_in local{};
    int length = sizeof(local);
    EXPECT_EQ(pal::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length), 0) << pal::WSAGetLastError();
    EXPECT_NE(local.sin_port, 0);
  }
}

}  // namespace
