// The commands leave the device as they report: after velmo play moved the
// device's rate, velmo rate can move it back and velmo settings shows the
// rate in force; velmo volume and velmo mute are heard at the device's output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/velmo/audio_rig.h"
#include "tests/velmo/sound_files.h"

namespace velmo::testing {
namespace {

using ::testing::HasSubstr;

// Runs velmo play on short generated files and checks both what the commands print and what the
// rig's device then played. Two tables drive the tests, and a case builds its own AudioRig and
// ScratchDir, so no rate, volume or mute carries over to the next one. Within a case the setting
// comes first, the play second and the checks last. writeFile makes 50 ms of 16-bit stereo: at
// 44100 Hz that is 2205 frames.
void writeFile(const std::string& path, int rate) {
    const Sound sound{SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 2, testSignal(size_t(rate) / 20, 2, 16)};
    ASSERT_TRUE(writeSound(path, sound));
}

struct RateMove {
    uint32_t set;     // velmo rate before the play
    uint32_t played;  // the file's rate
};

// The two rates of a pair must differ, or the play would have nothing to move. One pair halves the
// rate, one doubles it, and 192000 to 176400 is no whole multiple.
const RateMove kMoves[] = {{88200, 44100}, {48000, 96000}, {192000, 176400}};

TEST(RateAfterPlay, TheRateAPlayMovedFromCanBeSetAgainAndSettingsShowTheRateInForce) {
    for (const RateMove& c : kMoves) {
        SCOPED_TRACE(std::to_string(c.set) + " Hz, then a " + std::to_string(c.played) + " Hz file");
        AudioRig rig;
        ASSERT_EQ(rig.client().startStatus(), STATUS_SUCCESS);
        ScratchDir dir;
        writeFile(dir.file("a.wav"), int(c.played));
        const std::string set = std::to_string(c.set), played = std::to_string(c.played);

        ASSERT_EQ(rig.run({"rate", set}).code, 0);
        const RunResult play = rig.run({"play", dir.file("a.wav")});
        ASSERT_EQ(play.code, 0) << play.err;
        ASSERT_THAT(play.out, HasSubstr("moved from " + set + " Hz to " + played + " Hz"));
        // The comma and line break end the match at the number, so 44100 cannot pass as the start
        // of a longer one.
        EXPECT_THAT(rig.run({"settings", "--json"}).out, HasSubstr("\"rate\": " + played + ",\n"));

        const RunResult back = rig.run({"rate", set});
        EXPECT_EQ(back.code, 0) << back.err;
        EXPECT_THAT(back.out, HasSubstr("rate: " + set + " Hz (was " + played + " Hz)"));
        EXPECT_THAT(rig.run({"status"}).out, HasSubstr("rate: " + set + " Hz\n"));
        EXPECT_THAT(rig.run({"settings", "--json"}).out, HasSubstr("\"rate\": " + set + ",\n"));
    }
}

struct OutputLevel {
    std::vector<const char*> command;  // what the user types before playing
    // Linear, 10^(dB/20): -6 dB gives about 0.501 and -20 dB gives 0.1. Exactly 1.0 and 0.0 choose
    // the stricter checks below.
    double factor;                     // what the output then carries
};

TEST(OutputLevels, VolumeAndMuteAreHeardAtTheDevicesOutput) {
    const OutputLevel levels[] = {{{"volume", "0"}, 1.0},
                                  {{"volume", "-6"}, std::pow(10.0, -6.0 / 20.0)},
                                  {{"volume", "-20dB"}, 0.1},
                                  {{"mute", "on"}, 0.0}};
    for (const OutputLevel& c : levels) {
        SCOPED_TRACE(std::string(c.command[0]) + " " + c.command[1]);
        AudioRig rig;
        ASSERT_EQ(rig.client().startStatus(), STATUS_SUCCESS);
        ScratchDir dir;
        const Sound sound{SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, testSignal(4800, 2, 24)};
        ASSERT_TRUE(writeSound(dir.file("a.wav"), sound));
        const RunResult set = rig.run(std::vector<std::string_view>(c.command.begin(), c.command.end()));
        ASSERT_EQ(set.code, 0) << set.err;
        ASSERT_EQ(rig.run({"play", dir.file("a.wav")}).code, 0);

        const std::vector<device::Frame> heard = rig.device().recentPlayback();
        const std::vector<device::Frame> file = framesOf(sound);
        ASSERT_GE(heard.size(), file.size()) << "the device played the file's length at least";
        if (c.factor == 1.0) {
            EXPECT_NE(findRun(heard, sound.samples), std::string::npos) << describeRun(heard, sound.samples);
            continue;
        }
        if (c.factor == 0.0) {
            // all_of is also true for an empty range; the length check above is what keeps an
            // empty playback from passing as silence.
            EXPECT_TRUE(std::all_of(heard.begin(), heard.end(), [](const device::Frame& f) {
                return f == device::Frame{};
            })) << "a muted output is silent";
            continue;
        }
        // The file's first sound, scaled, and every frame after it.
        size_t start = 0;
        while (start < file.size() && file[start] == device::Frame{}) ++start;
        ASSERT_LT(start, file.size());
        auto near = [&](const device::Frame& got, const device::Frame& played) {
            return std::fabs(got.left - played.left * c.factor) <= 2.0 &&
                   std::fabs(got.right - played.right * c.factor) <= 2.0;
        };
        // Silent frames are skipped even when near would accept them: a soft first frame scaled to
        // within 2 of zero would otherwise match the silence before the file starts.
        size_t at = 0;
        while (at < heard.size() && !(heard[at] != device::Frame{} && near(heard[at], file[start]))) ++at;
        // Covers a match that was not found as well as a playback cut short. With 5000 frames
        // heard, a file of 4800, start 0 and no match, at is 5000 and 9800 exceeds 5000.
        ASSERT_LE(at + file.size() - start, heard.size()) << "the file's first frame, scaled, is not in the output";
        for (size_t i = start; i < file.size(); ++i)
            ASSERT_TRUE(near(heard[at + i - start], file[i]))
                << "frame " << i << ": " << heard[at + i - start].left << " where " << file[i].left * c.factor;
    }
}

}  // namespace
}  // namespace velmo::testing
