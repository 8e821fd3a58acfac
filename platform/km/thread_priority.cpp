// Completion thread priority; see thread_priority.h. On Linux the nice value
// belongs to each thread (setpriority on the thread id), so raising one
// thread leaves the rest of the process alone.
#include "platform/km/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>

namespace km {

namespace {

id_t threadId() { return id_t(::syscall(SYS_gettid)); }

// What setRealTime replaced, for the probe to put back.
thread_local int savedPolicy = SCHED_OTHER;
thread_local sched_param savedParam{};

bool systemSetRealTime(int priority) {
    int policy = SCHED_OTHER;
    sched_param old{};
    if (pthread_getschedparam(pthread_self(), &policy, &old) != 0) return false;
    sched_param wanted{};
    wanted.sched_priority = priority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &wanted) != 0) return false;
    savedPolicy = policy;
    savedParam = old;
    return true;
}

bool systemUndoRealTime() { return pthread_setschedparam(pthread_self(), savedPolicy, &savedParam) == 0; }

bool systemSetNice(int nice) { return ::setpriority(PRIO_PROCESS, threadId(), nice) == 0; }

int systemNice() {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, threadId());
    return errno == 0 ? nice : 0;
}

int systemRealTimeLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > rlim_t(INT_MAX)) return INT_MAX;
    return int(limit.rlim_cur);
}

constexpr SchedulingCalls kSystemCalls{systemSetRealTime, systemUndoRealTime, systemSetNice, systemNice,
                                       systemRealTimeLimit};

// The process's request: set once, read by every completion thread as it starts.
std::once_flag decided;
ThreadPriority granted;
std::atomic<bool> requested{false};

}  // namespace

const SchedulingCalls& systemSchedulingCalls() { return kSystemCalls; }

ThreadPriority probePriority(const SchedulingCalls& calls) {
    // A user allowed some real-time priority, but less than ours, still gets
    // real-time scheduling at the most it may take.
    const int limit = calls.realTimeLimit();
    for (const int priority : {kRealTimePriority, limit}) {
        if (priority < 1 || priority > kRealTimePriority) continue;
        if (calls.setRealTime(priority)) {
            calls.undoRealTime();
            return {PriorityKind::RealTime, priority};
        }
        if (priority == limit) break;
    }
    const int before = calls.nice();
    if (before > kRaisedNice && calls.setNice(kRaisedNice)) {
        calls.setNice(before);
        return {PriorityKind::Raised, kRaisedNice};
    }
    return {PriorityKind::Normal, 0};
}

ThreadPriority requestCompletionPriority() {
    std::call_once(decided, [] {
        granted = probePriority(kSystemCalls);
        requested.store(true, std::memory_order_release);
    });
    return granted;
}

void takeCompletionPriority() {
    if (!requested.load(std::memory_order_acquire)) return;
    switch (granted.kind) {
        case PriorityKind::RealTime: (void)kSystemCalls.setRealTime(granted.level); break;
        case PriorityKind::Raised: (void)kSystemCalls.setNice(granted.level); break;
        case PriorityKind::Normal: break;
    }
}

std::string describe(const ThreadPriority& priority) {
    switch (priority.kind) {
        case PriorityKind::RealTime: return "real-time priority (SCHED_FIFO " + std::to_string(priority.level) + ")";
        case PriorityKind::Raised: return "raised priority (nice " + std::to_string(priority.level) + ")";
        case PriorityKind::Normal: break;
    }
    return "normal priority (no raise granted)";
}

}  // namespace km
