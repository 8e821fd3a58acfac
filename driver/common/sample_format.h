// The device's sample format, the HalfBuffer record a wave stream describes
// one half of its buffer with, and the conversions between a stream's format
// and the device format, chosen from one table keyed by bytes per sample.
//
// Contexts: ServiceBuffer calls the conversions at DISPATCH_LEVEL under the
// adapter's buffer lock. They take no lock, never allocate and never wait.
#pragma once

#include "platform/com/types.h"

namespace velmo {

// Signed 32-bit little-endian samples, audio left-justified (the audio's most
// significant bit is bit 31), two channels interleaved.
inline constexpr ULONG kDeviceBytesPerSample = 4;
inline constexpr ULONG kDeviceChannels = 2;
inline constexpr ULONG kDeviceFrameBytes = kDeviceBytesPerSample * kDeviceChannels;
static_assert(kDeviceFrameBytes == 8);

// One half of a client buffer: interleaved frames of `channels` samples of
// `bytesPerSample` bytes each.
struct HalfBuffer {
    PVOID data;
    ULONG channels;
    ULONG bytesPerSample;
    ULONG frames;
};

// Converts `samples` samples from `source` into `destination`; the buffers do
// not overlap.
using ConvertSamples = void (*)(void* destination, const void* source, ULONG samples);

struct SampleConverter {
    ULONG bytesPerSample;       // of the stream side
    ConvertSamples toDevice;    // playback: stream samples to device samples
    ConvertSamples fromDevice;  // capture: device samples to stream samples
};

// The loops, one pair per stream width (sample_kernels.cpp).
namespace kernels {
void Playback16(void* device, const void* stream, ULONG samples);
void Playback24(void* device, const void* stream, ULONG samples);
void Capture16(void* stream, const void* device, ULONG samples);
void Capture24(void* stream, const void* device, ULONG samples);
// 32-bit containers (with any number of valid bits) pass unchanged.
void Copy32(void* destination, const void* source, ULONG samples);
}  // namespace kernels

// The wave miniport admits 16, 24 and 32 bits only, so these are all widths.
inline constexpr SampleConverter kSampleConverters[] = {
    {2, kernels::Playback16, kernels::Capture16},
    {3, kernels::Playback24, kernels::Capture24},
    {4, kernels::Copy32, kernels::Copy32},
};

// The converter for a stream width, or null for a width that does not occur.
constexpr const SampleConverter* FindSampleConverter(ULONG bytesPerSample) {
    for (const SampleConverter& converter : kSampleConverters)
        if (converter.bytesPerSample == bytesPerSample) return &converter;
    return nullptr;
}

// Converts one half, frame and channel order unchanged: the stream half's
// frames × channels samples, bounded by what the other half holds. `device`
// must describe 32-bit samples. Returns the number of samples converted; 0
// (nothing written) for a null pointer, a device half of another width or a
// stream width without converter.
ULONG ConvertPlayback(const HalfBuffer& device, const HalfBuffer& stream);
ULONG ConvertCapture(const HalfBuffer& stream, const HalfBuffer& device);

}  // namespace velmo
