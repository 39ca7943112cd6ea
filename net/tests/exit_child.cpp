// A program whose sockets are still there when main returns, run by exit_test.cpp: the worker
// loops must not hold up the exit, and a socket that the connection registry still holds is
// released at exit, after the thread pool has gone, under the socket lock that outlives the
// registry. An observer built before every framework global prints what is left at the very end.
//
//   held          a datagram socket with its receive in flight, held by the registry
//   notification  the last socket releases itself inside its OnData, and main returns at once
//   exiting       std::exit is called inside the datagram socket's OnData, on a worker loop
//   exiting-stream the same inside a stream child's OnData
//   sending       a listener (held by the registry) whose child sends without end, inside its
//                 OnData, to a client that reads nothing; main returns while it waits
//   retrying      a listener (held by the registry) whose accept could not be posted for want
//                 of descriptors waits on the sweep for it; main returns before a sweep
//   retrying-loop the same listener released on a worker loop inside a notification, once the
//                 pool has begun to stop: the loop ends right after
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "core/startup_order.h"
#include "net/tests/net_test_support.h"
#include "registry/network.h"
#include "registry/tests/process_support.h"
#include "threadpool/thread_pool.h"

namespace {

std::atomic<int> destroyed{0};

struct Observer {
  ~Observer() {
    rytest::Observe("final.socket_users", socketUsers.load());
    rytest::Observe("final.controller", rySocketController::Instance() != nullptr);
    rytest::Observe("final.destroyed", destroyed.load());
  }
};

class Datagram : public rySocket {
 public:
  Datagram() : rySocket(kDatagram, 0, 0, 0) {}
  ~Datagram() override { destroyed.fetch_add(1); }
  void OnData(const char*, int, const ryAddress*) override {
    if (onData) onData();
    if (releaseOnData.exchange(false)) Release();
  }
  std::atomic<bool> releaseOnData{false};
  std::function<void()> onData;  // set before the datagram is sent
};

}  // namespace

// Built first and destroyed last of all the process globals.
RY_STARTUP(0) Observer observer;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto* s = new Datagram;
  rynet::Published();
  rytest::Observe("main.receives", s->receives.Count());
  rytest::Observe("main.workers", rySocketController::Instance()->workers.Count());
  if (mode == "held") {
    ryNetwork::Instance()->Hold(s);
    s->Release();  // the registry's reference is the only one now
    return 0;
  }
  if (mode == "notification") {
    sockaddr_in to = rynet::LoopbackIn(rynet::HostPort(s->localAddress));
    s->releaseOnData = true;
    rynet::Published();  // what main did with the socket comes before its OnData
    rynet::Fd plain(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::sendto(plain.Get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    rynet::WaitFor([] { return destroyed.load() == 1; }, 5000);
    return 0;  // the controller may still be going on a pool thread
  }
  if (mode == "exiting") {
    sockaddr_in to = rynet::LoopbackIn(rynet::HostPort(s->localAddress));
    s->onData = [] { std::exit(0); };
    rynet::Published();  // the hook, to the loops
    rynet::Fd plain(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::sendto(plain.Get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    rynet::WaitFor([] { return false; }, 20000);  // the exit comes from the notification
    return 4;
  }
  if (mode == "exiting-stream") {
    s->Release();
    auto* listener = new rynet::Probe(0);
    listener->childOnData = [](rynet::Probe*, const char* data, int) {
      if (data[0] == 'm') std::exit(0);
    };
    listener->sckListen();
    rynet::Fd client = rynet::ConnectTo(rynet::HostPort(listener->localAddress));
    rynet::SendAll(client.Get(), "go", 2);
    rynet::WaitFor([] { return false; }, 200);  // the accept's first data opens the child
    rynet::SendAll(client.Get(), "more", 4);   // and this exits
    rynet::WaitFor([] { return false; }, 20000);
    return 4;
  }
  if (mode == "sending") {
    s->Release();
    auto* listener = new rynet::Probe(0);
    std::atomic<int> sent{0};
    listener->childOnData = [&sent](rynet::Probe* child, const char*, int) {
      const std::string piece(1400, 'p');
      while (child->sckSend(piece.data(), 1400, nullptr, pal::INFINITE)) sent++;
    };
    listener->sckListen();
    ryNetwork::Instance()->Hold(listener);
    rynet::Fd client = rynet::ConnectTo(rynet::HostPort(listener->localAddress));
    rynet::SendAll(client.Get(), "go", 2);
    rynet::WaitFor([] { return false; }, 200);  // the accept's first data opens the child
    rynet::SendAll(client.Get(), "more", 4);   // and this starts the endless sends
    // Wait until the sends have filled what the system buffers and one is waiting.
    int last = -1;
    for (int i = 0; i < 200 && sent.load() != last; ++i) {
      last = sent.load();
      rynet::WaitFor([] { return false; }, 50);
    }
    rytest::Observe("main.sent_some", sent.load() > 0);
    listener->Release();  // the registry's reference stays
    client.Take();        // left open: the peer never reads, never closes
    return 0;
  }
  if (mode == "retrying" || mode == "retrying-loop") {
    auto* listener = new rynet::Probe(0);
    {
      rynet::NoSpareDescriptors none;
      if (!none.Set()) return 3;
      listener->sckListen();  // listens, but its accept socket cannot be made
    }
    rytest::Observe("main.accepts", listener->accepts.Count());
    if (mode == "retrying") {
      s->Release();
      // Gone before the registry holds the listener: its going (on a loop) would otherwise let
      // the registry's object go there.
      rynet::WaitFor([] { return destroyed.load() == 1; }, 5000);
      ryNetwork::Instance()->Hold(listener);
      listener->Release();  // the registry's reference stays
      return 0;
    }
    std::atomic<bool> inside{false};
    s->onData = [listener, &inside] {
      inside.store(true);
      rynet::WaitFor([] { return ryThreadPool::Stopping(); }, 5000);
      listener->Release();
    };
    s->releaseOnData = true;
    sockaddr_in to = rynet::LoopbackIn(rynet::HostPort(s->localAddress));
    rynet::Published();
    rynet::Fd plain(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::sendto(plain.Get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    rynet::WaitFor([&inside] { return inside.load(); }, 5000);
    return 0;  // the notification goes on while the pool stops
  }
  return 2;
}
