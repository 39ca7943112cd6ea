// Helper program of exit_test.cpp: links the registries alone and prints, as "key value" lines,
// what it sees at the moments of its exit that show the registries' teardown:
//   lookup_close.*  while the pipe lookup is being destroyed (its network's inner object is told)
//   network_held.*  while ryNetwork is being destroyed (its held object is let go), after the
//                   lookup has gone
//   final.*         after every process global has been destroyed
// Mode "last" (the default): the lookup is the last range-set holder when it goes. Mode
// "array-outlives": a pointer array with a block lives on after the lookup, until just before
// the range-node pool itself goes.
#include <cstring>

#include "core/array.h"
#include "core/range_set.h"
#include "core/startup_order.h"
#include "core/string.h"
#include "registry/file_manager.h"
#include "registry/network.h"
#include "registry/pipe.h"
#include "registry/tests/process_support.h"

namespace {

using rytest::Observe;

long long Set(const void* p) { return p != nullptr ? 1 : 0; }

void ObserveInstances(const char* prefix) {
  char key[64];
  std::snprintf(key, sizeof key, "%s.network", prefix);
  Observe(key, Set(ryNetwork::Instance()));
  std::snprintf(key, sizeof key, "%s.lookup", prefix);
  Observe(key, Set(ryPipe::Impl::Lookup::Instance()));
  std::snprintf(key, sizeof key, "%s.file_manager", prefix);
  Observe(key, Set(ryIO_FileManager::Instance()));
  std::snprintf(key, sizeof key, "%s.range_users", prefix);
  Observe(key, ryRangePoolUsers.load());
  std::snprintf(key, sizeof key, "%s.range_chunks", prefix);
  Observe(key, ryRangePool.ChunkCount());
}

class InnerProbe : public ryPipe::Impl::Network::Inner {
 public:
  void Close() override {
    ObserveInstances("lookup_close");
    Observe("lookup_close.range_nodes", ryPipe::Impl::Lookup::Instance()->Ranges().Nodes());
  }
  ~InnerProbe() override { Observe("lookup_close.inner_destroyed", 1); }
};

class HeldProbe : public ryObject {
 public:
  ~HeldProbe() override { ObserveInstances("network_held"); }
};

// Observes after every other process global: built first, destroyed last.
struct FinalObserver {
  ~FinalObserver() { ObserveInstances("final"); }
};
RY_STARTUP(0) FinalObserver finalObserver;

// Built after the range-node pool and destroyed before it, but after ryNetwork and the lookup:
// a range-set holder that outlives the registries when main gives it a block.
RY_STARTUP(RY_STEP_SOCKET_LOCK) ryArray<ryObject*> lateArray;

}  // namespace

int main(int argc, char** argv) {
  const bool arrayOutlives = argc > 1 && std::strcmp(argv[1], "array-outlives") == 0;
  ObserveInstances("main");
  if (arrayOutlives) {
    static ryObject element;  // never released: the array holds a bare pointer
    lateArray.Append(&element);
  }

  auto* held = new HeldProbe;
  ryNetwork::Instance()->Hold(held);
  held->Release();

  auto* inner = new InnerProbe;
  auto* network = new ryPipe::Impl::Network(inner);
  inner->Release();
  ryPipe::Impl::Lookup::Instance()->SetNetwork(network);
  network->Release();
  return 0;
}
