// The system rig and the application side of the streams; see system_rig.h.
#include "tests/wave_system/system_rig.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "device/variants.h"
#include "tests/support/signals.h"

namespace wavetest {

// Drives render and capture streams through one audio link and checks each status on the way. The
// link is built from the rig's own machine, so streams opened on it reach that rig's device.
// Failures are recorded as gtest failures and not thrown: callers go on with a stream of 0 or a
// short recording.
SystemRig::SystemRig(std::string_view variant)
    : rig(device::variantByName(variant).value()), link(rig.machine().pnp()) {}

uint64_t SystemRig::open(audio::Direction direction, const audio::Format& format) {
    uint64_t stream = 0;
    audio::StreamInfo info;
    EXPECT_EQ(link.open(direction, format, stream, info), STATUS_SUCCESS);
    return stream;
}

std::vector<uint8_t> pseudoRandomFrames(const audio::Format& format, uint32_t frames, uint32_t seed) {
    return velmo::testing::noiseFrames(frames, format.frameBytes(), seed);
}

std::vector<uint8_t> playAndRecord(audio::AudioLink& link, uint64_t render, uint64_t capture,
                                   const audio::Format& format, const std::vector<uint8_t>& signal,
                                   uint32_t recordFrames) {
    const uint32_t frameBytes = format.frameBytes();
    std::vector<uint8_t> recording;
    // One fiftieth of a second: at 48000 Hz and 4 bytes a frame, 960 frames or 3840 bytes.
    std::vector<uint8_t> block(size_t(format.rate / 50) * frameBytes);
    size_t sent = 0;
    auto feed = [&] {
        uint32_t accepted = 0;
        // With a timeout of 0, STATUS_TIMEOUT only means the queue is full, so it is no failure
        // and the rest is offered again later.
        const NTSTATUS status = link.write(render, std::span(signal).subspan(sent), accepted, 0);
        if (status != STATUS_SUCCESS && status != STATUS_TIMEOUT) ADD_FAILURE() << "write: " << km::statusName(status);
        sent += accepted;
    };

    feed();
    EXPECT_EQ(link.start(capture), STATUS_SUCCESS);
    EXPECT_EQ(link.start(render), STATUS_SUCCESS);
    // Each read is appended whole, so the recording can end up longer than asked.
    while (recording.size() < size_t(recordFrames) * frameBytes) {
        if (sent < signal.size()) feed();
        uint32_t got = 0;
        const NTSTATUS status = link.read(capture, block, got, 100);
        if (status != STATUS_SUCCESS) {
            ADD_FAILURE() << "read: " << km::statusName(status) << " after " << recording.size() / frameBytes
                          << " frames";
            break;
        }
        recording.insert(recording.end(), block.begin(), block.begin() + got);
    }
    EXPECT_EQ(sent, signal.size()) << "the signal went into the queue whole";
    EXPECT_EQ(link.drain(render, 1000), STATUS_SUCCESS);
    return recording;
}

int64_t firstSoundFrame(const std::vector<uint8_t>& recording, uint32_t frameBytes) {
    // Steps by whole frames and ignores a partial one at the end: with 4-byte frames, a first
    // nonzero byte at offset 9 gives frame 2.
    for (size_t at = 0; at + frameBytes <= recording.size(); at += frameBytes)
        if (std::any_of(recording.begin() + at, recording.begin() + at + frameBytes, [](uint8_t b) { return b != 0; }))
            return int64_t(at / frameBytes);
    return -1;
}

}  // namespace wavetest
