// The unity-gain vector loops, written once over an instruction set's vector
// operations and compiled once per instruction set: channel_kernels_sse2.cpp
// and channel_kernels_avx2.cpp each define their vector type `I`, include
// this file and build their KernelSet with MakeKernelSet<I>.
//
// Same contexts as channel_kernels.h: no lock, no allocation, no waiting.
//
// Everything here is in an unnamed namespace on purpose: each instruction
// set's file gets its own copy, so that no function compiled for AVX2 can be
// merged at link time with its namesake of the baseline and run on a
// processor without AVX2. For the same reason this file and its users call
// no inline function of the standard library or of other headers.
//
// What `I` provides, for vectors of I::kLanes 32-bit samples (an even
// number): kCheapBlend (whether a constant blend costs less than a shuffle),
// Load/Store (unaligned), Zero, Magnitude (wrapping: -2^31 stays
// -2^31), Max (signed), AddSaturated, BlendEven(other, ours) (even lanes from
// ours), Spread(v, low, high) (each sample of v twice, in order),
// Interleave(l, r, low, high) and Deinterleave(a, b, evens, odds) (in
// sample order), and Split(low, high, evens, odds), Join(evens, odds, low,
// high) and ToFrameOrder(v): the same taking apart and putting together of
// two vectors of frames, but with the samples in an order of the set's
// choosing (the cheapest to reach), which ToFrameOrder gives a vector in
// sample order.
#pragma once

#include <cstddef>

#include "driver/common/channel_kernels.h"

namespace velmo::kernels {
namespace {

// Per-sample forms of the same arithmetic, for the samples after the last
// whole vector: the plain loops' rules exactly (channel.cpp).
inline LONG SampleMagnitude(LONG value) {
    const ULONG sign = ULONG(value >> 31);
    return LONG((ULONG(value) ^ sign) - sign);
}
inline LONG SampleLarger(LONG a, LONG b) { return a > b ? a : b; }
inline LONG SampleAddSaturated(LONG a, LONG b) {
    const LONG sum = LONG(ULONG(a) + ULONG(b));
    const LONG overflow = ((a ^ sum) & (b ^ sum)) >> 31;
    const LONG limit = (a >> 31) ^ 0x7FFFFFFF;
    return (limit & overflow) | (sum & ~overflow);
}

// How the source meets the destination: replace it, or add to it with
// saturation (which needs the destination read first).
struct Replace {
    static constexpr bool kReadsDestination = false;
    template <typename I>
    static typename I::V Vector(typename I::V, typename I::V value) {
        return value;
    }
    static LONG Sample(LONG, LONG value) { return value; }
};
struct Add {
    static constexpr bool kReadsDestination = true;
    template <typename I>
    static typename I::V Vector(typename I::V existing, typename I::V value) {
        return I::AddSaturated(existing, value);
    }
    static LONG Sample(LONG existing, LONG value) { return SampleAddSaturated(existing, value); }
};

// The largest lane of a peak vector, or of its even or odd lanes; 0 at least.
template <typename I>
LONG LargestLane(typename I::V peaks, std::size_t first, std::size_t step) {
    LONG lanes[I::kLanes];
    I::Store(lanes, peaks);
    LONG largest = 0;
    for (std::size_t k = first; k < I::kLanes; k += step) largest = SampleLarger(largest, lanes[k]);
    return largest;
}

// Stride 1 to stride 1 over count samples, with the peaks of the even and the
// odd samples apart (an interleaved pair's left and right). Two vectors per
// step keep two peak chains in flight.
template <typename I, typename Op>
void Linear(LONG* destination, const LONG* source, std::size_t count, LONG (&peaks)[2]) {
    using V = typename I::V;
    constexpr std::size_t kLanes = I::kLanes;
    V first = I::Zero(), second = I::Zero();
    std::size_t i = 0;
    for (; i + 2 * kLanes <= count; i += 2 * kLanes) {
        V a = I::Load(source + i);
        V b = I::Load(source + i + kLanes);
        first = I::Max(first, I::Magnitude(a));
        second = I::Max(second, I::Magnitude(b));
        if constexpr (Op::kReadsDestination) {
            a = Op::template Vector<I>(I::Load(destination + i), a);
            b = Op::template Vector<I>(I::Load(destination + i + kLanes), b);
        }
        I::Store(destination + i, a);
        I::Store(destination + i + kLanes, b);
    }
    for (; i + kLanes <= count; i += kLanes) {
        V a = I::Load(source + i);
        first = I::Max(first, I::Magnitude(a));
        if constexpr (Op::kReadsDestination) a = Op::template Vector<I>(I::Load(destination + i), a);
        I::Store(destination + i, a);
    }
    // Whole vectors start at even samples, so lane parity is sample parity.
    const V both = I::Max(first, second);
    peaks[0] = LargestLane<I>(both, 0, 2);
    peaks[1] = LargestLane<I>(both, 1, 2);
    for (; i < count; ++i) {
        const LONG value = source[i];
        peaks[i & 1] = SampleLarger(peaks[i & 1], SampleMagnitude(value));
        destination[i] = Op::Sample(destination[i], value);
    }
}

// The stride-2 loops below stop while at least one more sample follows: a
// vector over the view's last frame would reach the slot after its last
// sample, which may lie outside the buffer. That sample goes alone.

// kLanes samples of one channel into the 2 × kLanes slots of interleaved
// frames from `frames` on: the frames are read, this channel's lanes (the
// even ones) replaced, and the frames written back. A mix adds to this
// channel's samples only, after taking them out of the frames; so does a
// copy where blending costs more than taking apart and putting together.
template <typename I, typename Op>
void StoreChannel(LONG* frames, typename I::V value) {
    using V = typename I::V;
    constexpr std::size_t kLanes = I::kLanes;
    const V low = I::Load(frames), high = I::Load(frames + kLanes);
    if constexpr (Op::kReadsDestination || !I::kCheapBlend) {
        V mine, others;
        I::Split(low, high, mine, others);
        V newLow, newHigh;
        I::Join(Op::template Vector<I>(mine, I::ToFrameOrder(value)), others, newLow, newHigh);
        I::Store(frames, newLow);
        I::Store(frames + kLanes, newHigh);
    } else {
        V newLow, newHigh;
        I::Spread(value, newLow, newHigh);
        I::Store(frames, I::BlendEven(low, newLow));
        I::Store(frames + kLanes, I::BlendEven(high, newHigh));
    }
}

// Stride 1 into one channel of an interleaved destination.
template <typename I, typename Op>
ULONG Stride2From1(LONG* destination, const LONG* source, std::size_t count) {
    using V = typename I::V;
    constexpr std::size_t kLanes = I::kLanes;
    V peak = I::Zero();
    std::size_t i = 0;
    for (; i + kLanes < count; i += kLanes) {
        const V value = I::Load(source + i);
        peak = I::Max(peak, I::Magnitude(value));
        LONG* frames = destination + 2 * i;
        StoreChannel<I, Op>(frames, value);
    }
    LONG largest = LargestLane<I>(peak, 0, 1);
    for (; i < count; ++i) {
        const LONG value = source[i];
        largest = SampleLarger(largest, SampleMagnitude(value));
        destination[2 * i] = Op::Sample(destination[2 * i], value);
    }
    return ULONG(largest);
}

// One channel of an interleaved source into stride 1.
template <typename I, typename Op>
ULONG Stride1From2(LONG* destination, const LONG* source, std::size_t count) {
    using V = typename I::V;
    constexpr std::size_t kLanes = I::kLanes;
    V peak = I::Zero();
    std::size_t i = 0;
    for (; i + kLanes < count; i += kLanes) {
        V value, others;
        I::Deinterleave(I::Load(source + 2 * i), I::Load(source + 2 * i + kLanes), value, others);
        peak = I::Max(peak, I::Magnitude(value));
        if constexpr (Op::kReadsDestination) value = Op::template Vector<I>(I::Load(destination + i), value);
        I::Store(destination + i, value);
    }
    LONG largest = LargestLane<I>(peak, 0, 1);
    for (; i < count; ++i) {
        const LONG value = source[2 * i];
        largest = SampleLarger(largest, SampleMagnitude(value));
        destination[i] = Op::Sample(destination[i], value);
    }
    return ULONG(largest);
}

// Whether Stride2From2 goes lane for lane (see there).
template <typename I, typename Op>
inline constexpr bool kLaneForLane = I::kCheapBlend && !Op::kReadsDestination;

// One step of Stride2From2: kLanes frames, this channel's magnitudes entering
// `peak`. Lane for lane, the odd lanes (the other channel) enter the peak
// vector too but not its reduction.
template <typename I, typename Op>
void Stride2Step(LONG* frames, const LONG* from, typename I::V& peak) {
    using V = typename I::V;
    constexpr std::size_t kLanes = I::kLanes;
    const V low = I::Load(from), high = I::Load(from + kLanes);
    const V oldLow = I::Load(frames), oldHigh = I::Load(frames + kLanes);
    if constexpr (kLaneForLane<I, Op>) {
        peak = I::Max(peak, I::Max(I::Magnitude(low), I::Magnitude(high)));
        I::Store(frames, I::BlendEven(oldLow, low));
        I::Store(frames + kLanes, I::BlendEven(oldHigh, high));
    } else {
        V value, unused, mine, others;
        I::Split(low, high, value, unused);
        peak = I::Max(peak, I::Magnitude(value));
        I::Split(oldLow, oldHigh, mine, others);
        V newLow, newHigh;
        I::Join(Op::template Vector<I>(mine, value), others, newLow, newHigh);
        I::Store(frames, newLow);
        I::Store(frames + kLanes, newHigh);
    }
}

// One channel of an interleaved source into one channel of an interleaved
// destination. A copy where blends are cheap goes lane for lane, with no
// shuffle at all: the even lanes are this channel's on both sides. Otherwise
// this channel's samples are taken out of both runs of frames (in the set's
// frame order, the same on both sides), combined, and put back. Two steps
// per turn keep two peak chains, so that the next step's loads and
// arithmetic need not wait for the last maximum.
template <typename I, typename Op>
ULONG Stride2From2(LONG* destination, const LONG* source, std::size_t count) {
    using V = typename I::V;
    constexpr std::size_t kLanes = I::kLanes;
    V first = I::Zero(), second = I::Zero();
    std::size_t i = 0;
    for (; i + 2 * kLanes < count; i += 2 * kLanes) {
        Stride2Step<I, Op>(destination + 2 * i, source + 2 * i, first);
        Stride2Step<I, Op>(destination + 2 * (i + kLanes), source + 2 * (i + kLanes), second);
    }
    if (i + kLanes < count) {
        Stride2Step<I, Op>(destination + 2 * i, source + 2 * i, first);
        i += kLanes;
    }
    LONG largest = LargestLane<I>(I::Max(first, second), 0, kLaneForLane<I, Op> ? 2 : 1);
    for (; i < count; ++i) {
        const LONG value = source[2 * i];
        largest = SampleLarger(largest, SampleMagnitude(value));
        destination[2 * i] = Op::Sample(destination[2 * i], value);
    }
    return ULONG(largest);
}

template <typename I, typename Op>
ULONG Stride1From1(LONG* destination, const LONG* source, std::size_t count) {
    LONG peaks[2];
    Linear<I, Op>(destination, source, count, peaks);
    return ULONG(SampleLarger(peaks[0], peaks[1]));
}

// Whole frames --------------------------------------------------------------------------------

// Interleaved to interleaved: one stride-1 run over both channels.
template <typename I, typename Op>
StereoPeak FramesIFromI(const StereoView& destination, const StereoView& source, std::size_t count) {
    LONG peaks[2];
    Linear<I, Op>(destination.channel[0].samples, source.channel[0].samples, 2 * count, peaks);
    return {{ULONG(peaks[0]), ULONG(peaks[1])}};
}

// Two buffers of their own into interleaved frames.
template <typename I, typename Op>
StereoPeak FramesIFromP(const StereoView& destination, const StereoView& source, std::size_t count) {
    using V = typename I::V;
    constexpr std::size_t kLanes = I::kLanes;
    LONG* frames = destination.channel[0].samples;
    const LONG* left = source.channel[0].samples;
    const LONG* right = source.channel[1].samples;
    V leftPeak = I::Zero(), rightPeak = I::Zero();
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        const V l = I::Load(left + i), r = I::Load(right + i);
        leftPeak = I::Max(leftPeak, I::Magnitude(l));
        rightPeak = I::Max(rightPeak, I::Magnitude(r));
        V low, high;
        I::Interleave(l, r, low, high);
        LONG* at = frames + 2 * i;
        if constexpr (Op::kReadsDestination) {
            low = Op::template Vector<I>(I::Load(at), low);
            high = Op::template Vector<I>(I::Load(at + kLanes), high);
        }
        I::Store(at, low);
        I::Store(at + kLanes, high);
    }
    LONG peaks[2] = {LargestLane<I>(leftPeak, 0, 1), LargestLane<I>(rightPeak, 0, 1)};
    for (; i < count; ++i) {
        peaks[0] = SampleLarger(peaks[0], SampleMagnitude(left[i]));
        peaks[1] = SampleLarger(peaks[1], SampleMagnitude(right[i]));
        frames[2 * i] = Op::Sample(frames[2 * i], left[i]);
        frames[2 * i + 1] = Op::Sample(frames[2 * i + 1], right[i]);
    }
    return {{ULONG(peaks[0]), ULONG(peaks[1])}};
}

// Interleaved frames into two buffers of their own.
template <typename I, typename Op>
StereoPeak FramesPFromI(const StereoView& destination, const StereoView& source, std::size_t count) {
    using V = typename I::V;
    constexpr std::size_t kLanes = I::kLanes;
    LONG* left = destination.channel[0].samples;
    LONG* right = destination.channel[1].samples;
    const LONG* frames = source.channel[0].samples;
    V leftPeak = I::Zero(), rightPeak = I::Zero();
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        V l, r;
        I::Deinterleave(I::Load(frames + 2 * i), I::Load(frames + 2 * i + kLanes), l, r);
        leftPeak = I::Max(leftPeak, I::Magnitude(l));
        rightPeak = I::Max(rightPeak, I::Magnitude(r));
        if constexpr (Op::kReadsDestination) {
            l = Op::template Vector<I>(I::Load(left + i), l);
            r = Op::template Vector<I>(I::Load(right + i), r);
        }
        I::Store(left + i, l);
        I::Store(right + i, r);
    }
    LONG peaks[2] = {LargestLane<I>(leftPeak, 0, 1), LargestLane<I>(rightPeak, 0, 1)};
    for (; i < count; ++i) {
        const LONG l = frames[2 * i], r = frames[2 * i + 1];
        peaks[0] = SampleLarger(peaks[0], SampleMagnitude(l));
        peaks[1] = SampleLarger(peaks[1], SampleMagnitude(r));
        left[i] = Op::Sample(left[i], l);
        right[i] = Op::Sample(right[i], r);
    }
    return {{ULONG(peaks[0]), ULONG(peaks[1])}};
}

// One channel of interleaved frames := 0, the other channel kept.
template <typename I>
void ClearStride2(LONG* samples, std::size_t count) {
    constexpr std::size_t kLanes = I::kLanes;
    const typename I::V zero = I::Zero();
    std::size_t i = 0;
    for (; i + kLanes < count; i += kLanes) {
        LONG* frames = samples + 2 * i;
        I::Store(frames, I::BlendEven(I::Load(frames), zero));
        I::Store(frames + kLanes, I::BlendEven(I::Load(frames + kLanes), zero));
    }
    for (; i < count; ++i) samples[2 * i] = 0;
}

template <typename I, typename Op>
constexpr KernelSet::ChannelLoops ChannelLoopsOf() {
    // In ChannelLayout's order.
    return {Stride1From1<I, Op>, Stride2From2<I, Op>, Stride2From1<I, Op>, Stride1From2<I, Op>};
}
template <typename I, typename Op>
constexpr KernelSet::FrameLoops FrameLoopsOf() {
    // In FrameLayout's order.
    return {FramesIFromI<I, Op>, FramesIFromP<I, Op>, FramesPFromI<I, Op>};
}

template <typename I>
constexpr KernelSet MakeKernelSet(const char* name) {
    return {name,
            ChannelLoopsOf<I, Replace>(),
            ChannelLoopsOf<I, Add>(),
            FrameLoopsOf<I, Replace>(),
            FrameLoopsOf<I, Add>(),
            ClearStride2<I>};
}

}  // namespace
}  // namespace velmo::kernels
