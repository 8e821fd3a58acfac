// build/bin/velmo play and record against a build/bin/velmowdm host started
// here, on the real clock: a recording made while a file plays on the
// loopback device holds the file's samples exactly, and a 192 kHz file plays
// without an underrun.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/velmo_audio/audio_rig.h"
#include "tests/velmo/programs.h"
#include "tests/velmo_audio/sound_files.h"
#include "tests/support/real_time.h"

namespace velmo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Waits until `dir` holds a temporary file of record's of more than `bytes`:
// the recording is under way.
bool recordingUnderWay(const TempDir& dir, off_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& name : dir.names()) {
            struct stat info {};
            if (name.starts_with(".take.wav.velmo-") && ::stat(dir.file(name).c_str(), &info) == 0 &&
                info.st_size > bytes)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(AudioEndToEnd, ARecordingMadeWhileAFilePlaysHoldsItsSamplesExactly) {
    VELMO_SKIP_IF_REAL_TIME_CANNOT_HOLD();
    TempDir dir;
    Velmo velmo(dir);
    Host host(dir, velmo.env(), "loopback");
    ASSERT_TRUE(host.ready(velmo));
    const Sound played{SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, testSignal(44100 / 2, 2, 16)};
    ASSERT_TRUE(writeSound(dir.file("played.wav"), played));

    const pid_t recorder = velmo.start({"record", dir.file("take.wav"), "--seconds", "3"}, "record");
    ASSERT_NE(recorder, 0);
    ASSERT_TRUE(recordingUnderWay(dir, 16384)) << text(dir.file("record.err"));
    const RunResult r = velmo.run({"play", dir.file("played.wav")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("played 22050 frames (0.50 s) of "));
    ASSERT_EQ(waitFor(recorder, std::chrono::seconds(30)), 0) << text(dir.file("record.err"));
    EXPECT_THAT(text(dir.file("record.out")), StartsWith("recorded 132300 frames (3.00 s) 24-bit stereo at 44100 Hz"));

    const Sound take = readSound(dir.file("take.wav"));
    ASSERT_EQ(take.frames(), 132300u);
    EXPECT_NE(findRun(framesOf(take), played.samples), std::string::npos)
        << "the played file is not in the recording: " << describeRun(framesOf(take), played.samples);
}

// Ctrl-C reaches the program as SIGINT.
TEST(AudioEndToEnd, InterruptedRecordingIsACompleteFile) {
    TempDir dir;
    Velmo velmo(dir);
    Host host(dir, velmo.env(), "default");
    ASSERT_TRUE(host.ready(velmo));
    const pid_t recorder = velmo.start({"record", dir.file("take.wav"), "--seconds", "20"}, "record");
    ASSERT_NE(recorder, 0);
    ASSERT_TRUE(recordingUnderWay(dir, 16384)) << text(dir.file("record.err"));
    ASSERT_EQ(kill(recorder, SIGINT), 0);
    ASSERT_EQ(waitFor(recorder, std::chrono::seconds(10)), 0) << text(dir.file("record.err"));
    const std::string out = text(dir.file("record.out"));
    EXPECT_THAT(out, StartsWith("stopped early at "));
    const Sound take = readSound(dir.file("take.wav"));
    EXPECT_GT(take.frames(), 0u);
    EXPECT_THAT(out, HasSubstr("recorded " + std::to_string(take.frames()) + " frames"));
    for (const std::string& name : dir.names()) EXPECT_FALSE(name.starts_with(".take.wav.")) << name;
}

// A recording keeps the device streaming around the play, so that the status
// words show the play itself and not the stop of the device's streaming.
TEST(AudioEndToEnd, A192KilohertzFilePlaysWithoutAnUnderrun) {
    VELMO_SKIP_IF_REAL_TIME_CANNOT_HOLD();
    TempDir dir;
    Velmo velmo(dir);
    Host host(dir, velmo.env(), "default");
    ASSERT_TRUE(host.ready(velmo));
    ASSERT_TRUE(
        writeSound(dir.file("fast.flac"), {SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 192000, 2, testSignal(192000, 2, 24)}));
    ASSERT_EQ(velmo.run({"rate", "192000"}).code, 0);
    const pid_t recorder = velmo.start({"record", dir.file("take.wav"), "--seconds", "4"}, "record");
    ASSERT_NE(recorder, 0);
    ASSERT_TRUE(recordingUnderWay(dir, 65536)) << text(dir.file("record.err"));

    RunResult r = velmo.run({"play", dir.file("fast.flac")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("played 192000 frames (1.00 s) of "));
    EXPECT_THAT(r.out, Not(HasSubstr("with silence"))) << "the engine ran out of audio";
    r = velmo.run({"status", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(waitpid(recorder, nullptr, WNOHANG), 0) << "the recording ended before the status was read";
    EXPECT_THAT(r.out, HasSubstr("\"rate\": 192000"));
    EXPECT_THAT(r.out, HasSubstr("\"playback_underruns\": 0,"));
    EXPECT_EQ(waitFor(recorder, std::chrono::seconds(30)), 0) << text(dir.file("record.err"));
}

}  // namespace
}  // namespace velmo::testing
