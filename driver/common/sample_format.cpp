// Half-buffer conversions: check the two HalfBuffer records, pick the
// converter for the stream's width and run it over one half.
//
// Called at DISPATCH_LEVEL under the adapter's buffer lock; no lock, no
// allocation, no waiting.
#include "driver/common/sample_format.h"

namespace velmo {
namespace {

ULONGLONG SamplesIn(const HalfBuffer& half) { return ULONGLONG(half.frames) * half.channels; }

// The converter both records allow, or null. The count is the stream half's,
// cut to what the device half holds so that a stale frame count can never
// write past the device half.
const SampleConverter* Prepare(const HalfBuffer& device, const HalfBuffer& stream, ULONG* samples) {
    if (!device.data || !stream.data || device.bytesPerSample != kDeviceBytesPerSample) return nullptr;
    const SampleConverter* converter = FindSampleConverter(stream.bytesPerSample);
    if (!converter) return nullptr;
    const ULONGLONG wanted = SamplesIn(stream);
    const ULONGLONG room = SamplesIn(device);
    *samples = ULONG(wanted < room ? wanted : room);
    return converter;
}

}  // namespace

ULONG ConvertPlayback(const HalfBuffer& device, const HalfBuffer& stream) {
    ULONG samples = 0;
    const SampleConverter* converter = Prepare(device, stream, &samples);
    if (!converter) return 0;
    converter->toDevice(device.data, stream.data, samples);
    return samples;
}

ULONG ConvertCapture(const HalfBuffer& stream, const HalfBuffer& device) {
    ULONG samples = 0;
    const SampleConverter* converter = Prepare(device, stream, &samples);
    if (!converter) return 0;
    converter->fromDevice(stream.data, device.data, samples);
    return samples;
}

}  // namespace velmo
