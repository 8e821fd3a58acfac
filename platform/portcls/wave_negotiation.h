// What the system side of a cyclic wave port settles before it opens a
// stream: which pin of the filter streams in the wanted direction, whether
// the miniport agrees to the client's PCM format (data-range intersection),
// and the data format the stream is then opened with. Plain computation on
// the miniport's description; passive level, allocates nothing.
#pragma once

#include "platform/portcls/portcls.h"

namespace pc {

// Interleaved PCM as a client wants it.
struct PcmFormat {
    ULONG rate = 0;
    ULONG channels = 0;
    ULONG bitsPerSample = 0;

    ULONG frameBytes() const { return channels * (bitsPerSample / 8); }
};

// Whether `format` can be written as a wave format at all: whole bytes per
// sample (at most 32 bits), and no field that overflows its record.
bool isRepresentable(const PcmFormat& format);

// The first pin a client streams through in the direction: a sink pin that
// takes data in (render) or gives it out (capture), with at least one range;
// STATUS_NO_SUCH_DEVICE when the filter has none.
NTSTATUS findStreamingPin(const PCFILTER_DESCRIPTOR& filter, bool capture, ULONG& pin);

// The range of a client that wants exactly `format`.
KSDATARANGE_AUDIO clientRangeFor(const PcmFormat& format);

// The stream's data format for `format`: extensible, 104 bytes, every bit
// valid, front left and right (front centre for one channel).
KSDATAFORMAT_WAVEFORMATEXTENSIBLE streamFormatFor(const PcmFormat& format);

// Asks the miniport to intersect `client` with each of the pin's own ranges,
// doing the intersection itself where the miniport leaves it to the port.
// STATUS_SUCCESS when one range agrees, else STATUS_NO_MATCH.
NTSTATUS intersectWithPin(IMiniport& miniport, const PCFILTER_DESCRIPTOR& filter, ULONG pin,
                          const KSDATARANGE_AUDIO& client);

// The port's own intersection of two audio ranges: the same major format,
// subformat and specifier, and the client's channels, bits and rates inside
// the pin's. STATUS_SUCCESS or STATUS_NO_MATCH.
NTSTATUS intersectAudioRanges(const KSDATARANGE_AUDIO& client, const KSDATARANGE& own);

}  // namespace pc
