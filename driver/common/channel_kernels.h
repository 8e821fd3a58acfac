// The unity-gain sample loops behind the channel operations (channel.h), one
// set per instruction set, and the one choice among them for this processor.
//
// A set is a table of plain functions over raw sample pointers: no lock, no
// allocation, no waiting, callable at any level up to DISPATCH_LEVEL under
// the caller's buffer lock (see channel.h for what that lock protects). Every
// set computes the same results, bit for bit, as the plain loops; only the
// vector width differs. The baseline set needs SSE2, which every x86-64
// processor has; the AVX2 set is used where the processor and the system
// support it. The choice is made once, when the driver's code is loaded (or
// at the first use, should that come earlier), and never changes.
//
// The channel operations reach the chosen set only; the other sets are here
// for the test that holds each against the plain loops and for the benchmark
// that times each.
#pragma once

#include <cstddef>

#include "driver/common/channel.h"

namespace velmo::kernels {

// One channel: count samples at the strides the layout names. The result is
// the peak of the source samples (see CopyChannel).
using ChannelLoop = ULONG (*)(LONG* destination, const LONG* source, std::size_t count);
// Both channels of a pair at the layout's places; left and right peaks.
using FrameLoop = StereoPeak (*)(const StereoView& destination, const StereoView& source, std::size_t count);
// One channel of an interleaved buffer := 0, the other kept.
using ClearLoop = void (*)(LONG* samples, std::size_t count);

// Destination and source strides of a channel loop.
enum class ChannelLayout { Stride1From1, Stride2From2, Stride2From1, Stride1From2, Count };
// Where the pair's channels lie: interleaved (I) or in buffers of their own (P).
enum class FrameLayout { IFromI, IFromP, PFromI, Count };

inline constexpr std::size_t kChannelLayouts = std::size_t(ChannelLayout::Count);
inline constexpr std::size_t kFrameLayouts = std::size_t(FrameLayout::Count);

struct KernelSet {
    // Tables indexed by layout.
    struct ChannelLoops {
        ChannelLoop byLayout[kChannelLayouts];
        ChannelLoop operator[](ChannelLayout layout) const { return byLayout[std::size_t(layout)]; }
    };
    struct FrameLoops {
        FrameLoop byLayout[kFrameLayouts];
        FrameLoop operator[](FrameLayout layout) const { return byLayout[std::size_t(layout)]; }
    };

    const char* name;
    ChannelLoops copy;
    ChannelLoops mix;
    FrameLoops copyFrames;
    FrameLoops mixFrames;
    ClearLoop clearStride2;
};

// The sets the per-instruction-set files define, as constants: choosing one
// runs none of its code.
extern const KernelSet kSse2KernelSet;
extern const KernelSet kAvx2KernelSet;

// The plain loops: the reference every other set is held against.
const KernelSet& PlainKernels();
// SSE2, the baseline of every x86-64 processor.
const KernelSet& Sse2Kernels();
// AVX2; only to be called where Avx2Supported().
const KernelSet& Avx2Kernels();
bool Avx2Supported();

// The set the channel operations use on this processor: the same at every
// call. Never waits: a thread that finds the choice unmade makes the same one.
const KernelSet& ChosenKernels();

}  // namespace velmo::kernels
