// Channel views over 32-bit device-format samples and the three operations
// the engine builds every half-buffer from: copy, mix and clear.
//
// Contexts: any level up to DISPATCH_LEVEL, normally under the caller's buffer
// lock (the adapter's, or a queue's). The operations take no lock of their
// own, never allocate and never wait. A view with a null pointer is an absent
// channel: the operations do nothing with it and report a peak of 0.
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

}  // namespace velmo
