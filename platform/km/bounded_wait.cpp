// Bounded event waits on either clock; see bounded_wait.h.
#include "platform/km/bounded_wait.h"

#include <chrono>
#include <thread>

namespace km {

namespace {

// How long a waiter looks for another thread moving a manual clock before it
// concludes that nothing will, in real time.
constexpr auto kMovingClockGrace = std::chrono::microseconds(200);
// How far time moves at once for a waiter that nobody else moves it for:
// short, so that a thread that was only slow costs it little.
constexpr Nanoseconds kIdleStep = kMillisecond;

bool poll(KEVENT& event) {
    LARGE_INTEGER zero{};
    return KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS;
}

NTSTATUS waitOnRealClock(KEVENT& event, Nanoseconds deadline) {
    const Nanoseconds left = deadline - clock().now();
    if (left <= 0) return poll(event) ? STATUS_SUCCESS : STATUS_TIMEOUT;
    LARGE_INTEGER relative;
    relative.QuadPart = -((left + 99) / 100);
    return KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &relative);
}

NTSTATUS waitOnManualClock(KEVENT& event, ManualClock& manual, Nanoseconds deadline) {
    ManualClock::Waiting waiting(manual);
    for (;;) {
        if (poll(event)) return STATUS_SUCCESS;
        const Nanoseconds now = manual.now();
        if (now >= deadline) return STATUS_TIMEOUT;
        if (manual.runNextEventForWaiter()) continue;
        // Nothing is scheduled, another thread is moving time right now, or
        // another participant is at work: give that thread a moment, then let
        // a little time pass for this waiter once time may pass at all.
        std::this_thread::sleep_for(kMovingClockGrace);
        if (manual.now() != now || !manual.mayPassTime()) continue;
        if (manual.runNextEventForWaiter()) continue;
        manual.advanceTo(deadline - now < kIdleStep ? deadline : now + kIdleStep);
    }
}

}  // namespace

Nanoseconds deadlineAfter(ULONG milliseconds) { return clock().now() + Nanoseconds(milliseconds) * kMillisecond; }

NTSTATUS waitForEventUntil(KEVENT& event, Nanoseconds deadline) {
    requireCanWait("km::waitForEventUntil");
    Clock& current = clock();
    if (current.isManual()) return waitOnManualClock(event, static_cast<ManualClock&>(current), deadline);
    return waitOnRealClock(event, deadline);
}

}  // namespace km
