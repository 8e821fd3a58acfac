// Letting device time pass while a driver call runs. A call that stops
// streaming or changes power waits for the bus to drain, which takes device
// time; on the manual clock nobody moves that time unless the test does.
//
// The call runs on a thread of its own that takes part in the clock; the test's
// thread moves time on a microframe at a time, and only while the call is
// blocked in a kernel wait, so a worker the machine is slow to schedule never
// finds that device time ran on without it. A call that is still not done after
// a generous real time is a hang: the test binary stops with `what` named (the
// worker cannot be abandoned while it may touch the fixture).
#pragma once

#include <functional>

#include "platform/km/clock.h"

namespace velmo::testing {

// `clock` null: a real clock, where time passes by itself.
void whileTimePasses(km::ManualClock* clock, const std::function<void()>& operation, const char* what);

// Sleeps `duration` of device time as a participant of `clock` would: time
// passes only while every participant waits (the sleeper counts as waiting).
void sleepOnClock(km::ManualClock& clock, km::Nanoseconds duration);

}  // namespace velmo::testing
