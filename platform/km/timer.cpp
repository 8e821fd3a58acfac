// DPCs and timers on km::Clock. A DPC queued at DISPATCH_LEVEL waits on its
// thread's queue until the level drops, so a completion routine that queues one
// finishes (and releases its locks) before the DPC runs - as on the processor.
#include "platform/km/timer.h"

#include <mutex>

namespace {

// Runs deferred routines and timers on the clock's schedule. Setting a timer schedules its clock
// event; expiry signals the timer, schedules the next period if there is one, then queues the DPC.
// A queued DPC either runs inside the insert call or joins a list private to the calling thread,
// which is drained later in first-in, first-out order. The inserted flag ties these paths
// together: it is claimed on insert and cleared just before the routine runs or on removal.
struct ThreadDpcQueue {
    KDPC* head = nullptr;
    KDPC* tail = nullptr;
};
thread_local ThreadDpcQueue dpcQueue;

void runDpc(PKDPC dpc) {
    km::AtDispatchLevel level;
    // Cleared before the routine is called, so the routine may queue its own DPC again.
    dpc->inserted.store(false);
    dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
}

void timerExpired(km::ClockEvent& event, void* context) {
    auto* timer = static_cast<PKTIMER>(context);
    {
        // Waking waiters goes through the same path as events.
        auto* asEvent = reinterpret_cast<PKEVENT>(&timer->Header);
        KeSetEvent(asEvent, IO_NO_INCREMENT, FALSE);
    }
    // Counted from the old deadline, not from now, so lateness does not add up: due at 5 ms with
    // period 10 gives 15, then 25. Scheduling comes before the DPC, so a DPC that cancels the
    // timer also stops the next expiry.
    if (timer->periodMs > 0) km::clock().schedule(event, event.deadline + timer->periodMs * km::kMillisecond);
    if (timer->dpc) KeInsertQueueDpc(timer->dpc, nullptr, nullptr);
}

km::Nanoseconds deadlineFor(LARGE_INTEGER dueTime) {
    km::Clock& clock = km::clock();
    // A relative -10000 becomes now + 1,000,000 ns (1 ms); an absolute 50000 becomes 5,000,000 ns
    // whatever the time is now.
    return dueTime.QuadPart < 0 ? clock.now() - dueTime.QuadPart * 100 : dueTime.QuadPart * 100;
}

}  // namespace

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
    dpc->inserted.store(false);
    dpc->nextQueued = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2) {
    // A DPC already queued keeps its first arguments; the second caller gets FALSE before it can
    // overwrite them.
    if (dpc->inserted.exchange(true)) return FALSE;
    dpc->SystemArgument1 = systemArgument1;
    dpc->SystemArgument2 = systemArgument2;
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        runDpc(dpc);
        return TRUE;
    }
    dpc->nextQueued = nullptr;
    if (dpcQueue.tail)
        dpcQueue.tail->nextQueued = dpc;
    else
        dpcQueue.head = dpc;
    dpcQueue.tail = dpc;
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
    KDPC* previous = nullptr;
    // Searches the calling thread's list alone; a DPC waiting on another thread yields FALSE and
    // stays queued.
    for (KDPC* d = dpcQueue.head; d; previous = d, d = d->nextQueued) {
        if (d != dpc) continue;
        (previous ? previous->nextQueued : dpcQueue.head) = d->nextQueued;
        if (dpcQueue.tail == d) dpcQueue.tail = previous;
        d->inserted.store(false);
        return TRUE;
    }
    return FALSE;
}

namespace km {
void drainThreadDpcs() {
    while (KDPC* dpc = dpcQueue.head) {
        // Unlinked before it runs, since the routine may link the same object again.
        dpcQueue.head = dpc->nextQueued;
        if (!dpcQueue.head) dpcQueue.tail = nullptr;
        dpc->nextQueued = nullptr;
        runDpc(dpc);
    }
}
}  // namespace km

void KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
    timer->Header.kind = type == NotificationTimer ? DISPATCHER_HEADER::Kind::NotificationTimer
                                                   : DISPATCHER_HEADER::Kind::SynchronizationTimer;
    timer->Header.signalState.store(0);
    timer->event = km::ClockEvent{};
    timer->event.routine = timerExpired;
    timer->event.context = timer;
    timer->dpc = nullptr;
    timer->periodMs = 0;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) { return KeSetTimerEx(timer, dueTime, 0, dpc); }

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc) {
    const BOOLEAN wasSet = km::clock().cancel(timer->event) ? TRUE : FALSE;
    timer->Header.signalState.store(0);
    timer->dpc = dpc;
    timer->periodMs = periodMs;
    km::clock().schedule(timer->event, deadlineFor(dueTime));
    return wasSet;
}

// Stops the coming expiry but leaves the signal state, and a DPC already queued, as they are.
BOOLEAN KeCancelTimer(PKTIMER timer) { return km::clock().cancel(timer->event) ? TRUE : FALSE; }

BOOLEAN KeReadStateTimer(PKTIMER timer) { return timer->Header.signalState.load() ? TRUE : FALSE; }

ULONGLONG KeQueryInterruptTime() { return ULONGLONG(km::clock().now() / 100); }

void KeQuerySystemTime(PLARGE_INTEGER currentTime) { currentTime->QuadPart = LONGLONG(KeQueryInterruptTime()); }

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
    // Ticks per second for 100 ns units: a difference of 25,000 is 2.5 ms.
    if (frequency) frequency->QuadPart = 10'000'000;
    LARGE_INTEGER counter;
    counter.QuadPart = LONGLONG(KeQueryInterruptTime());
    return counter;
}

void KeStallExecutionProcessor(ULONG microseconds) {
    km::clock().stall(km::Nanoseconds(microseconds) * km::kMicrosecond);
}
