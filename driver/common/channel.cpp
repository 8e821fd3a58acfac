// The sample loops behind CopyChannel, MixChannel and ClearChannel.
//
// Called at any level up to DISPATCH_LEVEL under the caller's lock; no lock,
// no allocation, no waiting here. Each loop is instantiated for strides known
// at compile time (1 and 2, the layouts the engine uses) so that the compiler
// can vectorise them, with one runtime-stride loop for anything else. Per
// sample there is no branch: peak and saturation are computed with masks.
#include "driver/common/channel.h"

#include <cstddef>

#include "platform/km/rtl.h"

namespace velmo {
namespace {

// Magnitude of a sample for the peak, computed with wrapping negation: every
// value but −2^31 gets its |v|, and −2^31 stays −2^31, which can never win
// the signed maximum that starts from 0. That is the rule that −2^31 (whose
// magnitude does not fit in 32 bits) raises no peak.
inline LONG Magnitude(LONG value) {
    const ULONG sign = ULONG(value >> 31);
    return LONG((ULONG(value) ^ sign) - sign);
}

inline LONG Larger(LONG a, LONG b) { return a > b ? a : b; }

// Two's-complement sum clamped to the 32-bit range. Overflow happened exactly
// when both operands share a sign the wrapped sum does not have; the clamp
// then is the limit on that side.
inline LONG AddSaturated(LONG a, LONG b) {
    const LONG sum = LONG(ULONG(a) + ULONG(b));
    const LONG overflow = ((a ^ sum) & (b ^ sum)) >> 31;  // all ones on overflow
    const LONG limit = (a >> 31) ^ 0x7FFFFFFF;            // INT32_MAX, or INT32_MIN for a < 0
    return (limit & overflow) | (sum & ~overflow);
}

// What a source sample becomes before it is stored or added.
struct Unity {
    LONG operator()(LONG sample) const { return sample; }
};
struct Scaled {
    LONG gain;
    // The product needs 63 bits; division truncates toward zero, and the
    // stored value is the low 32 bits of the quotient.
    LONG operator()(LONG sample) const { return LONG(ULONG(LONGLONG(sample) * gain / kUnityGain)); }
};

// How the scaled value meets the destination.
struct Store {
    static LONG Combine(LONG, LONG value) { return value; }
};
struct Accumulate {
    static LONG Combine(LONG existing, LONG value) { return AddSaturated(existing, value); }
};

// kDst/kSrc are the strides when known at compile time, 0 when they are only
// known at run time. The samples go in blocks of kBlock, each position of a
// block keeping its own running peak: the blocks vectorise, and the peaks do
// not form one long dependency chain through the loop.
constexpr std::size_t kBlock = 16;

template <typename Combine, ULONG kDst, ULONG kSrc, typename Scale>
ULONG Run(LONG* destination, std::size_t dstStride, const LONG* source, std::size_t srcStride, std::size_t count,
          Scale scale) {
    const std::size_t ds = kDst ? kDst : dstStride;
    const std::size_t ss = kSrc ? kSrc : srcStride;
    LONG peaks[kBlock] = {};
    std::size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        for (std::size_t k = 0; k < kBlock; ++k) {
            const LONG value = scale(source[(i + k) * ss]);
            peaks[k] = Larger(peaks[k], Magnitude(value));
            destination[(i + k) * ds] = Combine::Combine(destination[(i + k) * ds], value);
        }
    }
    for (; i < count; ++i) {
        const LONG value = scale(source[i * ss]);
        peaks[0] = Larger(peaks[0], Magnitude(value));
        destination[i * ds] = Combine::Combine(destination[i * ds], value);
    }
    LONG peak = 0;
    for (LONG blockPeak : peaks) peak = Larger(peak, blockPeak);
    return ULONG(peak);
}

template <typename Combine, typename Scale>
ULONG Dispatch(Channel destination, Channel source, ULONG count, Scale scale) {
    LONG* d = destination.samples;
    const LONG* s = source.samples;
    const std::size_t ds = destination.stride;
    const std::size_t ss = source.stride;
    if (ds == 1 && ss == 1) return Run<Combine, 1, 1>(d, ds, s, ss, count, scale);
    if (ds == 2 && ss == 2) return Run<Combine, 2, 2>(d, ds, s, ss, count, scale);
    if (ds == 2 && ss == 1) return Run<Combine, 2, 1>(d, ds, s, ss, count, scale);
    if (ds == 1 && ss == 2) return Run<Combine, 1, 2>(d, ds, s, ss, count, scale);
    return Run<Combine, 0, 0>(d, ds, s, ss, count, scale);
}

template <typename Combine>
ULONG Apply(Channel destination, Channel source, ULONG count, LONG gain) {
    if (!destination.samples || !source.samples) return 0;
    // Unity is the engine's only gain; it gets a loop without a multiply.
    if (gain == kUnityGain) return Dispatch<Combine>(destination, source, count, Unity{});
    return Dispatch<Combine>(destination, source, count, Scaled{gain});
}

template <ULONG kStride>
void Zero(LONG* samples, std::size_t stride, std::size_t count) {
    const std::size_t step = kStride ? kStride : stride;
    for (std::size_t i = 0; i < count; ++i) samples[i * step] = 0;
}

}  // namespace

ULONG CopyChannel(Channel destination, Channel source, ULONG count, LONG gain) {
    return Apply<Store>(destination, source, count, gain);
}

ULONG MixChannel(Channel destination, Channel source, ULONG count, LONG gain) {
    return Apply<Accumulate>(destination, source, count, gain);
}

void ClearChannel(Channel channel, ULONG count) {
    if (!channel.samples) return;
    if (channel.stride == 1)
        RtlZeroMemory(channel.samples, SIZE_T(count) * sizeof(LONG));
    else if (channel.stride == 2)
        Zero<2>(channel.samples, 2, count);
    else
        Zero<0>(channel.samples, channel.stride, count);
}

}  // namespace velmo
