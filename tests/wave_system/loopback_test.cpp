// The headline: on the loopback device (capture hears playback after the
// converters' fixed delay), a signal played through a render stream comes
// back through a capture stream sample for sample, after one fixed offset,
// at every width and rate the filter streams; and the wave path allocates
// nothing while it runs.
#include <gtest/gtest.h>

#include <tuple>

#include "device/variants.h"
#include "platform/km/pool.h"
#include "tests/wave_system/system_rig.h"

namespace wavetest {
namespace {

using audio::Direction;
using audio::Format;

class Loopback : public ::testing::TestWithParam<std::tuple<uint32_t, uint32_t>> {
protected:
    void SetUp() override { ASSERT_EQ(system.rig.start(), STATUS_SUCCESS); }

    SystemRig system{"loopback"};
};

TEST_P(Loopback, TheSignalComesBackSampleExactAfterAFixedOffset) {
    const auto [bits, rate] = GetParam();
    const Format format{rate, 2, bits};
    const uint32_t frameBytes = format.frameBytes();
    const uint64_t capture = system.open(Direction::Capture, format);
    const uint64_t render = system.open(Direction::Render, format);
    ASSERT_TRUE(capture && render);

    const uint32_t signalFrames = rate * 3 / 10;
    const std::vector<uint8_t> signal = pseudoRandomFrames(format, signalFrames, rate + bits);
    // Room behind the signal for the way through both streams and the device.
    const std::vector<uint8_t> recording =
        playAndRecord(system.link, render, capture, format, signal, signalFrames + rate / 10);

    const int64_t offset = firstSoundFrame(recording, frameBytes);
    ASSERT_GE(offset, int64_t(device::kLoopbackVariantDelayFrames))
        << "nothing comes back before the converters' delay";
    ASSERT_GE(recording.size(), (size_t(offset) + signalFrames) * frameBytes);
    for (uint32_t frame = 0; frame < signalFrames; ++frame) {
        const size_t at = (size_t(offset) + frame) * frameBytes;
        ASSERT_TRUE(std::equal(signal.begin() + size_t(frame) * frameBytes,
                               signal.begin() + size_t(frame + 1) * frameBytes, recording.begin() + at))
            << "frame " << frame << " of the signal, " << offset << " frames in";
    }

    audio::StreamCounters played, recorded;
    ASSERT_EQ(system.link.counters(render, played), STATUS_SUCCESS);
    ASSERT_EQ(system.link.counters(capture, recorded), STATUS_SUCCESS);
    EXPECT_EQ(played.frames, signalFrames);
    EXPECT_EQ(recorded.gapFrames, 0u) << "nothing recorded was lost";
    EXPECT_EQ(system.link.close(render), STATUS_SUCCESS);
    EXPECT_EQ(system.link.close(capture), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(EveryWidthAndRate, Loopback,
                         ::testing::Combine(::testing::Values(16u, 24u, 32u),
                                            ::testing::Values(44100u, 48000u, 88200u, 96000u, 176400u, 192000u)),
                         [](const auto& test) {
                             return std::to_string(std::get<0>(test.param)) + "bit" +
                                    std::to_string(std::get<1>(test.param)) + "Hz";
                         });

class LoopbackBooks : public Loopback {};

TEST_F(LoopbackBooks, StreamingAllocatesNothingAndClosingReturnsEverything) {
    const Format format{96000, 2, 24};
    const km::pool::Books beforeOpen = km::pool::books();
    const uint64_t capture = system.open(Direction::Capture, format);
    const uint64_t render = system.open(Direction::Render, format);
    ASSERT_TRUE(capture && render);

    // Under way first: the device and both streams running, the queues in use.
    const std::vector<uint8_t> warmUp = pseudoRandomFrames(format, format.rate / 10, 7);
    playAndRecord(system.link, render, capture, format, warmUp, format.rate / 10);
    const km::pool::Books running = km::pool::books();

    const std::vector<uint8_t> second = pseudoRandomFrames(format, format.rate, 8);
    playAndRecord(system.link, render, capture, format, second, format.rate);
    const km::pool::Books after = km::pool::books();
    EXPECT_EQ(after.allocationsMade, running.allocationsMade);
    EXPECT_EQ(after.liveAllocations, running.liveAllocations);
    EXPECT_EQ(after.liveBytes, running.liveBytes);

    EXPECT_EQ(system.link.close(render), STATUS_SUCCESS);
    EXPECT_EQ(system.link.close(capture), STATUS_SUCCESS);
    EXPECT_EQ(km::pool::books().liveAllocations, beforeOpen.liveAllocations);
    EXPECT_EQ(km::pool::books().liveBytes, beforeOpen.liveBytes);
}

}  // namespace
}  // namespace wavetest
