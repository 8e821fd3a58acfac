// The four status words: our own diagnostic block, read by the host with a
// GET CUR on playback feature unit 10, control selector 3, channel 0, 16 bytes
// (four little-endian 32-bit words). The streaming work counts into the first
// three; the device keeps the fourth current from its firmware state.
#pragma once

#include <array>
#include <cstdint>

#include "common/usb_protocol.h"

namespace device {

// Which word is which, and the firmware flag bits, are the host's to read too.
using velmo::kFirmwareFactoryImage;
using velmo::kFirmwareImageValid;
using velmo::kFirmwareUpdateMode;
using velmo::kStatusWordsLength;
using velmo::kStatusWordsSelector;
using velmo::StatusWord;

struct StatusWordInfo {
    StatusWord word;
    const char* name;
    bool counter;  // cleared by the reset-counters command
};

inline constexpr std::array<StatusWordInfo, velmo::kStatusWordCount> kStatusWords = {{
    {StatusWord::PlaybackUnderruns, "playback-underruns", true},
    {StatusWord::CaptureOverruns, "capture-overruns", true},
    {StatusWord::StreamFaults, "stream-faults", true},
    {StatusWord::FirmwareFlags, "firmware-flags", false},
}};

class StatusWords {
public:
    uint32_t get(StatusWord w) const { return words_[index(w)]; }
    void set(StatusWord w, uint32_t value) { words_[index(w)] = value; }
    // Counters stop at the top instead of wrapping to look healthy.
    void add(StatusWord w, uint32_t n = 1) {
        uint32_t& v = words_[index(w)];
        v = n > UINT32_MAX - v ? UINT32_MAX : v + n;
    }
    void resetCounters() {
        for (const StatusWordInfo& info : kStatusWords) {
            if (info.counter) {
                set(info.word, 0);
            }
        }
    }

    std::array<uint8_t, kStatusWordsLength> bytes() const {
        std::array<uint8_t, kStatusWordsLength> out{};
        for (size_t w = 0; w < words_.size(); ++w) {
            for (size_t b = 0; b < 4; ++b) {
                out[w * 4 + b] = static_cast<uint8_t>(words_[w] >> (8 * b));
            }
        }
        return out;
    }

private:
    static size_t index(StatusWord w) { return static_cast<size_t>(w); }
    std::array<uint32_t, velmo::kStatusWordCount> words_{};
};

}  // namespace device
