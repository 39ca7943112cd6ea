// Threads, process and thread ids, priorities.
#pragma once

#include "pal/handle.h"

namespace pal {

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

inline constexpr DWORD CREATE_SUSPENDED = 0x4;  // not supported: CreateThread fails with it

inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;  // GetThreadPriority on a bad handle

// Starts a thread at once. The handle is signalled when the thread has returned; closing it
// does not stop the thread. threadId (optional) receives the kernel thread id. NULL on failure.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                    DWORD* threadId);

// The exit code of a thread that has returned; FALSE while it runs or for a bad handle.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);

// A pseudo handle that stands for the calling thread; closing it does nothing.
HANDLE GetCurrentThread();
// A pseudo handle that stands for the calling process.
HANDLE GetCurrentProcess();

// Maps the Windows priority of the calling thread's pseudo handle (or of a thread handle) onto
// the nice value of that kernel thread, relative to the process's value at start: lowest +2,
// below normal +1, normal 0, above normal -1, highest -2. Going below the start value needs the
// right to raise priority; without it the call fails (ERROR_ACCESS_DENIED) and the thread keeps
// its priority. Other values fail with ERROR_INVALID_PARAMETER.
BOOL SetThreadPriority(HANDLE thread, int priority);
// The priority last set with SetThreadPriority for that thread (THREAD_PRIORITY_NORMAL if none;
// THREAD_PRIORITY_ERROR_RETURN for a handle that is not a thread).
int GetThreadPriority(HANDLE thread);

DWORD GetCurrentThreadId();   // the kernel thread id
DWORD GetCurrentProcessId();  // the process id

void Sleep(DWORD milliseconds);

// The process mask from the scheduler affinity; the system mask from the online processors.
BOOL GetProcessAffinityMask(HANDLE process, DWORD_PTR* processMask, DWORD_PTR* systemMask);

namespace testing {
// Makes the next `count` calls of CreateThread fail as if the system had no resources left.
// For tests of the failure paths of thread creation.
void FailNextCreateThreads(unsigned count);
}  // namespace testing

}  // namespace pal
