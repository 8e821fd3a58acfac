// Timers and deferred procedure calls.
//
// A DPC queued at passive level runs at once at DISPATCH_LEVEL on the calling
// thread; queued at DISPATCH_LEVEL it runs when that thread's level drops below
// DISPATCH_LEVEL, as it would on the processor that queued it. Timer expiry
// runs the timer's DPC at DISPATCH_LEVEL on the clock's thread (real clock) or
// the thread advancing a manual clock.
#pragma once

#include "platform/km/clock.h"
#include "platform/km/dispatcher.h"

struct KDPC;
using PKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2);

struct KDPC {
    PKDEFERRED_ROUTINE DeferredRoutine = nullptr;
    PVOID DeferredContext = nullptr;
    PVOID SystemArgument1 = nullptr;
    PVOID SystemArgument2 = nullptr;
    std::atomic<bool> inserted{false};
    KDPC* nextQueued = nullptr;
};
using PRKDPC = KDPC*;

struct KTIMER {
    DISPATCHER_HEADER Header;
    km::ClockEvent event;
    PKDPC dpc = nullptr;
    LONG periodMs = 0;
};
using PKTIMER = KTIMER*;

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);

void KeInitializeTimer(PKTIMER timer);
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// dueTime: negative = relative, positive = absolute interrupt time, both in 100 ns units.
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc);
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);

// Time since boot in 100 ns units, from km::Clock.
ULONGLONG KeQueryInterruptTime();
void KeQuerySystemTime(PLARGE_INTEGER currentTime);
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);

// Busy-waits on the real clock; on a manual clock only accounts the stall.
void KeStallExecutionProcessor(ULONG microseconds);

namespace km {
// Runs the DPCs this thread queued at DISPATCH_LEVEL; called as its level drops.
void drainThreadDpcs();
}  // namespace km
