// The process-wide registry of network connections.
//
// Ownership: the one ryNetwork is a global built before main and destroyed at exit
// (core/startup_order.h); code reaches it through ryNetwork::Instance(). It holds one counted
// reference on its held object (set by whoever gives it one, let go by ReleaseHeld or by its
// destruction), owns its two texts and its three connection arrays. The arrays hold bare
// pointers (no references) and stay empty in this system.
#pragma once

#include <atomic>

#include "core/array.h"
#include "core/lock.h"
#include "core/object.h"
#include "core/singleton.h"
#include "core/string.h"

class ryNetwork : public rySingleton<ryNetwork> {
 public:
  // The element type of the connection arrays. What a connection is lies outside this
  // framework; only the arrays' type needs it.
  class Connection : public ryObject {};

  // Publishes the instance, then builds the members: no held object, two empty texts, three
  // empty arrays (no block until their first use) and an initialised lock.
  ryNetwork() noexcept;
  // Lets the held object go (as ReleaseHeld), deletes the lock, destroys the arrays last
  // first and the texts second first, and clears the instance.
  ~ryNetwork() override;

  // Gives the registry a reference on object to hold (a new one is taken; null holds nothing)
  // and lets go of the one held before, if any.
  void Hold(ryObject* object);

  // Lets the held object go: the member is cleared first, then the object released. Nothing
  // happens when nothing is held, so calling it twice releases the object once. The socket
  // layer calls it when its count of live sockets falls to one.
  void ReleaseHeld();

  // The held object, without a reference for the caller; for tests and diagnostics.
  ryObject* Held() const noexcept { return held_.load(std::memory_order_acquire); }

  // The arrays' state, for tests and diagnostics.
  ryArray<Connection*>& Connections(int which) noexcept { return connections_[which]; }
  const ryString& Text(int which) const noexcept { return which == 0 ? text1_ : text2_; }

 private:
  // Taken and cleared with exchanges, so that of two ReleaseHeld calls at once only one gets
  // the object (and releases it). acq_rel: the thread that takes the object sees it as the
  // thread that stored it left it.
  std::atomic<ryObject*> held_{nullptr};
  ryString text1_;
  ryString text2_;
  // Destroyed in reverse order, the last array first.
  ryArray<Connection*> connections_[3];
  ryCriticalSection lock_;
};
