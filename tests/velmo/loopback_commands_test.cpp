// velmo play and velmo record at once on the loopback device, in this
// process on the manual clock: the file played comes back in the recording
// sample for sample, after the device's converter delay, at every width and
// rate the device takes. The two commands run on two threads, each taking part
// in the one clock, as two programs would share the device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sndfile.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/rates.h"
#include "device/variants.h"
#include "tests/velmo/audio_rig.h"
#include "tests/velmo/sound_files.h"

namespace velmo::testing {
namespace {

using ::testing::StartsWith;

int pcmFormat(int bits) {
    switch (bits) {
        case 16: return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        case 24: return SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        default: return SF_FORMAT_WAV | SF_FORMAT_PCM_32;
    }
}

device::Config loopbackDevice() {
    std::optional<device::Config> config = device::variantByName("loopback");
    EXPECT_TRUE(config);
    return config.value_or(device::Config{});
}

struct Take {
    int bits;
    uint32_t rate;
};

class PlayIntoRecord : public ::testing::TestWithParam<Take> {};

TEST_P(PlayIntoRecord, TheRecordingHoldsThePlayedFileExactlyAfterTheConverterDelay) {
    const Take take = GetParam();
    AudioRig rig(loopbackDevice());
    ASSERT_EQ(rig.client().startStatus(), STATUS_SUCCESS);
    ScratchDir dir;
    // Short enough that the engine queues all of it before the stream starts,
    // and that the player's drain cannot fill the recorder's queue while the
    // recorder's thread waits for the processor.
    const Sound played{pcmFormat(take.bits), int(take.rate), 2, testSignal(take.rate / 20, 2, take.bits)};
    ASSERT_TRUE(writeSound(dir.file("played.wav"), played));

    const std::string rate = std::to_string(take.rate), bits = std::to_string(take.bits);
    AudioEnvironment recorderEnv(rig.client().rig());
    RunResult recorded;
    RunResult play;
    std::thread recorder;
    {
        // This thread takes part in the clock until its play has run: no
        // device time passes for the recording while the play is set up.
        km::ManualClock::Participant player(rig.env().clock());
        recorder = std::thread([&] {
            recorded = runVelmo(recorderEnv,
                                {"record", dir.file("take.wav"), "--seconds", "1.5", "--rate", rate, "--bits", bits});
        });
        // The recording looks for Ctrl-C first once its stream runs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (recorderEnv.interruptChecks() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        play = rig.run({"play", dir.file("played.wav")});
    }
    recorder.join();

    ASSERT_EQ(play.code, 0) << play.err;
    EXPECT_THAT(play.out, StartsWith("played " + std::to_string(played.frames()) + " frames"));
    ASSERT_EQ(recorded.code, 0) << recorded.err;
    const Sound got = readSound(dir.file("take.wav"));
    ASSERT_EQ(got.channels, 2);
    const std::vector<device::Frame> frames = framesOf(got);
    const size_t at = findRun(frames, played.samples);
    ASSERT_NE(at, std::string::npos) << "the played file is not in the recording: "
                                     << describeRun(frames, played.samples);
    // Nothing of the file is heard before it has passed the converters.
    for (size_t i = 0; i < at; ++i)
        ASSERT_EQ(frames[i], (device::Frame{0, 0})) << "sound at frame " << i << ", before the file begins";
    EXPECT_GE(at, device::kLoopbackVariantDelayFrames);
}

std::vector<Take> everyWidthAndRate() {
    std::vector<Take> takes;
    for (int bits : {16, 24, 32})
        for (uint32_t rate : kSampleRates) takes.push_back({bits, rate});
    return takes;
}

INSTANTIATE_TEST_SUITE_P(EveryWidthAndRate, PlayIntoRecord, ::testing::ValuesIn(everyWidthAndRate()),
                         [](const ::testing::TestParamInfo<Take>& param) {
                             return std::to_string(param.param.bits) + "Bit" + std::to_string(param.param.rate) + "Hz";
                         });

}  // namespace
}  // namespace velmo::testing
