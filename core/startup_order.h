// The order in which the process-wide objects are built before main and torn down after it.
//
// Each global is defined in the file of the code it belongs to, marked with its step below
// (RY_STARTUP(step)); the compiler builds marked objects in rising step order across all files
// and destroys them in reverse, before any unmarked global. So the order is fixed here, in one
// place, and never left to the order in which files are linked.
//
//   step  object                                   defined in
//   1     harness channel name                     apps/shmbench
//   2     harness server count                     apps/shmbench (constant-initialised)
//   3     harness client count                     apps/shmbench (constant-initialised)
//   4     string pool                              core/string.cpp
//   5     range-node pool                          core/range_set.cpp
//   6     range-node pool users                    core/range_set.cpp (constant-initialised)
//   7     socket users                             net/socket_globals.cpp
//   8     socket lock                              net/socket_globals.cpp
//   9     ryNetwork                                registry/network.cpp
//   10    ryPipe::Impl::Lookup                     registry/pipe.cpp
//   11    pipe subscription factory                registry/subscription.cpp
//   12    ryIO_FileManager                         registry/file_manager.cpp
//   13    live-thread counter                      threadpool
//   14    ryThreadPool                             threadpool
//
// A global that nothing names would be dropped by the linker from its static library, so the
// libraries that hold such globals name them to the linker (see registry/CMakeLists.txt and
// net/CMakeLists.txt).
#pragma once

#define RY_STARTUP_PRIORITY_BASE 1000
// Marks a global definition with its start-up step.
#define RY_STARTUP(step) __attribute__((init_priority(RY_STARTUP_PRIORITY_BASE + (step))))

#define RY_STEP_CHANNEL_NAME 1
#define RY_STEP_SERVER_COUNT 2
#define RY_STEP_CLIENT_COUNT 3
#define RY_STEP_STRING_POOL 4
#define RY_STEP_RANGE_POOL 5
#define RY_STEP_RANGE_POOL_USERS 6
#define RY_STEP_SOCKET_USERS 7
#define RY_STEP_SOCKET_LOCK 8
#define RY_STEP_NETWORK 9
#define RY_STEP_PIPE_LOOKUP 10
#define RY_STEP_SUBSCRIPTION_FACTORY 11
#define RY_STEP_FILE_MANAGER 12
#define RY_STEP_LIVE_THREADS 13
#define RY_STEP_THREAD_POOL 14
