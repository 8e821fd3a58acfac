// Dispatcher objects - events, mutexes, timers - and the waits on them. A
// signal wakes the threads waiting on its object, not every waiting thread.
// Waiting is allowed only below DISPATCH_LEVEL (a zero timeout is a poll and
// allowed at DISPATCH_LEVEL, as on the real kernel). Timeouts are measured on
// km::Clock, so they expire on a manual clock only as a test advances it.
#pragma once

#include <atomic>

#include "platform/km/clock.h"
#include "platform/km/irql.h"
#include "platform/km/status.h"

enum EVENT_TYPE { NotificationEvent, SynchronizationEvent };
enum KWAIT_REASON { Executive = 0, UserRequest = 13 };
enum KPROCESSOR_MODE : CHAR { KernelMode = 0, UserMode = 1 };
enum TIMER_TYPE { NotificationTimer, SynchronizationTimer };

using KPRIORITY = LONG;
inline constexpr KPRIORITY IO_NO_INCREMENT = 0;
inline constexpr KPRIORITY EVENT_INCREMENT = 1;

struct DISPATCHER_HEADER {
    enum class Kind : UCHAR { NotificationEvent, SynchronizationEvent, Mutex, NotificationTimer, SynchronizationTimer };
    Kind kind = Kind::NotificationEvent;
    std::atomic<LONG> signalState{0};
    // An event that stands for one in another process: KeSetEvent calls
    // `signalled`(signalContext) after it set this one, at the caller's
    // level (dispatch level included), so the call must not wait or
    // allocate. Set once, before the event is handed out; null otherwise.
    void (*signalled)(void* context) = nullptr;
    void* signalContext = nullptr;
};

struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

struct KMUTEX {
    DISPATCHER_HEADER Header;
    std::atomic<ULONG_PTR> owner{0};
    ULONG recursion = 0;
    ULONG level = 0;
};
using PKMUTEX = KMUTEX*;
using PRKMUTEX = KMUTEX*;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
void KeClearEvent(PRKEVENT event);
LONG KeResetEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

void KeInitializeMutex(PRKMUTEX mutex, ULONG level);
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PRKMUTEX mutex);

// `object` is a KEVENT, KMUTEX or KTIMER. `timeout`: null waits for ever;
// negative is relative, in 100 ns units; zero polls. STATUS_SUCCESS or
// STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);

// Waits the interval (negative, relative, 100 ns units) on km::Clock.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);

namespace km {

// Token of the calling thread, never 0; what mutexes and spin locks record as owner.
ULONG_PTR currentThreadToken();

// For tests of who a signal wakes: the threads waiting on `object` now, and
// how many wake-ups signals and clocks have sent to waiting threads so far.
size_t threadsWaitingOn(const void* object);
uint64_t wakeupsSent();

// RAII ownership of a KMUTEX at passive level.
class MutexGuard {
public:
    explicit MutexGuard(KMUTEX& mutex) : mutex_(mutex) {
        KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE, nullptr);
    }
    ~MutexGuard() { KeReleaseMutex(&mutex_, FALSE); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    KMUTEX& mutex_;
};

}  // namespace km
