// The conversion loops between stream samples and device samples, reached
// only through kSampleConverters (sample_format.h).
//
// Called at DISPATCH_LEVEL under the adapter's buffer lock from a wave
// stream's ServiceBuffer; no lock, no allocation, no waiting. The platform is
// little-endian, so "byte k of a sample" is bits 8k..8k+7 of its value.
#include <cstddef>
#include <cstring>

#include "driver/common/sample_format.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmo::kernels {
namespace {

using Byte = unsigned char;

// Unaligned little-endian loads and stores; each compiles to one move.
inline uint64_t Load64(const Byte* p) {
    uint64_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}
inline void Store64(Byte* p, uint64_t value) { std::memcpy(p, &value, sizeof value); }

}  // namespace

void Playback16(void* device, const void* stream, ULONG samples) {
    auto* out = static_cast<ULONG*>(device);
    const auto* in = static_cast<const USHORT*>(stream);
    for (ULONG i = 0; i < samples; ++i) out[i] = ULONG(in[i]) << 16;
}

// Eight device samples to eight 16-bit samples. After an arithmetic shift by
// 16 every value fits 16 bits, so the signed saturating pack narrows exactly;
// spelled out because not every compiler finds that instruction by itself.
#if defined(__SSE2__)
inline void NarrowEight(USHORT* out, const ULONG* in) {
    const __m128i low = _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), 16);
    const __m128i high = _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4)), 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(low, high));
}
#else
inline void NarrowEight(USHORT* out, const ULONG* in) {
    for (int k = 0; k < 8; ++k) out[k] = USHORT(in[k] >> 16);
}
#endif

void Capture16(void* stream, const void* device, ULONG samples) {
    auto* out = static_cast<USHORT*>(stream);
    const auto* in = static_cast<const ULONG*>(device);
    std::size_t left = samples;
    for (; left >= 8; left -= 8, in += 8, out += 8) NarrowEight(out, in);
    for (; left > 0; --left, ++in, ++out) *out = USHORT(*in >> 16);
}

// 24-bit samples go four at a time through a vector of two 64-bit lanes,
// each lane holding the six bytes of two samples; shifts and masks per lane
// move the bytes, since the baseline instruction set has no byte shuffle.
// The lane loads and stores overlap the next group by two bytes, so the
// vector loops stop while at least one more sample follows; the rest go
// through the scalar loops.
using Lanes = ULONGLONG __attribute__((vector_size(16)));

inline void StoreLanes(ULONG* p, Lanes value) { std::memcpy(p, &value, sizeof value); }

void Playback24(void* device, const void* stream, ULONG samples) {
    auto* out = static_cast<ULONG*>(device);
    const auto* in = static_cast<const Byte*>(stream);
    constexpr ULONGLONG kFirst = 0x00000000FFFFFF00ull;   // lane bytes 0..2 as bytes 1..3 of sample 0
    constexpr ULONGLONG kSecond = 0xFFFFFF0000000000ull;  // lane bytes 3..5 as bytes 1..3 of sample 1
    auto spread = [](const Byte* group) {
        const Lanes pairs = {Load64(group), Load64(group + 6)};
        return ((pairs << 8) & kFirst) | ((pairs << 16) & kSecond);
    };
    std::size_t left = samples;
    for (; left >= 9; left -= 8, in += 24, out += 8) {
        StoreLanes(out, spread(in));
        StoreLanes(out + 4, spread(in + 12));
    }
    if (left >= 5) {
        StoreLanes(out, spread(in));
        left -= 4, in += 12, out += 4;
    }
    for (; left > 0; --left, in += 3, ++out) *out = ULONG(in[0]) << 8 | ULONG(in[1]) << 16 | ULONG(in[2]) << 24;
}

void Capture24(void* stream, const void* device, ULONG samples) {
    auto* out = static_cast<Byte*>(stream);
    const auto* in = static_cast<const ULONG*>(device);
    constexpr ULONGLONG kFirst = 0x0000000000FFFFFFull;   // bytes 1..3 of sample 0 as lane bytes 0..2
    constexpr ULONGLONG kSecond = 0x0000FFFFFF000000ull;  // bytes 1..3 of sample 1 as lane bytes 3..5
    auto pack = [](Byte* group, const ULONG* four) {
        Lanes pairs;
        std::memcpy(&pairs, four, sizeof pairs);
        const Lanes packed = ((pairs >> 8) & kFirst) | ((pairs >> 16) & kSecond);
        Store64(group, packed[0]);
        Store64(group + 6, packed[1]);  // after the first: its two zero bytes are overwritten
    };
    std::size_t left = samples;
    for (; left >= 9; left -= 8, in += 8, out += 24) {
        pack(out, in);
        pack(out + 12, in + 4);
    }
    if (left >= 5) {
        pack(out, in);
        left -= 4, in += 4, out += 12;
    }
    for (; left > 0; --left, ++in, out += 3) {
        const ULONG value = *in;
        out[0] = Byte(value >> 8);
        out[1] = Byte(value >> 16);
        out[2] = Byte(value >> 24);
    }
}

void Copy32(void* destination, const void* source, ULONG samples) {
    if (samples) std::memcpy(destination, source, SIZE_T(samples) * 4);  // an empty half may have no buffer
}

}  // namespace velmo::kernels
