// The file manager and its process global.
#include "registry/file_manager.h"

#include "core/startup_order.h"
#include "pal/event.h"
#include "pal/handle.h"

ryIO_FileManager::ryIO_FileManager() noexcept
    : event_(pal::CreateEventA(nullptr, pal::FALSE, pal::FALSE, nullptr)) {}

ryIO_FileManager::~ryIO_FileManager() {
  // The list first: a record that is in both containers is then held only by the tree, whose
  // clear hands it back to the tree's factory before the factory goes.
  files_.Clear();
  byName_.Clear();
  if (pal::HANDLE event = event_) {
    event_ = nullptr;
    pal::CloseHandle(event);
  }
  // Then the members in reverse: the tree with its factory, the list, the lock; the singleton
  // base clears the instance last.
}

// The one file manager of the process: built after the subscription factory and before the
// thread pool's globals, destroyed in reverse. Named to the linker in registry/CMakeLists.txt,
// as no code refers to it by name.
RY_STARTUP(RY_STEP_FILE_MANAGER) ryIO_FileManager ryFileManager;
