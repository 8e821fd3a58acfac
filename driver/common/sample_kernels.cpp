// The conversion loops between stream samples and device samples, reached
// only through kSampleConverters (sample_format.h).
//
// Called at DISPATCH_LEVEL under the adapter's buffer lock from a wave
// stream's ServiceBuffer; no lock, no allocation, no waiting. The platform is
// little-endian, so "byte k of a sample" is bits 8k..8k+7 of its value.
#include <cstring>

#include "driver/common/sample_format.h"

namespace velmo::kernels {
namespace {

using Byte = unsigned char;

// Unaligned little-endian loads and stores; each compiles to one move.
inline uint64_t Load64(const Byte* p) {
    uint64_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}
inline ULONG Load32(const Byte* p) {
    ULONG value;
    std::memcpy(&value, p, sizeof value);
    return value;
}
inline void Store64(Byte* p, uint64_t value) { std::memcpy(p, &value, sizeof value); }
inline void Store32(Byte* p, ULONG value) { std::memcpy(p, &value, sizeof value); }

}  // namespace

void Playback16(void* device, const void* stream, ULONG samples) {
    auto* out = static_cast<ULONG*>(device);
    const auto* in = static_cast<const USHORT*>(stream);
    for (ULONG i = 0; i < samples; ++i) out[i] = ULONG(in[i]) << 16;
}

void Capture16(void* stream, const void* device, ULONG samples) {
    auto* out = static_cast<USHORT*>(stream);
    const auto* in = static_cast<const ULONG*>(device);
    for (ULONG i = 0; i < samples; ++i) out[i] = USHORT(in[i] >> 16);
}

// Four packed 24-bit samples (12 bytes) are read as one 64-bit and one 32-bit
// word and spread into four device samples with byte 0 zero; reading whole
// words instead of bytes is what makes the loop fast.
void Playback24(void* device, const void* stream, ULONG samples) {
    auto* out = static_cast<ULONG*>(device);
    const auto* in = static_cast<const Byte*>(stream);
    ULONG i = 0;
    for (; i + 4 <= samples; i += 4, in += 12) {
        const uint64_t low = Load64(in);     // bytes 0..7
        const ULONG high = Load32(in + 8);   // bytes 8..11
        out[i] = ULONG(low << 8);                                  // bytes 0..2
        out[i + 1] = ULONG(low >> 16) & 0xFFFFFF00u;               // bytes 3..5
        out[i + 2] = (ULONG(low >> 40) & 0x00FFFF00u) | high << 24;  // bytes 6..8
        out[i + 3] = high & 0xFFFFFF00u;                           // bytes 9..11
    }
    for (; i < samples; ++i, in += 3) out[i] = ULONG(in[0]) << 8 | ULONG(in[1]) << 16 | ULONG(in[2]) << 24;
}

// Four device samples give their upper three bytes each, packed into one
// 64-bit and one 32-bit store.
void Capture24(void* stream, const void* device, ULONG samples) {
    auto* out = static_cast<Byte*>(stream);
    const auto* in = static_cast<const ULONG*>(device);
    ULONG i = 0;
    for (; i + 4 <= samples; i += 4, out += 12) {
        const uint64_t a = in[i] >> 8, b = in[i + 1] >> 8, c = in[i + 2] >> 8;
        const ULONG d = in[i + 3] >> 8;
        Store64(out, a | b << 24 | c << 48);
        Store32(out + 8, ULONG(c >> 16) | d << 8);
    }
    for (; i < samples; ++i, out += 3) {
        const ULONG value = in[i];
        out[0] = Byte(value >> 8);
        out[1] = Byte(value >> 16);
        out[2] = Byte(value >> 24);
    }
}

void Copy32(void* destination, const void* source, ULONG samples) {
    std::memcpy(destination, source, SIZE_T(samples) * 4);
}

}  // namespace velmo::kernels
