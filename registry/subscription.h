// Pipe subscriptions and the process-wide factory they come from.
//
// Ownership: the factory owns every subscription object it builds (64 to a batch); an object
// handed out by Get() carries one reference for its taker and goes back to the factory when
// its last reference goes. The factory is a global built before main and destroyed at exit
// (core/startup_order.h); nothing in this framework asks it for an object yet.
#pragma once

#include "core/factory.h"
#include "net/address.h"

// A subscription to what is published under a key of type K.
template <class K>
class rySubscription {
 public:
  // One pooled subscription record. What a subscription carries lies outside this framework;
  // only the factory's type needs it.
  class Obj : public ryFObject {};
};

using ryPipeSubscriptionFactory = ryFManager<rySubscription<ryAddress>::Obj, 64>;

// The process's factory of pipe subscriptions: built right after the pipe lookup and destroyed
// right before it.
extern ryPipeSubscriptionFactory ryPipeSubscriptions;
