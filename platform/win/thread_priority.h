// What SetThreadPriority obtained from the system for a thread, and the calls
// it makes to obtain it. The system grants real-time scheduling only to a
// privileged user or one with a real-time limit (RLIMIT_RTPRIO); otherwise a
// raised priority (a lower nice value, also a privilege), otherwise nothing,
// and that is normal, not an error: the thread runs on as it is. The order
// and the figures are those of the host's completion threads
// (platform/km/thread_priority.h).
//
// Any thread. Never waits.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include "platform/km/thread_priority.h"
#include "platform/win/windows.h"

namespace win {

// What the thread runs at since its last SetThreadPriority (Normal before
// any). FALSE with ERROR_INVALID_HANDLE for a handle that is no thread.
BOOL grantedThreadPriority(HANDLE thread, km::ThreadPriority* granted);

// The calls that change another thread's scheduling; tests replace them to
// try each refusal.
struct ThreadSchedulingCalls {
    bool (*setRealTime)(pthread_t thread, int priority);  // SCHED_FIFO at `priority`
    bool (*setNormal)(pthread_t thread);                  // back to the normal scheduler
    bool (*setNice)(pid_t threadId, int nice);
    int (*realTimeLimit)();  // the highest real-time priority the user may take without privilege
};
const ThreadSchedulingCalls& systemThreadSchedulingCalls();
// Null puts the system's back.
void useThreadSchedulingCalls(const ThreadSchedulingCalls* calls);

}  // namespace win
