// The whole of it in one process: the rig (platform, real driver, simulated
// device on the manual clock) with the system audio engine on top, reached
// as applications reach it, through an AudioLink. Also the application side
// of a render and a capture stream running together.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/audio/local_link.h"
#include "tests/support/rig.h"

namespace wavetest {

class SystemRig {
public:
    // A variant of the simulated device (device/variants.h), not yet plugged in.
    explicit SystemRig(std::string_view variant = "default");

    // Opens a stream as an application would; a refusal fails the test and gives 0.
    uint64_t open(audio::Direction direction, const audio::Format& format);

    velmo::testing::Rig rig;
    audio::LocalAudioLink link;  // declared after the rig: it goes first
};

// Interleaved PCM of `format` whose frames are never all zero, from a
// seeded generator: every bit of every sample varies.
std::vector<uint8_t> pseudoRandomFrames(const audio::Format& format, uint32_t frames, uint32_t seed);

// Plays `signal` on `render` and records `capture` meanwhile, on this one
// thread: the queue is kept full without waiting and each read waits for the
// next captured half, which is when time passes. Both streams are started
// here, capture first. Records until `recordFrames` frames came back, then
// drains the render stream. Returns what was recorded; a failed call ends
// the test with a message.
std::vector<uint8_t> playAndRecord(audio::AudioLink& link, uint64_t render, uint64_t capture,
                                   const audio::Format& format, const std::vector<uint8_t>& signal,
                                   uint32_t recordFrames);

// The first frame of `recording` that is not silence, or -1.
int64_t firstSoundFrame(const std::vector<uint8_t>& recording, uint32_t frameBytes);

}  // namespace wavetest
