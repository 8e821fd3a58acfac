// Bounded event waits on either clock; see event_wait.h.
#include "platform/portcls/event_wait.h"

#include <chrono>
#include <thread>

namespace pc {

namespace {

// How long a waiter looks for another thread moving a manual clock before it
// concludes that nothing will, in real time.
constexpr auto kMovingClockGrace = std::chrono::microseconds(200);
// How far time moves at once for a waiter that nobody else moves it for:
// short, so that a thread that was only slow costs it little.
constexpr km::Nanoseconds kIdleStep = km::kMillisecond;

bool poll(KEVENT& event) {
    LARGE_INTEGER zero{};
    return KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS;
}

NTSTATUS waitOnRealClock(KEVENT& event, km::Nanoseconds deadline) {
    const km::Nanoseconds left = deadline - km::clock().now();
    if (left <= 0) return poll(event) ? STATUS_SUCCESS : STATUS_TIMEOUT;
    LARGE_INTEGER relative;
    relative.QuadPart = -((left + 99) / 100);
    return KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &relative);
}

NTSTATUS waitOnManualClock(KEVENT& event, km::ManualClock& clock, km::Nanoseconds deadline) {
    for (;;) {
        if (poll(event)) return STATUS_SUCCESS;
        const km::Nanoseconds now = clock.now();
        if (now >= deadline) return STATUS_TIMEOUT;
        if (clock.runNextEvent()) continue;
        // Nothing is scheduled, or another thread is moving time right now:
        // give that thread a moment, then let a little time pass for this waiter.
        std::this_thread::sleep_for(kMovingClockGrace);
        if (clock.now() != now) continue;
        if (clock.runNextEvent()) continue;
        clock.advanceTo(deadline - now < kIdleStep ? deadline : now + kIdleStep);
    }
}

}  // namespace

km::Nanoseconds deadlineAfter(ULONG milliseconds) {
    return km::clock().now() + km::Nanoseconds(milliseconds) * km::kMillisecond;
}

NTSTATUS waitForEventUntil(KEVENT& event, km::Nanoseconds deadline) {
    km::requireCanWait("pc::waitForEventUntil");
    km::Clock& clock = km::clock();
    if (clock.isManual()) return waitOnManualClock(event, static_cast<km::ManualClock&>(clock), deadline);
    return waitOnRealClock(event, deadline);
}

}  // namespace pc
