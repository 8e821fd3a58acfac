// The device's sample clock: how many frames its converters run in each 125 us
// microframe at the rate in force. The nominal rate, pulled by a drift in
// parts per million, is spread over microframes with an exact fractional
// accumulator, so 44100 Hz gives a pattern of 5s and 6s that sums to exactly
// 44100 frames in every 8000 microframes (and 48000 Hz 6 each, 96000 Hz 12,
// 192000 Hz 24). Deterministic: the same rates give the same pattern.
//
// Owned by AudioEndpoints; called once per microframe. No allocation.
#pragma once

#include <cstdint>

namespace device {

class SampleClock {
public:
    // Drift beyond +-100000 ppm (10 %) is held at that.
    explicit SampleClock(int32_t driftPpm = 0);

    // Frames in the next microframe. A new rate starts the accumulator afresh,
    // as a clock that relocks does.
    uint32_t next(uint32_t rate);

    // Back to power-on: no fraction carried.
    void reset();

    int32_t driftPpm() const { return static_cast<int32_t>(ppm_); }

private:
    int64_t ppm_;
    uint64_t accumulator_ = 0;  // in 1/(8000 * 10^6) frames
    uint32_t rate_ = 0;
};

}  // namespace device
