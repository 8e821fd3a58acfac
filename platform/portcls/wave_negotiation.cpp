// Pin choice, client ranges, intersection and stream formats; see
// wave_negotiation.h.
#include "platform/portcls/wave_negotiation.h"

namespace pc {

namespace {

constexpr ULONG kMaxBitsPerSample = 32;
// WAVEFORMATEX is 18 bytes and WAVEFORMATEXTENSIBLE 40 when byte-packed, hence 22. The assert
// stops the build if padding changes either size, since the result is written into each format as
// cbSize.
constexpr ULONG kExtensibleExtraSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);  // 22
static_assert(kExtensibleExtraSize == 22);

// Direction is seen from the filter: a capture pin sends data out, a render pin takes it in.
// Requiring both a range count and a range array passes over pins that intersectWithPin could
// never match.
bool streamsIn(const KSPIN_DESCRIPTOR& pin, bool capture) {
    const bool sink = pin.Communication == KSPIN_COMMUNICATION_SINK || pin.Communication == KSPIN_COMMUNICATION_BOTH;
    const KSPIN_DATAFLOW flow = capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
    return sink && pin.DataFlow == flow && pin.DataRangesCount > 0 && pin.DataRanges;
}

// Exact comparison of the three GUIDs; a wildcard value in a range gets no special treatment here.
bool sameKind(const KSDATARANGE& a, const KSDATARANGE& b) {
    return a.MajorFormat == b.MajorFormat && a.SubFormat == b.SubFormat && a.Specifier == b.Specifier;
}

}  // namespace

// WavePin::open runs this check before it builds a range or format, so the narrowing casts and
// 32-bit products in streamFormatFor lose nothing.
bool isRepresentable(const PcmFormat& format) {
    if (format.rate == 0 || format.channels == 0 || format.bitsPerSample == 0) return false;
    // frameBytes() divides by 8, so a 20-bit sample would count as 2 bytes; 8, 16, 24 and 32 pass.
    if (format.bitsPerSample % 8 != 0 || format.bitsPerSample > kMaxBitsPerSample) return false;
    // The block align and the bytes per second must fit their fields.
    const ULONGLONG blockAlign = ULONGLONG(format.channels) * (format.bitsPerSample / 8);
    // The left test also bounds the product: at most 16 bits times a 32-bit rate fits in 64 bits.
    // 16384 channels of 32 bits give 65536 and are refused.
    return blockAlign <= 0xFFFF && blockAlign * format.rate <= 0xFFFFFFFFull;
}

NTSTATUS findStreamingPin(const PCFILTER_DESCRIPTOR& filter, bool capture, ULONG& pin) {
    if (!filter.Pins) return STATUS_NO_SUCH_DEVICE;
    for (ULONG id = 0; id < filter.PinCount; ++id) {
        // The lowest matching id wins; when none matches, `pin` keeps the caller's value.
        if (!streamsIn(filter.Pins[id].KsPinDescriptor, capture)) continue;
        pin = id;
        return STATUS_SUCCESS;
    }
    return STATUS_NO_SUCH_DEVICE;
}

KSDATARANGE_AUDIO clientRangeFor(const PcmFormat& format) {
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = format.channels;
    // Minimum and maximum are equal for bits and rate, so the range describes a single point and
    // containment in a pin's range means that exact format is covered.
    range.MinimumBitsPerSample = format.bitsPerSample;
    range.MaximumBitsPerSample = format.bitsPerSample;
    range.MinimumSampleFrequency = format.rate;
    range.MaximumSampleFrequency = format.rate;
    return range;
}

KSDATAFORMAT_WAVEFORMATEXTENSIBLE streamFormatFor(const PcmFormat& format) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result{};
    const ULONG blockAlign = format.frameBytes();
    result.DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    result.DataFormat.SampleSize = blockAlign;
    result.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    result.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    result.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEXTENSIBLE& wave = result.WaveFormatExt;
    wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.Format.nChannels = USHORT(format.channels);
    wave.Format.nSamplesPerSec = format.rate;
    // For 48000 Hz, 2 channels, 16 bits: 4 bytes a frame, 192000 bytes a second.
    wave.Format.nAvgBytesPerSec = format.rate * blockAlign;
    wave.Format.nBlockAlign = USHORT(blockAlign);
    wave.Format.wBitsPerSample = USHORT(format.bitsPerSample);
    // Counts only the bytes that follow the WAVEFORMATEX part, not the whole structure.
    wave.Format.cbSize = USHORT(kExtensibleExtraSize);
    wave.Samples.wValidBitsPerSample = USHORT(format.bitsPerSample);
    wave.dwChannelMask = format.channels == 1 ? KSAUDIO_SPEAKER_MONO : KSAUDIO_SPEAKER_STEREO;
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return result;
}

NTSTATUS intersectAudioRanges(const KSDATARANGE_AUDIO& client, const KSDATARANGE& own) {
    if (!sameKind(client.DataRange, own)) return STATUS_NO_MATCH;
    // A range without the audio fields takes any PCM of its kind.
    if (own.FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_SUCCESS;
    // Valid only after the size check above, which shows that the audio fields are present.
    const auto& audio = reinterpret_cast<const KSDATARANGE_AUDIO&>(own);
    // Containment, not overlap: against a pin with 2 channels, 8 to 16 bits and 44100 to 48000 Hz,
    // a 24-bit client fails. Channels have only an upper bound, so mono fits a stereo pin.
    const bool fits = client.MaximumChannels <= audio.MaximumChannels &&
                      client.MinimumBitsPerSample >= audio.MinimumBitsPerSample &&
                      client.MaximumBitsPerSample <= audio.MaximumBitsPerSample &&
                      client.MinimumSampleFrequency >= audio.MinimumSampleFrequency &&
                      client.MaximumSampleFrequency <= audio.MaximumSampleFrequency;
    return fits ? STATUS_SUCCESS : STATUS_NO_MATCH;
}

NTSTATUS intersectWithPin(IMiniport& miniport, const PCFILTER_DESCRIPTOR& filter, ULONG pin,
                          const KSDATARANGE_AUDIO& client) {
    if (!filter.Pins || pin >= filter.PinCount) return STATUS_NO_MATCH;
    const KSPIN_DESCRIPTOR& descriptor = filter.Pins[pin].KsPinDescriptor;
    for (ULONG i = 0; i < descriptor.DataRangesCount && descriptor.DataRanges; ++i) {
        const KSDATARANGE* own = descriptor.DataRanges[i];
        if (!own) continue;
        // Room for the largest result a wave miniport proposes; only whether
        // it agrees matters, the stream opens in exactly the client's format.
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE proposal{};
        ULONG size = 0;
        NTSTATUS status =
            miniport.DataRangeIntersection(pin, &client.DataRange, own, sizeof proposal, &proposal, &size);
        // Only STATUS_NOT_IMPLEMENTED hands the decision to the port; any other failure refuses
        // this range and the loop tries the next.
        if (status == STATUS_NOT_IMPLEMENTED) status = intersectAudioRanges(client, *own);
        if (NT_SUCCESS(status)) return STATUS_SUCCESS;
    }
    return STATUS_NO_MATCH;
}

}  // namespace pc
