// Process-wide service objects.
#pragma once

#include <atomic>

#include "core/object.h"

// The base of a service of which at most one instance exists at a time: the instance is
// published from its construction to its destruction. Services are global objects built before
// main (see core/startup_order.h) and are never released through their count.
template <class T>
class rySingleton : public ryObject {
 public:
  // The live instance, or null.
  static T* Instance() noexcept {
    // Acquire pairs with the release in the constructor: a thread that sees the pointer sees the
    // object's base built. (Services are built before main, before any other thread exists.)
    return static_cast<T*>(instance_.load(std::memory_order_acquire));
  }

 protected:
  rySingleton() noexcept { instance_.store(this, std::memory_order_release); }
  // Clears the instance only while it is still this one: a service that is made again while
  // its previous instance is still being taken apart on another thread (the socket controller)
  // keeps its new instance published.
  ~rySingleton() override {
    rySingleton* self = this;
    instance_.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel,
                                      std::memory_order_relaxed);
  }

 private:
  // Kept as the base pointer: the object is not yet a T while this constructor runs.
  static inline std::atomic<rySingleton*> instance_{nullptr};
};
