// The sampling rates and latency codes every program shares, in table order.
#pragma once

#include <array>
#include <cstdint>

namespace velmo {

inline constexpr std::array<uint32_t, 6> kSampleRates = {44100, 48000, 88200, 96000, 176400, 192000};

constexpr bool isSupportedRate(uint32_t rate) {
    for (uint32_t r : kSampleRates)
        if (r == rate) return true;
    return false;
}

// 1 for the 44.1/48 kHz family, 2 for 88.2/96, 4 for 176.4/192; 1 outside the table.
constexpr uint32_t rateFactor(uint32_t rate) {
    switch (rate) {
        case 88200:
        case 96000: return 2;
        case 176400:
        case 192000: return 4;
        default: return 1;
    }
}

struct LatencyCode {
    uint32_t code;
    uint32_t baseFrames;  // frames per half-buffer at rate factor 1
};

inline constexpr std::array<LatencyCode, 6> kLatencyCodes = {{
    {2, 64},
    {4, 128},
    {6, 256},
    {8, 512},
    {10, 1024},
    {20, 2048},
}};

constexpr bool isLatencyCode(uint32_t code) {
    for (const LatencyCode& entry : kLatencyCodes)
        if (entry.code == code) return true;
    return false;
}

// Codes the control panels offer.
inline constexpr std::array<uint32_t, 4> kOfferedLatencyCodes = {2, 4, 6, 8};

// Frames per device half-buffer; an unknown code gives 256 frames whatever the rate.
constexpr uint32_t framesPerHalf(uint32_t latencyCode, uint32_t rate) {
    for (const LatencyCode& entry : kLatencyCodes)
        if (entry.code == latencyCode) return entry.baseFrames * rateFactor(rate);
    return 256;
}

static_assert(framesPerHalf(20, 192000) == 8192);
static_assert(framesPerHalf(3, 192000) == 256);

}  // namespace velmo
