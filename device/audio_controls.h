// The audio function's controls, as USB Audio Class 2.0 class requests to the
// audio control interface: the clock source's sampling frequency (and its
// validity) and mute and volume of feature units 10 (playback) and 11 (capture),
// plus the status words that hide behind feature unit 10. SimulatedDevice
// routes class requests for the audio control interface here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/device_control.h"
#include "common/usb_protocol.h"
#include "device/analog_side.h"
#include "device/status_words.h"
#include "platform/usb/device_backend.h"

namespace device {

using velmo::kClockValidControl;
using velmo::kMuteControl;
using velmo::kRequestCur;
using velmo::kRequestRange;
using velmo::kSamplingFrequencyControl;
using velmo::kVolumeControl;

// Volume in 1/256 dB. A value outside the range is clamped into it and snapped
// to the nearest 1 dB step rather than refused: the device holds the nearest
// setting it can, and the host reads CUR back to learn which.
inline constexpr int16_t kVolumeMin = -int16_t(velmo::kMaxAttenuationDb) * 256;
inline constexpr int16_t kVolumeMax = 0;
inline constexpr int16_t kVolumeResolution = 256;
inline constexpr int16_t kVolumeDefault = 0;

inline constexpr uint8_t kChannels = 2;  // feature unit channels 1 and 2

class AudioControls {
public:
    AudioControls(std::vector<uint32_t> sampleRates, uint32_t initialRate, const StatusWords& status);

    // Power-on values: initial rate, 0 dB, unmuted.
    void reset();

    usb::ControlOutcome handle(const usb::SetupPacket& setup, std::span<uint8_t> data);

    uint32_t sampleRate() const { return rate_; }
    const std::vector<uint32_t>& sampleRates() const { return rates_; }
    // SET CUR requests to the sampling frequency, accepted or not. History,
    // kept across boots: it answers "did the host write the rate".
    uint32_t rateWrites() const { return rateWrites_; }

    // Unit 10 or 11, channel 1 or 2; throws std::out_of_range otherwise.
    int16_t volume(uint8_t unit, uint8_t channel) const;
    bool mute(uint8_t unit, uint8_t channel) const;
    // Both channels of unit 10 or 11 as the converters take them.
    StereoLevel level(uint8_t unit) const;

private:
    struct Channel {
        int16_t volume = kVolumeDefault;
        bool mute = false;
    };
    struct Unit {
        std::array<Channel, kChannels> channels;
    };

    usb::ControlOutcome clockSource(const usb::SetupPacket& setup, std::span<uint8_t> data);
    usb::ControlOutcome featureUnit(Unit& unit, uint8_t id, const usb::SetupPacket& setup, std::span<uint8_t> data);
    const Channel& channel(uint8_t unit, uint8_t channel) const;

    std::vector<uint32_t> rates_;
    uint32_t initialRate_;
    const StatusWords& status_;
    uint32_t rate_ = 0;
    uint32_t rateWrites_ = 0;
    Unit playback_;
    Unit capture_;
};

}  // namespace device
