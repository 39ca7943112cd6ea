// The process's pipe subscription factory.
#include "registry/subscription.h"

#include "core/startup_order.h"

// Named to the linker in registry/CMakeLists.txt, so that it is part of every program even
// where nothing asks it for an object.
RY_STARTUP(RY_STEP_SUBSCRIPTION_FACTORY) ryPipeSubscriptionFactory ryPipeSubscriptions;
