// Device time passing for a driver call; see time_passing.h.
#include "tests/support/time_passing.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/km/bounded_wait.h"

namespace velmo::testing {

namespace {

constexpr km::Nanoseconds kMicroframe = 125 * km::kMicrosecond;
// Real time, not device time: on a loaded machine a worker may wait long for
// a processor, and that is no fault of the call.
constexpr auto kHangAfter = std::chrono::seconds(120);

}  // namespace

void whileTimePasses(km::ManualClock* clock, const std::function<void()>& operation, const char* what) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        std::optional<km::ManualClock::Participant> taking;
        if (clock) taking.emplace(*clock);
        operation();
        done.store(true);
    });
    const auto giveUp = std::chrono::steady_clock::now() + kHangAfter;
    while (!done.load()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            std::fprintf(stderr, "%s: a driver call is still not done after %lld s\n", what,
                         static_cast<long long>(kHangAfter.count()));
            std::abort();
        }
        if (clock && clock->participantsAllWait())
            clock->advance(kMicroframe);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    worker.join();
}

void sleepOnClock(km::ManualClock& clock, km::Nanoseconds duration) {
    // An event nobody sets: the bounded wait lets the time pass, as its
    // participants allow.
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    km::waitForEventUntil(never, clock.now() + duration);
}

}  // namespace velmo::testing
