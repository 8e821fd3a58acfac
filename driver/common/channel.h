// Channel views over 32-bit device-format samples and the three operations
// the engine builds every half-buffer from: copy, mix and clear, one channel
// at a time or both channels of a stereo pair at once.
//
// Contexts: any level up to DISPATCH_LEVEL, under the caller's buffer lock
// (the adapter's, or a queue's). The operations take no lock of their own,
// never allocate and never wait. A view with a null pointer is an absent
// channel: the operations do nothing with it and report a peak of 0.
//
// The caller's lock is what makes writing one channel of an interleaved
// buffer safe: at stride 2 the vector loops read whole frames, replace this
// channel's samples and write the frames back, rewriting the other channel's
// samples with the values just read. That is exact as long as nothing writes
// the other channel meanwhile, which the buffer lock guarantees for every
// buffer the driver writes. No access ever leaves the view's extent: from its
// first sample to its last, never the slot after the last sample.
//
// The loops run on the widest vectors the processor has, chosen once, at
// start (channel_kernels.h); every choice gives the same results, bit for
// bit, as the plain loops.
#pragma once

#include "platform/com/types.h"

namespace velmo {

// One channel of signed 32-bit samples; stride is the distance between
// consecutive samples of the channel, in samples (2 for one channel of an
// interleaved stereo buffer, 1 for a buffer of its own).
struct Channel {
    LONG* samples;
    ULONG stride;
};

// Gains are integers in millionths.
inline constexpr LONG kUnityGain = 1000000;

// destination := source × gain ÷ 10^6 for count samples (64-bit product,
// truncated toward zero, low 32 bits kept). Returns the peak of the values
// written: the largest magnitude, where −2^31 counts as 0 because its
// magnitude does not fit in 32 bits.
ULONG CopyChannel(Channel destination, Channel source, ULONG count, LONG gain = kUnityGain);

// destination := destination + scaled source, saturating at both ends. The
// peak is that of the scaled source values, not of the sums.
ULONG MixChannel(Channel destination, Channel source, ULONG count, LONG gain = kUnityGain);

// count samples of the view := 0.
void ClearChannel(Channel channel, ULONG count);

// Both channels of a stereo pair: [0] left, [1] right. The pair operations
// are the channel operations on [0] and then on [1], with the same results
// and peaks, done frame by frame when the pair is one interleaved buffer
// (right one sample after left, both stride 2) or two buffers of their own
// (both stride 1), and channel by channel otherwise. The views of one call
// must not overlap one another, except that a source may be its destination.
struct StereoView {
    Channel channel[2];
};
struct StereoPeak {
    ULONG channel[2];
};

// CopyChannel and MixChannel of both channels at unity gain, the only gain
// the engine uses.
StereoPeak CopyFrames(StereoView destination, StereoView source, ULONG count);
StereoPeak MixFrames(StereoView destination, StereoView source, ULONG count);
void ClearFrames(StereoView frames, ULONG count);

}  // namespace velmo
