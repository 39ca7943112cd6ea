// Helper program of startup_test.cpp: links the framework as shmbench does and prints, as
// "key value" lines, what it sees at the moments that show the order of the process globals:
//   main.*          at the start of main
//   drain.*         as the thread pool's destruction begins draining its first worker list
//   lookup_close.*  while the pipe lookup is being destroyed (its network's inner object is told)
//   network_held.*  while ryNetwork is being destroyed (its held object is let go)
//   final.*         after every process global has been destroyed
// Like shmbench it keeps a pool text in a global built first (step 1), runs a job on the pool,
// and then returns from main, so that the whole exit sequence runs.
#include <atomic>

#include "core/range_set.h"
#include "core/startup_order.h"
#include "core/string.h"
#include "pal/handle.h"
#include "registry/file_manager.h"
#include "registry/network.h"
#include "registry/pipe.h"
#include "registry/subscription.h"
#include "registry/tests/process_support.h"
#include "threadpool/delegate.h"
#include "threadpool/thread_pool.h"

namespace {

using rytest::Observe;

long long Set(const void* p) { return p != nullptr ? 1 : 0; }

void ObserveServices(const char* prefix) {
  char key[64];
  const auto observe = [&](const char* what, long long value) {
    std::snprintf(key, sizeof key, "%s.%s", prefix, what);
    Observe(key, value);
  };
  observe("pool", Set(ryThreadPool::Instance()));
  observe("network", Set(ryNetwork::Instance()));
  observe("lookup", Set(ryPipe::Impl::Lookup::Instance()));
  observe("file_manager", Set(ryIO_FileManager::Instance()));
  observe("string_chunks", ryStringPool.ChunkCount());
  observe("range_chunks", ryRangePool.ChunkCount());
  observe("range_users", ryRangePoolUsers.load());
}

// Built first and destroyed last, after the string pool has been cleared: like shmbench's
// channel name, its pool buffer must then be left alone.
RY_STARTUP(RY_STEP_CHANNEL_NAME) ryString earlyText;

// Observes after every other process global.
struct FinalObserver {
  ~FinalObserver() { ObserveServices("final"); }
};
RY_STARTUP(0) FinalObserver finalObserver;

std::atomic<bool> drainSeen{false};
void OnDrain(std::int32_t priorityClass, bool finished) {
  if (finished || drainSeen.exchange(true)) return;
  ObserveServices("drain");
  Observe("drain.first_class", priorityClass);
}

class InnerProbe : public ryPipe::Impl::Network::Inner {
 public:
  void Close() override { ObserveServices("lookup_close"); }
};

class HeldProbe : public ryObject {
 public:
  ~HeldProbe() override { ObserveServices("network_held"); }
};

std::atomic<int> jobRuns{0};
void Job() { jobRuns.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

int main() {
  ObserveServices("main");
  Observe("main.subscription_batches", ryPipeSubscriptions.BatchCount());
  Observe("main.live_threads", ryThreadPool::LiveThreads().Count());

  earlyText = "a text in a string-pool block";

  // One job, so that the pool has a worker to drain at exit.
  ryThreadPool::ThreadSignal* signal = ryThreadPool::Instance()->Run(ryDelegate::Function(&Job));
  if (signal != nullptr) {
    Observe("main.job_wait", pal::WaitForSingleObject(signal->Event(), 60000));
    signal->Release();
  }
  Observe("main.job_runs", jobRuns.load());

  auto* held = new HeldProbe;
  ryNetwork::Instance()->Hold(held);
  held->Release();
  auto* inner = new InnerProbe;
  auto* network = new ryPipe::Impl::Network(inner);
  inner->Release();
  ryPipe::Impl::Lookup::Instance()->SetNetwork(network);
  network->Release();

  ryThreadPool::SetDrainObserver(&OnDrain);
  return 0;
}
