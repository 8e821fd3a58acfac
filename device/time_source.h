// The device's sense of time: where DFU poll timeouts are measured. The
// simulated device is handed a TimeSource; without one it keeps a ManualClock
// that tests move forward by hand, so a run never waits on wall-clock time.
#pragma once

#include <cstdint>
#include <functional>

namespace device {

// Microseconds since some fixed start; must never go backwards.
using TimeSource = std::function<uint64_t()>;

class ManualClock {
public:
    ManualClock() = default;
    // source() hands out a view of this clock; a copy would not be it.
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    uint64_t now() const { return now_; }
    void advance(uint64_t microseconds) { now_ += microseconds; }
    void advanceMs(uint64_t milliseconds) { now_ += milliseconds * 1000; }

    TimeSource source() const {
        return [this] { return now_; };
    }

private:
    uint64_t now_ = 0;
};

}  // namespace device
