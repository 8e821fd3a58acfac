// The priority of the threads that keep the bus's deadlines: the real clock's
// thread (microframes, timers and the DPCs they queue) and the bus's
// completion lane. A late completion starves the device, so where the
// system allows it these threads run at a real-time priority, else at a
// raised one, else as they are - quietly: a refusal is normal for a user
// without the privilege and changes nothing else.
//
// A process that streams for real (the host, the real-clock benchmark) asks
// once, before its machine starts: requestCompletionPriority() decides what
// the system grants and says so. Each completion thread then takes it as it
// starts (takeCompletionPriority). Processes that never ask (the tests, the
// tools) keep every thread at normal priority, so that a slow sanitized test
// thread never competes with the rest of the machine at real-time priority.
//
// Passive level, no locks held. Never waits; the description allocates.
#pragma once

#include <cstdint>
#include <string>

namespace km {

enum class PriorityKind : uint8_t {
    Normal,    // as the thread was created
    Raised,    // a lower nice value under the normal scheduler
    RealTime,  // SCHED_FIFO
};

struct ThreadPriority {
    PriorityKind kind = PriorityKind::Normal;
    int level = 0;  // RealTime: the SCHED_FIFO priority; Raised: the nice value

    bool operator==(const ThreadPriority&) const = default;
};

// The first choices. The real-time priority stays below the machine's own
// interrupt threads (50), so that the device's host controller, were it real,
// would still be served first.
inline constexpr int kRealTimePriority = 20;
inline constexpr int kRaisedNice = -10;

// The calls that change the calling thread's scheduling; tests replace them
// to try each refusal.
struct SchedulingCalls {
    bool (*setRealTime)(int priority);  // SCHED_FIFO at `priority`
    bool (*undoRealTime)();             // back to the scheduling before the last setRealTime
    bool (*setNice)(int nice);
    int (*nice)();
    int (*realTimeLimit)();  // the highest real-time priority the user may take without privilege
};
const SchedulingCalls& systemSchedulingCalls();

// What the system grants the calling thread, tried in order - real-time at
// kRealTimePriority, real-time at the user's limit below it, nice
// kRaisedNice - and the thread put back as it was.
ThreadPriority probePriority(const SchedulingCalls& calls);

// Once per process: decides (with probePriority) what the completion threads
// get from now on and returns it; later calls return the same.
ThreadPriority requestCompletionPriority();

// At the start of a completion thread: takes the priority the process asked
// for, if it asked. Keeps the thread as it is when the system refuses.
void takeCompletionPriority();

// "real-time priority (SCHED_FIFO 20)", "raised priority (nice -10)",
// "normal priority (no raise granted)".
std::string describe(const ThreadPriority& priority);

}  // namespace km
