// The fractional frame accumulator; see sample_clock.h.
#include "device/sample_clock.h"

#include <algorithm>

#include "platform/usb/device_backend.h"

namespace device {

namespace {

constexpr int64_t kPartsPerMillion = 1'000'000;
constexpr int64_t kMaximumDrift = 100'000;
// One frame, in accumulator units: a rate in Hz times (10^6 + ppm) is added
// per microframe.
constexpr uint64_t kFrame = uint64_t(usb::kMicroframesPerSecond) * kPartsPerMillion;

}  // namespace

SampleClock::SampleClock(int32_t driftPpm) : ppm_(std::clamp<int64_t>(driftPpm, -kMaximumDrift, kMaximumDrift)) {}

uint32_t SampleClock::next(uint32_t rate) {
    if (rate != rate_) {
        rate_ = rate;
        accumulator_ = 0;
    }
    accumulator_ += uint64_t(rate) * uint64_t(kPartsPerMillion + ppm_);
    const uint64_t frames = accumulator_ / kFrame;
    accumulator_ %= kFrame;
    return static_cast<uint32_t>(frames);
}

void SampleClock::reset() {
    accumulator_ = 0;
    rate_ = 0;
}

}  // namespace device
