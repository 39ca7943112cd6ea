// The pipe lookup and its process global.
#include "registry/pipe.h"

#include "core/startup_order.h"

namespace ryPipe::Impl {

Lookup::Lookup() {
  // A failed call leaves the identifier all zero; the lookup works the same either way.
  pal::UuidCreate(&id_);
  // Counted in before the set takes its first node, so that no clear of the pool can run while
  // the set holds nodes. The pool and the count are built before every registry.
  ryRangePoolAddUser();
  ranges_.Add(0, 1);
}

Lookup::~Lookup() {
  if (Network* network = network_.exchange(nullptr, std::memory_order_acq_rel)) {
    if (Network::Inner* inner = network->TakeInner()) {
      inner->Close();
      inner->Release();
    }
    network->Release();
  }
  // The nodes go back before the count is lowered: when the count falls to 0 the pool frees its
  // chunks, and with them every node still out.
  ranges_.Clear();
  ryRangePoolRemoveUser();
  // Then the members in reverse: the identifier, the (empty) network slot and range set, the
  // lock, the connections tree and the junctions tree (each releases its members, then deletes
  // its lock); the singleton base clears the instance last.
}

void Lookup::SetNetwork(Network* network) {
  if (network != nullptr) network->AddRef();
  if (Network* before = network_.exchange(network, std::memory_order_acq_rel)) before->Release();
}

}  // namespace ryPipe::Impl

// The one pipe lookup of the process: built after ryNetwork and the range-node pool, destroyed
// before both. Named to the linker in registry/CMakeLists.txt, as no code refers to it by name.
RY_STARTUP(RY_STEP_PIPE_LOOKUP) ryPipe::Impl::Lookup ryPipeLookup;
