// The simulated device on its own, driven microframe by microframe the way the
// bus drives it: microframe(), then at most one IN and one OUT packet. Tests
// act as the host controller and read the device's status words and analog
// side.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "device/descriptors.h"
#include "device/simulated_device.h"
#include "tests/device/device_test_support.h"

namespace device::testing {

inline constexpr uint16_t kClockRequestIndex = uint16_t(kClockSourceId) << 8;  // audio control interface 0

inline std::vector<uint8_t> bytesOf(const std::vector<Frame>& frames) {
    std::vector<uint8_t> out;
    for (const Frame& f : frames) {
        for (const int32_t sample : {f.left, f.right}) {
            const uint32_t bits = static_cast<uint32_t>(sample);
            for (int b = 0; b < 4; ++b) {
                out.push_back(static_cast<uint8_t>(bits >> (8 * b)));
            }
        }
    }
    return out;
}

inline std::vector<Frame> framesOf(const uint8_t* bytes, size_t length) {
    std::vector<Frame> out;
    auto sample = [&](size_t at) {
        return static_cast<int32_t>(uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
                                    uint32_t(bytes[at + 3]) << 24);
    };
    for (size_t at = 0; at + kFrameBytes <= length; at += kFrameBytes) {
        out.push_back({sample(at), sample(at + 4)});
    }
    return out;
}

// A 24-bit value as the device carries it.
inline int32_t justified(int32_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value) << 8); }

class StreamingDevice {
public:
    explicit StreamingDevice(Config config = {}) : device(std::move(config)), host(device) { host.configure(); }

    void setRate(uint32_t hz) {
        std::vector<uint8_t> value = {uint8_t(hz), uint8_t(hz >> 8), uint8_t(hz >> 16), uint8_t(hz >> 24)};
        ASSERT_TRUE(
            host.out(0x21, kRequestCur, uint16_t(kSamplingFrequencyControl) << 8, kClockRequestIndex, value).ok());
    }
    void streamPlayback(bool on) { ASSERT_TRUE(host.setInterface(1, on ? 1 : 0).ok()); }
    void streamCapture(bool on) { ASSERT_TRUE(host.setInterface(2, on ? 1 : 0).ok()); }

    // The start of the next microframe.
    void tick() { device.microframe(microframe_++); }

    // An IN packet with `room` bytes: the frames it carried (empty when the
    // device did not answer).
    std::vector<Frame> capture(size_t room = kIsoMaxPacket) {
        std::vector<uint8_t> buffer(room, 0xEE);
        const usb::PacketOutcome outcome = device.isochronousIn(kCaptureEndpoint, microframe_ - 1, buffer);
        lastResult = outcome.result;
        return outcome.result == usb::PacketResult::Ok ? framesOf(buffer.data(), outcome.length) : std::vector<Frame>{};
    }
    void play(const std::vector<uint8_t>& bytes) { device.isochronousOut(kPlaybackEndpoint, microframe_ - 1, bytes); }
    void play(const std::vector<Frame>& frames) { play(bytesOf(frames)); }

    uint32_t word(StatusWord w) { return device.statusWords().get(w); }

    SimulatedDevice device;
    Host host;
    usb::PacketResult lastResult = usb::PacketResult::Ok;

private:
    uint64_t microframe_ = 1;
};

}  // namespace device::testing
