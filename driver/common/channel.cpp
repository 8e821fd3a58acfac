// CopyChannel, MixChannel and ClearChannel, their pair forms, the plain
// loops, and the one choice of vector loops for this processor.
//
// Called at any level up to DISPATCH_LEVEL under the caller's lock; no lock,
// no allocation, no waiting here. Unity gain at strides 1 and 2 (all the
// engine uses) goes to the chosen vector loops (channel_kernels.h); any other
// gain or stride goes to the plain loops below. Those are instantiated for
// strides known at compile time so that the compiler can vectorise them, with
// one runtime-stride loop for anything else; per sample there is no branch:
// peak and saturation are computed with masks. They are also the reference
// the vector loops are tested against.
#include "driver/common/channel.h"

#include <atomic>
#include <cstddef>

#include "driver/common/channel_kernels.h"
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
    static constexpr bool kMixes = false;
    static LONG Combine(LONG, LONG value) { return value; }
};
struct Accumulate {
    static constexpr bool kMixes = true;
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

// The plain loops at unity gain, in the vector sets' table form.
template <typename Combine, ULONG kDst, ULONG kSrc>
ULONG PlainLoop(LONG* destination, const LONG* source, std::size_t count) {
    return Run<Combine, kDst, kSrc>(destination, kDst, source, kSrc, count, Unity{});
}

template <ULONG kStride>
void Zero(LONG* samples, std::size_t stride, std::size_t count) {
    const std::size_t step = kStride ? kStride : stride;
    for (std::size_t i = 0; i < count; ++i) samples[i * step] = 0;
}

void PlainClearStride2(LONG* samples, std::size_t count) { Zero<2>(samples, 2, count); }

bool ChannelLayoutOf(Channel destination, Channel source, kernels::ChannelLayout* layout) {
    using kernels::ChannelLayout;
    const ULONG ds = destination.stride, ss = source.stride;
    if (ds == 1 && ss == 1)
        *layout = ChannelLayout::Stride1From1;
    else if (ds == 2 && ss == 2)
        *layout = ChannelLayout::Stride2From2;
    else if (ds == 2 && ss == 1)
        *layout = ChannelLayout::Stride2From1;
    else if (ds == 1 && ss == 2)
        *layout = ChannelLayout::Stride1From2;
    else
        return false;
    return true;
}

template <typename Combine>
const kernels::KernelSet::ChannelLoops& ChannelLoopsOf(const kernels::KernelSet& set) {
    if constexpr (Combine::kMixes)
        return set.mix;
    else
        return set.copy;
}
template <typename Combine>
const kernels::KernelSet::FrameLoops& FrameLoopsOf(const kernels::KernelSet& set) {
    if constexpr (Combine::kMixes)
        return set.mixFrames;
    else
        return set.copyFrames;
}

template <typename Combine>
ULONG Apply(Channel destination, Channel source, ULONG count, LONG gain) {
    if (!destination.samples || !source.samples) return 0;
    if (gain == kUnityGain) {
        // Unity is the engine's only gain: no multiply, and the vector loops
        // at the engine's strides.
        kernels::ChannelLayout layout;
        if (ChannelLayoutOf(destination, source, &layout))
            return ChannelLoopsOf<Combine>(kernels::ChosenKernels())[layout](destination.samples, source.samples,
                                                                             count);
        return Dispatch<Combine>(destination, source, count, Unity{});
    }
    return Dispatch<Combine>(destination, source, count, Scaled{gain});
}

// How a pair lies: one interleaved buffer, two buffers of their own, or
// anything else (absent channels included), which goes channel by channel.
enum class PairKind { Interleaved, Planar, Other };

PairKind PairKindOf(const StereoView& view) {
    const Channel& left = view.channel[0];
    const Channel& right = view.channel[1];
    if (!left.samples || !right.samples) return PairKind::Other;
    if (left.stride == 2 && right.stride == 2 && right.samples == left.samples + 1) return PairKind::Interleaved;
    if (left.stride == 1 && right.stride == 1) return PairKind::Planar;
    return PairKind::Other;
}

bool FrameLayoutOf(const StereoView& destination, const StereoView& source, kernels::FrameLayout* layout) {
    using kernels::FrameLayout;
    const PairKind d = PairKindOf(destination), s = PairKindOf(source);
    if (d == PairKind::Interleaved && s == PairKind::Interleaved)
        *layout = FrameLayout::IFromI;
    else if (d == PairKind::Interleaved && s == PairKind::Planar)
        *layout = FrameLayout::IFromP;
    else if (d == PairKind::Planar && s == PairKind::Interleaved)
        *layout = FrameLayout::PFromI;
    else
        return false;
    return true;
}

template <typename Combine>
StereoPeak ApplyFrames(const StereoView& destination, const StereoView& source, ULONG count) {
    kernels::FrameLayout layout;
    if (FrameLayoutOf(destination, source, &layout))
        return FrameLoopsOf<Combine>(kernels::ChosenKernels())[layout](destination, source, count);
    // Two buffers each side are already whole vectors per channel.
    StereoPeak peak;
    for (ULONG c = 0; c < 2; ++c)
        peak.channel[c] = Apply<Combine>(destination.channel[c], source.channel[c], count, kUnityGain);
    return peak;
}

// The plain pair loops: the channel loops, left then right.
template <typename Combine>
StereoPeak PlainFrames(const StereoView& destination, const StereoView& source, std::size_t count) {
    StereoPeak peak;
    for (ULONG c = 0; c < 2; ++c)
        peak.channel[c] = Dispatch<Combine>(destination.channel[c], source.channel[c], ULONG(count), Unity{});
    return peak;
}

template <typename Combine>
constexpr kernels::KernelSet::ChannelLoops PlainChannelLoops() {
    // In ChannelLayout's order.
    return {{PlainLoop<Combine, 1, 1>, PlainLoop<Combine, 2, 2>, PlainLoop<Combine, 2, 1>, PlainLoop<Combine, 1, 2>}};
}
template <typename Combine>
constexpr kernels::KernelSet::FrameLoops PlainFrameLoops() {
    return {{PlainFrames<Combine>, PlainFrames<Combine>, PlainFrames<Combine>}};
}

constexpr kernels::KernelSet kPlainKernelSet = {"plain",
                                                PlainChannelLoops<Store>(),
                                                PlainChannelLoops<Accumulate>(),
                                                PlainFrameLoops<Store>(),
                                                PlainFrameLoops<Accumulate>(),
                                                PlainClearStride2};

// The choice for this processor. Every thread that finds it unmade makes the
// same one, so a race costs nothing; it is made at start (below), before any
// stream runs, and the first call would make it otherwise.
std::atomic<const kernels::KernelSet*> chosenKernels{nullptr};

const kernels::KernelSet* Choose() {
    return kernels::Avx2Supported() ? &kernels::kAvx2KernelSet : &kernels::kSse2KernelSet;
}

[[maybe_unused]] const bool kernelsChosenAtStart = (kernels::ChosenKernels(), true);

}  // namespace

namespace kernels {

const KernelSet& PlainKernels() { return kPlainKernelSet; }
const KernelSet& Sse2Kernels() { return kSse2KernelSet; }
const KernelSet& Avx2Kernels() { return kAvx2KernelSet; }

bool Avx2Supported() {
    // Checks the operating system's support for the wide registers too.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

const KernelSet& ChosenKernels() {
    const KernelSet* set = chosenKernels.load(std::memory_order_acquire);
    if (!set) {
        set = Choose();
        chosenKernels.store(set, std::memory_order_release);
    }
    return *set;
}

}  // namespace kernels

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
        kernels::ChosenKernels().clearStride2(channel.samples, count);
    else
        Zero<0>(channel.samples, channel.stride, count);
}

StereoPeak CopyFrames(StereoView destination, StereoView source, ULONG count) {
    return ApplyFrames<Store>(destination, source, count);
}

StereoPeak MixFrames(StereoView destination, StereoView source, ULONG count) {
    return ApplyFrames<Accumulate>(destination, source, count);
}

void ClearFrames(StereoView frames, ULONG count) {
    // An interleaved pair is one run of whole frames.
    if (PairKindOf(frames) == PairKind::Interleaved) {
        RtlZeroMemory(frames.channel[0].samples, SIZE_T(count) * 2 * sizeof(LONG));
        return;
    }
    ClearChannel(frames.channel[0], count);
    ClearChannel(frames.channel[1], count);
}

}  // namespace velmo
