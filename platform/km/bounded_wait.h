// A bounded wait on a kernel event that lets time pass on a manual clock, for
// callers that stand for a program waiting in real time (the wave port's
// application-side calls: a write waiting for room, a read waiting for
// frames, a drain). A timed KeWaitForSingleObject on a manual clock only
// watches time that another thread moves; this one moves it.
//
// On the real clock it is KeWaitForSingleObject with the time left. On a
// manual clock the waiter lets time pass: it runs the clock's events one at a time (bus microframes, timers),
// as a wait without a timeout does, until the event is signalled or the
// deadline is reached. When another thread is moving time, it waits for that;
// when nothing at all is scheduled, time moves on in small steps.
#pragma once

#include "platform/km/clock.h"
#include "platform/km/dispatcher.h"

namespace km {

// STATUS_SUCCESS once the event is signalled (a synchronization event is
// taken), STATUS_TIMEOUT once clock() reaches `deadline`. Passive level.
NTSTATUS waitForEventUntil(KEVENT& event, Nanoseconds deadline);

// The deadline `milliseconds` from now on clock().
Nanoseconds deadlineAfter(ULONG milliseconds);

}  // namespace km
