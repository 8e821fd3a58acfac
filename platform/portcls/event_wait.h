// A bounded wait on a kernel event that also works on a manual clock: the
// port's application-side calls (a write waiting for room, a read waiting for
// frames, a drain) wait this way at passive level.
//
// On the real clock it is KeWaitForSingleObject with the time left. On a
// manual clock nothing happens unless time moves, so the waiter lets it
// pass: it runs the clock's events one at a time (bus microframes, timers),
// as a wait without a timeout does, until the event is signalled or the
// deadline is reached. When another thread is moving time, it waits for that;
// when nothing at all is scheduled, time moves on in small steps.
#pragma once

#include "platform/km/clock.h"
#include "platform/km/dispatcher.h"

namespace pc {

// STATUS_SUCCESS once the event is signalled (a synchronization event is
// taken), STATUS_TIMEOUT once km::clock() reaches `deadline`. Passive level.
NTSTATUS waitForEventUntil(KEVENT& event, km::Nanoseconds deadline);

// The deadline `milliseconds` from now on km::clock().
km::Nanoseconds deadlineAfter(ULONG milliseconds);

}  // namespace pc
