// The connection registry and its process global.
#include "registry/network.h"

#include "core/startup_order.h"

ryNetwork::ryNetwork() noexcept = default;

ryNetwork::~ryNetwork() {
  // The members then go in reverse order: the lock, the arrays (last first), the texts (second
  // first), the held slot (empty by now); the singleton base clears the instance last.
  ReleaseHeld();
}

void ryNetwork::Hold(ryObject* object) {
  if (object != nullptr) object->AddRef();
  if (ryObject* before = held_.exchange(object, std::memory_order_acq_rel)) before->Release();
}

void ryNetwork::ReleaseHeld() {
  // Cleared before the release, so that code the release runs finds nothing held.
  if (ryObject* object = held_.exchange(nullptr, std::memory_order_acq_rel)) object->Release();
}

// The one registry of the process: built after the socket layer's lock and before the pipe
// lookup, destroyed in reverse. No code refers to this object by name (it is reached through
// ryNetwork::Instance()), so registry/CMakeLists.txt names it to the linker to keep it in every
// program.
RY_STARTUP(RY_STEP_NETWORK) ryNetwork ryNetworkRegistry;
