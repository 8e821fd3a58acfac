// Clock source and feature unit requests. Parameter blocks have fixed sizes
// (CUR) and a host asking for another size gets a stall; RANGE answers as much
// as the host asked for, since hosts first read the two-byte count.
#include "device/audio_controls.h"

#include <algorithm>
#include <stdexcept>

#include "device/control_reply.h"
#include "device/descriptors.h"

namespace device {

namespace {

// Decodes USB audio class control requests and keeps the settings they change: the sample rate,
// and volume and mute per channel of two feature units. handle() filters the request type and
// picks the entity by the high byte of wIndex; clockSource() or featureUnit() then picks the
// control and channel from wValue. A request ends in a reply, a completion or a stall, and a
// stalled one leaves rate, volume and mute as they were. reset() restores the starting values, and
// level() hands a unit's settings over in the analog side's form.
constexpr uint8_t kGet = 0xA1;
constexpr uint8_t kSet = 0x21;

// The high byte selects the control and the low byte the channel: 0x0201 is control 2 on channel
// 1.
uint8_t selectorOf(const usb::SetupPacket& s) { return static_cast<uint8_t>(s.wValue >> 8); }
uint8_t channelOf(const usb::SetupPacket& s) { return static_cast<uint8_t>(s.wValue); }

// Clamps, then rounds to the nearest step counted from the minimum. If the minimum were -1000 and
// the step 256, a request of -700 would give (300 + 128) / 256 = 1 step, so -744. The arithmetic
// is 32-bit because the span between the limits may not fit in 16 bits.
int16_t snapVolume(int16_t requested) {
    const int32_t clamped = std::clamp<int32_t>(requested, kVolumeMin, kVolumeMax);
    const int32_t steps = (clamped - kVolumeMin + kVolumeResolution / 2) / kVolumeResolution;
    return static_cast<int16_t>(kVolumeMin + steps * kVolumeResolution);
}

}  // namespace

AudioControls::AudioControls(std::vector<uint32_t> sampleRates, uint32_t initialRate, const StatusWords& status)
    : rates_(std::move(sampleRates)), initialRate_(initialRate), status_(status) {
    reset();
}

// The constructor relies on this to give rate_ its first value. The list of rates and the count of
// rate writes are not touched.
void AudioControls::reset() {
    rate_ = initialRate_;
    playback_ = {};
    capture_ = {};
}

const AudioControls::Channel& AudioControls::channel(uint8_t unit, uint8_t ch) const {
    // Channels count from 1, so 0, the master channel, throws as well. Host requests do not come
    // through here; featureUnit() does its own check and stalls.
    if (ch < 1 || ch > kChannels || (unit != kPlaybackFeatureUnit && unit != kCaptureFeatureUnit)) {
        throw std::out_of_range("no such feature unit channel");
    }
    const Unit& u = unit == kPlaybackFeatureUnit ? playback_ : capture_;
    return u.channels[ch - 1];
}

int16_t AudioControls::volume(uint8_t unit, uint8_t ch) const { return channel(unit, ch).volume; }

bool AudioControls::mute(uint8_t unit, uint8_t ch) const { return channel(unit, ch).mute; }

StereoLevel AudioControls::level(uint8_t unit) const {
    StereoLevel level;
    // Channel 1 lands at index 0. StereoLevel has two entries, so kChannels must not exceed 2.
    for (uint8_t ch = 1; ch <= kChannels; ++ch) {
        const Channel& c = channel(unit, ch);
        level.volume[ch - 1] = c.volume;
        level.mute[ch - 1] = c.mute;
    }
    return level;
}

usb::ControlOutcome AudioControls::handle(const usb::SetupPacket& s, std::span<uint8_t> data) {
    // With every other type refused here, the code below can treat whatever is not a get as a set.
    if (s.bmRequestType != kGet && s.bmRequestType != kSet) {
        return stalled();
    }
    switch (static_cast<uint8_t>(s.wIndex >> 8)) {
        case kClockSourceId: return clockSource(s, data);
        case kPlaybackFeatureUnit: return featureUnit(playback_, kPlaybackFeatureUnit, s, data);
        case kCaptureFeatureUnit: return featureUnit(capture_, kCaptureFeatureUnit, s, data);
        default: return stalled();  // terminals have no controls
    }
}

usb::ControlOutcome AudioControls::clockSource(const usb::SetupPacket& s, std::span<uint8_t> data) {
    if (channelOf(s) != 0) {
        return stalled();
    }
    if (selectorOf(s) == kClockValidControl) {
        // Read-only, and the internal clock is always valid.
        if (s.bmRequestType != kGet || s.bRequest != kRequestCur || s.wLength != 1) {
            return stalled();
        }
        const uint8_t valid[] = {1};
        return reply(data, valid);
    }
    if (selectorOf(s) != kSamplingFrequencyControl) {
        return stalled();
    }
    if (s.bmRequestType == kSet) {
        if (s.bRequest != kRequestCur) {
            return stalled();
        }
        // Counted before the length and the rate are checked, so refused writes count as well.
        ++rateWrites_;
        // Both the announced length and the data at hand must be 4 bytes before the rate is read
        // from them.
        if (s.wLength != 4 || data.size() != 4) {
            return stalled();
        }
        const uint32_t rate = readLe32(data, 0);
        // Only an exact match is accepted; a rate is not rounded to a near one, and a refused one
        // leaves rate_ alone.
        if (std::find(rates_.begin(), rates_.end(), rate) == rates_.end()) {
            return stalled();
        }
        rate_ = rate;
        return completed(4);
    }
    // Only gets arrive here, since each path of the set branch returns.
    if (s.bRequest == kRequestCur) {
        if (s.wLength != 4) {
            return stalled();
        }
        uint8_t cur[4];
        writeLe32(cur, 0, rate_);
        return reply(data, cur);
    }
    if (s.bRequest == kRequestRange) {
        // wNumSubRanges, then dMIN, dMAX, dRES per subrange; each rate is its own.
        std::vector<uint8_t> range(2 + 12 * rates_.size());
        writeLe16(range, 0, static_cast<uint16_t>(rates_.size()));
        for (size_t i = 0; i < rates_.size(); ++i) {
            // Minimum and maximum are the same rate and the step is 0, which marks a single value.
            // Two rates make 26 bytes, with entries at offsets 2 and 14.
            writeLe32(range, 2 + 12 * i, rates_[i]);
            writeLe32(range, 6 + 12 * i, rates_[i]);
            writeLe32(range, 10 + 12 * i, 0);
        }
        return reply(data, range);
    }
    return stalled();
}

usb::ControlOutcome AudioControls::featureUnit(Unit& unit, uint8_t id, const usb::SetupPacket& s,
                                               std::span<uint8_t> data) {
    const uint8_t cs = selectorOf(s);
    const uint8_t cn = channelOf(s);
    // Must precede the channel check, which would stall channel 0. The capture unit does not
    // answer this selector and falls through to that stall.
    if (id == kPlaybackFeatureUnit && cs == kStatusWordsSelector && cn == 0) {
        if (s.bmRequestType != kGet || s.bRequest != kRequestCur || s.wLength != kStatusWordsLength) {
            return stalled();
        }
        return reply(data, status_.bytes());
    }
    if (cn < 1 || cn > kChannels) {
        return stalled();  // the master channel has no controls
    }
    Channel& ch = unit.channels[cn - 1];

    if (cs == kMuteControl) {
        if (s.bRequest != kRequestCur || s.wLength != 1) {
            return stalled();  // mute has no range
        }
        if (s.bmRequestType == kGet) {
            const uint8_t cur[] = {static_cast<uint8_t>(ch.mute ? 1 : 0)};
            return reply(data, cur);
        }
        // The size is tested first, so data[0] is not read from an empty block.
        if (data.size() != 1 || data[0] > 1) {
            return stalled();
        }
        ch.mute = data[0] == 1;
        return completed(1);
    }
    if (cs == kVolumeControl) {
        // Handled before the length check below, which admits only 2 bytes while this answer has
        // 8. Setting a range falls through and stalls there.
        if (s.bRequest == kRequestRange && s.bmRequestType == kGet) {
            uint8_t range[8];
            writeLe16(range, 0, 1);
            // The cast keeps the two's complement bits, so a negative volume such as -256 travels
            // as 0xFF00.
            writeLe16(range, 2, static_cast<uint16_t>(kVolumeMin));
            writeLe16(range, 4, static_cast<uint16_t>(kVolumeMax));
            writeLe16(range, 6, static_cast<uint16_t>(kVolumeResolution));
            return reply(data, range);
        }
        if (s.bRequest != kRequestCur || s.wLength != 2) {
            return stalled();
        }
        if (s.bmRequestType == kGet) {
            uint8_t cur[2];
            writeLe16(cur, 0, static_cast<uint16_t>(ch.volume));
            return reply(data, cur);
        }
        if (data.size() != 2) {
            return stalled();
        }
        // The snapped value is stored, so a later get may return something other than what the
        // host wrote.
        ch.volume = snapVolume(static_cast<int16_t>(readLe16(data, 0)));
        return completed(2);
    }
    return stalled();
}

}  // namespace device
