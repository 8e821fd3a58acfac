// Small helpers shared by the kernel-service tests.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/km/dispatcher.h"
#include "tests/support/case_name.h"

namespace kmtest {

// A relative due time or timeout of `ms` milliseconds, in the 100 ns units the calls take.
inline LARGE_INTEGER relativeMs(LONGLONG ms) {
    LARGE_INTEGER value{};
    value.QuadPart = -ms * 10'000;
    return value;
}

inline NTSTATUS poll(PVOID object) {
    LARGE_INTEGER zero{};
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}

inline NTSTATUS waitForever(PVOID object) {
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
}

inline NTSTATUS waitMs(PVOID object, LONGLONG ms) {
    LARGE_INTEGER timeout = relativeMs(ms);
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
}

// Spins (yielding) until `done()` or a generous real-time bound passes; for
// handshakes with helper threads, never for measuring speed.
template <typename Predicate>
bool eventually(Predicate done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::yield();
    }
    return true;
}

// Gives a helper thread a moment to do what it must not do (return early).
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

}  // namespace kmtest
