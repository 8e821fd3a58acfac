// The wave filter's fixed description: four pins (a playback sink, its analog
// bridge out, a capture sink, its analog bridge in), the DAC and ADC nodes
// between them, the four connections, and the two data ranges the pins
// carry. Also the format limits the miniport checks formats against.
//
// Constant tables only: no state, no locking; read at any level.
#pragma once

#include "platform/portcls/portcls.h"

namespace velmo::wave {

enum WavePin : ULONG {
    kPinPlayback = 0,        // PCM in from the audio stack (sink)
    kPinPlaybackBridge = 1,  // analog out to the topology filter
    kPinCapture = 2,         // PCM out to the audio stack (sink)
    kPinCaptureBridge = 3,   // analog in from the topology filter
};
inline constexpr ULONG kPinCount = 4;

enum WaveNode : ULONG {
    kNodeDac = 0,
    kNodeAdc = 1,
};
inline constexpr ULONG kNodeCount = 2;

// Stream slots and direction indices: playback 0, capture 1 (pin ÷ 2).
inline constexpr ULONG kStreamSlots = 2;
constexpr ULONG slotOfPin(ULONG pin) { return pin / 2; }

// What the streaming pins take: stereo PCM, 24 bits, the device's rates.
inline constexpr KSDATARANGE_AUDIO kPcmRange{
    {sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
     KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
    2,       // maximum channels
    24,      // minimum bits per sample
    24,      // maximum bits per sample
    44100,   // minimum sampling frequency
    192000,  // maximum sampling frequency
};
static_assert(sizeof(kPcmRange) == 88);

// What the bridge pins carry: the analog lines to and from the topology filter.
inline constexpr KSDATARANGE kAnalogRange{
    sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE};
static_assert(sizeof(kAnalogRange) == 64);

// The formats a stream may open with, set by the miniport's Init.
struct FormatLimits {
    ULONG minimumChannels;
    ULONG maximumChannels;
    ULONG minimumRate;
    ULONG maximumRate;
};
inline constexpr FormatLimits kFormatLimits{2, 2, 44100, 192000};

// The filter descriptor: version 0, no automation table, no categories.
const PCFILTER_DESCRIPTOR& FilterDescriptor();

}  // namespace velmo::wave
