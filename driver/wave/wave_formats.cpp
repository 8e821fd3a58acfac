// Data-range intersection and format validation for the wave filter.
//
// Passive level. Reads outside records only through the Read* helpers, which
// check FormatSize first; builds each result in a local record and copies it
// out whole.
#include "driver/wave/wave_formats.h"

#include <cstring>

namespace velmo::wave {

namespace {

// Bits per sample a stream may carry: the widths the conversions know.
constexpr USHORT kStreamBits[] = {16, 24, 32};

constexpr bool isStreamBits(USHORT bits) {
    for (USHORT allowed : kStreamBits)
        if (bits == allowed) return true;
    return false;
}

constexpr ULONG smaller(ULONG a, ULONG b) { return a < b ? a : b; }

// FormatSize without trusting the record's alignment.
bool formatSizeOf(const KSDATAFORMAT* format, ULONG* size) {
    if (!format) return false;
    std::memcpy(size, format, sizeof *size);
    return true;
}

// The negotiated PCM parameters of a result.
struct Negotiated {
    ULONG channels;
    ULONG rate;
    ULONG bits;
    USHORT blockAlign() const { return USHORT(bits * channels / 8); }
};

WAVEFORMATEX waveFormat(USHORT tag, const Negotiated& n, USHORT extraSize) {
    WAVEFORMATEX wave{};
    wave.wFormatTag = tag;
    wave.nChannels = USHORT(n.channels);
    wave.nSamplesPerSec = n.rate;
    wave.nAvgBytesPerSec = n.rate * n.blockAlign();
    wave.nBlockAlign = n.blockAlign();
    wave.wBitsPerSample = USHORT(n.bits);
    wave.cbSize = extraSize;
    return wave;
}

// The 104-byte result: `header` (specifier and sizes set here) and the
// extensible wave format.
void writeExtensible(PVOID buffer, const KSDATAFORMAT& header, const Negotiated& n) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result{};
    result.DataFormat = header;
    result.DataFormat.FormatSize = kExtensibleSize;
    result.DataFormat.SampleSize = n.blockAlign();
    WAVEFORMATEXTENSIBLE& wave = result.WaveFormatExt;
    wave.Format = waveFormat(WAVE_FORMAT_EXTENSIBLE, n, kExtensibleExtraSize);
    wave.Samples.wValidBitsPerSample = USHORT(n.bits);
    wave.dwChannelMask = channelMask(n.channels);
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    std::memcpy(buffer, &result, kExtensibleSize);
}

// The 90-byte DSOUND-specifier result: the client's header, zero flags and control
// words, a plain PCM wave format.
void writeDsound(PVOID buffer, const KSDATAFORMAT& header, const Negotiated& n) {
    UCHAR result[kDsoundSize] = {};
    KSDATAFORMAT out = header;
    out.FormatSize = kDsoundSize;
    out.SampleSize = n.blockAlign();
    const WAVEFORMATEX wave = waveFormat(WAVE_FORMAT_PCM, n, 0);
    std::memcpy(result, &out, kHeaderSize);
    std::memcpy(result + kDsoundWaveFormatOffset, &wave, sizeof wave);
    std::memcpy(buffer, result, kDsoundSize);
}

// The size query and the room check every intersection makes before writing.
NTSTATUS checkRoom(ULONG needed, ULONG bufferSize, PVOID buffer, PULONG resultSize) {
    if (bufferSize == 0) {
        *resultSize = needed;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (bufferSize < needed) return STATUS_BUFFER_TOO_SMALL;
    if (!buffer) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

}  // namespace

bool ReadHeader(const KSDATAFORMAT* format, KSDATAFORMAT* header) {
    ULONG size = 0;
    if (!formatSizeOf(format, &size) || size < kHeaderSize) return false;
    std::memcpy(header, format, kHeaderSize);
    return true;
}

bool ReadAudioRange(const KSDATARANGE* range, KSDATARANGE_AUDIO* audio) {
    ULONG size = 0;
    if (!formatSizeOf(range, &size) || size < kAudioRangeSize) return false;
    std::memcpy(audio, range, kAudioRangeSize);
    return true;
}

bool ReadWaveFormat(const KSDATAFORMAT* format, WAVEFORMATEX* wave) {
    ULONG size = 0;
    if (!formatSizeOf(format, &size) || size < kWaveFormatSize) return false;
    std::memcpy(wave, reinterpret_cast<const UCHAR*>(format) + kHeaderSize, sizeof *wave);
    return true;
}

NTSTATUS IntersectPcm(IAdapterCommon& adapter, ULONG, const KSDATARANGE* clientRange, const KSDATARANGE* ownRange,
                      ULONG bufferSize, PVOID buffer, PULONG resultSize) {
    if (!resultSize) return STATUS_INVALID_PARAMETER;
    KSDATAFORMAT client{};
    if (!ReadHeader(clientRange, &client)) return STATUS_INVALID_PARAMETER;

    // A range without a specifier is handed back as it came.
    if (client.Specifier == KSDATAFORMAT_SPECIFIER_NONE) {
        const NTSTATUS room = checkRoom(kHeaderSize, bufferSize, buffer, resultSize);
        if (room != STATUS_SUCCESS) return room;
        std::memcpy(buffer, &client, kHeaderSize);
        *resultSize = kHeaderSize;
        return STATUS_SUCCESS;
    }

    if (client.MajorFormat != KSDATAFORMAT_TYPE_AUDIO || client.SubFormat != KSDATAFORMAT_SUBTYPE_PCM)
        return STATUS_INVALID_PARAMETER;
    KSDATARANGE_AUDIO clientAudio{};
    if (!ReadAudioRange(clientRange, &clientAudio)) return STATUS_INVALID_PARAMETER;
    const bool dsound = client.Specifier == KSDATAFORMAT_SPECIFIER_DSOUND;
    const ULONG size = dsound ? kDsoundSize : kExtensibleSize;

    const NTSTATUS room = checkRoom(size, bufferSize, buffer, resultSize);
    if (room != STATUS_SUCCESS) return room;

    // The bridge pins' analog range has no audio fields to negotiate with.
    KSDATARANGE_AUDIO own{};
    if (!ReadAudioRange(ownRange, &own)) return STATUS_NO_MATCH;

    Negotiated n{};
    n.channels = smaller(clientAudio.MaximumChannels, own.MaximumChannels);
    if (n.channels < 2) return STATUS_NO_MATCH;
    // Both pins ask for the rate the adapter would run at: the client's
    // lowest as it stands (8000 Hz, say) is one no stream can open at.
    n.rate = adapter.NormalizeSampleRate(clientAudio.MinimumSampleFrequency);
    if (n.rate < clientAudio.MinimumSampleFrequency || n.rate > clientAudio.MaximumSampleFrequency)
        return STATUS_NO_MATCH;
    n.bits = smaller(clientAudio.MaximumBitsPerSample, own.MaximumBitsPerSample);

    if (dsound) {
        writeDsound(buffer, client, n);
    } else {
        KSDATAFORMAT header = client;
        header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        writeExtensible(buffer, header, n);
    }
    *resultSize = size;
    return STATUS_SUCCESS;
}

NTSTATUS IntersectPcmLegacy(IAdapterCommon& adapter, const KSDATARANGE* clientRange, const KSDATARANGE* ownRange,
                            ULONG bufferSize, PVOID buffer, PULONG resultSize) {
    if (!resultSize) return STATUS_INVALID_PARAMETER;
    KSDATARANGE_AUDIO clientAudio{};
    if (!ReadAudioRange(clientRange, &clientAudio)) return STATUS_INVALID_PARAMETER;

    const NTSTATUS room = checkRoom(kExtensibleSize, bufferSize, buffer, resultSize);
    if (room != STATUS_SUCCESS) return room;

    KSDATARANGE_AUDIO own{};
    if (!ReadAudioRange(ownRange, &own)) return STATUS_NO_MATCH;
    // The wave format's width is 16 bits: a wider one would come back cut,
    // its block and byte rate not following from it.
    if (clientAudio.MaximumBitsPerSample > 0xFFFF) return STATUS_NO_MATCH;

    Negotiated n{};
    n.channels = smaller(clientAudio.MaximumChannels, own.MaximumChannels);
    n.rate = adapter.GetCurrentRate();
    n.bits = clientAudio.MaximumBitsPerSample;
    writeExtensible(buffer, own.DataRange, n);
    *resultSize = kExtensibleSize;
    return STATUS_SUCCESS;
}

NTSTATUS ValidateFormat(IAdapterCommon& adapter, const FormatLimits& limits, const KSDATAFORMAT* format) {
    KSDATAFORMAT header{};
    WAVEFORMATEX wave{};
    if (!ReadHeader(format, &header) || !ReadWaveFormat(format, &wave)) return STATUS_INVALID_DEVICE_REQUEST;
    if (header.MajorFormat != KSDATAFORMAT_TYPE_AUDIO || header.Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (header.SubFormat != KSDATAFORMAT_SUBTYPE_PCM) return STATUS_INVALID_DEVICE_REQUEST;

    const bool plain = wave.wFormatTag == WAVE_FORMAT_PCM && wave.cbSize == 0;
    const bool extensible = wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE && header.FormatSize == kExtensibleSize &&
                            wave.cbSize >= kExtensibleExtraSize;
    if (!plain && !extensible) return STATUS_INVALID_DEVICE_REQUEST;

    if (wave.nChannels < limits.minimumChannels || wave.nChannels > limits.maximumChannels)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (wave.nSamplesPerSec < limits.minimumRate || wave.nSamplesPerSec > limits.maximumRate)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (!isStreamBits(wave.wBitsPerSample)) return STATUS_INVALID_DEVICE_REQUEST;
    // The stream converts whole frames of channels × bits: any other block
    // would be read as another width, and a huge one would size the buffer.
    if (wave.nBlockAlign != wave.nChannels * (wave.wBitsPerSample / 8)) return STATUS_INVALID_DEVICE_REQUEST;

    // Another rate than the current one only while the adapter is free to change it.
    if (adapter.NormalizeSampleRate(wave.nSamplesPerSec) != wave.nSamplesPerSec) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

}  // namespace velmo::wave
