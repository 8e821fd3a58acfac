// The device's feature units act at its converters, as a real interface's
// do: a signal played into the loop-back device with the output volume set
// comes back that many dB down (and its output meter shows it so), muted it
// comes back silent, and the capture unit's level applies to what is
// recorded. At 0 dB, unmuted (the factory state), every sample comes back
// unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/device_control.h"
#include "device/variants.h"
#include "tests/wave_system/system_rig.h"

namespace wavetest {
namespace {

using audio::Direction;
using audio::Format;

struct LevelCase {
    const char* name;
    // Settings words as the control panel and velmo set them: whole dB down.
    uint32_t outLeftDown, outRightDown;
    bool outLeftMute, outRightMute;
    uint32_t inLeftDown, inRightDown;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

double factor(uint32_t down, bool mute) { return mute ? 0.0 : std::pow(10.0, -double(down) / 20.0); }

class Levels : public ::testing::TestWithParam<LevelCase> {
protected:
    void SetUp() override { ASSERT_EQ(system.rig.start(), STATUS_SUCCESS); }

    void setWords(const LevelCase& c) {
        IAdapterCommon* adapter = system.rig.adapter();
        velmo::DeviceSettingsBlock block{};
        adapter->GetSettings(&block);
        block.set(velmo::kAttenuationOut1, c.outLeftDown);
        block.set(velmo::kAttenuationOut2, c.outRightDown);
        block.set(velmo::kMuteOut1, c.outLeftMute ? 1 : 0);
        block.set(velmo::kMuteOut2, c.outRightMute ? 1 : 0);
        block.set(velmo::kAttenuationIn1, c.inLeftDown);
        block.set(velmo::kAttenuationIn2, c.inRightDown);
        adapter->ApplySettings(&block);
    }

    SystemRig system{"loopback"};
};

TEST_P(Levels, ASignalComesBackAtTheLevelsTheFeatureUnitsSet) {
    const LevelCase& c = GetParam();
    setWords(c);
    const Format format{48000, 2, 32};
    const uint32_t signalFrames = format.rate / 10;
    const std::vector<uint8_t> bytes = pseudoRandomFrames(format, signalFrames, 11);
    std::vector<int32_t> signal(bytes.size() / 4);
    std::memcpy(signal.data(), bytes.data(), bytes.size());

    const uint64_t capture = system.open(Direction::Capture, format);
    const uint64_t render = system.open(Direction::Render, format);
    ASSERT_TRUE(capture && render);
    system.rig.device().resetPeaks();
    const std::vector<uint8_t> recordingBytes =
        playAndRecord(system.link, render, capture, format, bytes, signalFrames + format.rate / 10);
    std::vector<int32_t> recording(recordingBytes.size() / 4);
    std::memcpy(recording.data(), recordingBytes.data(), recording.size() * 4);
    EXPECT_EQ(system.link.close(render), STATUS_SUCCESS);
    EXPECT_EQ(system.link.close(capture), STATUS_SUCCESS);

    const double out[2] = {factor(c.outLeftDown, c.outLeftMute), factor(c.outRightDown, c.outRightMute)};
    const double in[2] = {factor(c.inLeftDown, false), factor(c.inRightDown, false)};

    // What the output meter shows: the played peaks at the output level.
    const device::PlaybackMeter meter = system.rig.device().playbackMeter();
    const int32_t peaks[2] = {meter.peakLeft, meter.peakRight};
    for (int ch = 0; ch < 2; ++ch) {
        double loudest = 0;
        for (uint32_t frame = 0; frame < signalFrames; ++frame)
            loudest = std::max(loudest, std::fabs(double(signal[2 * frame + ch])));
        EXPECT_NEAR(double(peaks[ch]), loudest * out[ch], 1.0) << "channel " << ch << "'s output peak";
    }

    // The first frame that is not silence on a channel that is heard.
    const int heard = out[0] > 0 ? 0 : out[1] > 0 ? 1 : -1;
    if (heard < 0) {
        for (size_t i = 0; i < recording.size(); ++i)
            ASSERT_EQ(recording[i], 0) << "sample " << i << " of a muted output";
        return;
    }
    size_t first = 0;
    while (2 * first + 1 < recording.size() && recording[2 * first + size_t(heard)] == 0) ++first;
    ASSERT_GE(recording.size(), 2 * (first + signalFrames)) << "the signal did not come back whole";
    for (uint32_t frame = 0; frame < signalFrames; ++frame) {
        for (int ch = 0; ch < 2; ++ch) {
            const double played = signal[2 * frame + ch];
            const int32_t got = recording[2 * (first + frame) + ch];
            if (out[ch] == 1.0 && in[ch] == 1.0) {
                ASSERT_EQ(got, int32_t(played)) << "frame " << frame << " channel " << ch << " at 0 dB";
            } else {
                // Each converter rounds to the nearest step.
                ASSERT_NEAR(double(got), played * out[ch] * in[ch], 2.0) << "frame " << frame << " channel " << ch;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FeatureUnits, Levels,
                         ::testing::Values(LevelCase{"ZeroDbUnmutedIsExact", 0, 0, false, false, 0, 0},
                                           LevelCase{"SixDbDownComesBackSixDbDown", 6, 6, false, false, 0, 0},
                                           LevelCase{"EachChannelAtItsOwnLevel", 20, 0, false, false, 0, 0},
                                           LevelCase{"MutedComesBackSilent", 0, 0, true, true, 0, 0},
                                           LevelCase{"OneChannelMuted", 0, 3, false, true, 0, 0},
                                           LevelCase{"TheCaptureLevelAppliesToTheRecording", 0, 0, false, false, 6, 12},
                                           LevelCase{"BothLevelsTogether", 6, 6, false, false, 6, 0}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace wavetest
