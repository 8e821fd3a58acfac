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

#include "tests/velmo/audio_rig.h"
#include "tests/velmo/device_counters_probe.h"
#include "tests/velmo/programs.h"
#include "tests/velmo/sound_files.h"
#include "tests/support/real_time.h"

namespace velmo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Real-clock attempts before a test concludes the machine cannot keep the deadlines.
constexpr int kAttempts = 4;

// Waits until `dir` holds a temporary file of record's of more than `bytes`:
// the recording is under way.
bool recordingUnderWay(const ScratchDir& dir, const std::string& take, off_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& name : dir.names()) {
            struct stat info {};
            if (name.starts_with("." + take.substr(take.rfind('/') + 1) + ".velmo-") &&
                ::stat(dir.file(name).c_str(), &info) == 0 && info.st_size > bytes)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(AudioEndToEnd, ARecordingMadeWhileAFilePlaysHoldsItsSamplesExactly) {
    VELMO_SKIP_IF_REAL_TIME_CANNOT_HOLD();
    ScratchDir dir;
    Velmo velmo(dir);
    Host host(dir, velmo.env(), "loopback");
    ASSERT_TRUE(host.ready(velmo));
    const Sound played{SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, testSignal(44100 / 2, 2, 16)};
    ASSERT_TRUE(writeSound(dir.file("played.wav"), played));

    std::string starved;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const std::string take = dir.file("take" + std::to_string(attempt) + ".wav");
        const std::string name = "record" + std::to_string(attempt);
        const pid_t recorder = velmo.start({"record", take, "--seconds", "3"}, name);
        ASSERT_NE(recorder, 0);
        ASSERT_TRUE(recordingUnderWay(dir, take, 16384)) << text(dir.file(name + ".err"));
        const RunResult r = velmo.run({"play", dir.file("played.wav")});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.out, StartsWith("played 22050 frames (0.50 s) of "));
        ASSERT_EQ(waitFor(recorder, std::chrono::seconds(30)), 0) << text(dir.file(name + ".err"));
        const std::string recordOut = text(dir.file(name + ".out")), recordErr = text(dir.file(name + ".err"));
        EXPECT_THAT(recordOut, StartsWith("recorded 132300 frames (3.00 s) 24-bit stereo at 44100 Hz"));

        const Sound got = readSound(take);
        ASSERT_EQ(got.frames(), 132300u);
        if (findRun(framesOf(got), played.samples) != std::string::npos) return;
        // Audio lost only where a deadline was missed, and then the device's
        // counters (in velmo's warnings) or the engine's gaps say so.
        const bool missed = warnedCounters(r.err).missedDeadline() || warnedCounters(recordErr).missedDeadline() ||
                            r.out.find("with silence") != std::string::npos ||
                            recordOut.find("lost to a full queue") != std::string::npos;
        ASSERT_TRUE(missed) << "the played file is not in the recording, and no deadline was missed: "
                            << describeRun(framesOf(got), played.samples) << "\nplay: " << r.out << r.err
                            << "record: " << recordOut << recordErr;
        starved += "\n  attempt " + std::to_string(attempt) + ": " + r.err + recordErr;
    }
    GTEST_SKIP() << "the host missed the real clock's deadlines in every attempt:" << starved;
}

// Ctrl-C reaches the program as SIGINT.
TEST(AudioEndToEnd, InterruptedRecordingIsACompleteFile) {
    ScratchDir dir;
    Velmo velmo(dir);
    Host host(dir, velmo.env(), "default");
    ASSERT_TRUE(host.ready(velmo));
    const pid_t recorder = velmo.start({"record", dir.file("take.wav"), "--seconds", "20"}, "record");
    ASSERT_NE(recorder, 0);
    ASSERT_TRUE(recordingUnderWay(dir, dir.file("take.wav"), 16384)) << text(dir.file("record.err"));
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
// words show the play itself and not the stop of the device's streaming. A
// loaded machine may starve the host past a deadline: such an attempt is
// tried again, and when every attempt was starved the test skips, saying so
// (whether the host keeps up is measured by the slack benchmark; the counts
// of a clean start and stop are checked on the manual clock).
TEST(AudioEndToEnd, A192KilohertzFilePlaysWithoutAnUnderrun) {
    VELMO_SKIP_IF_REAL_TIME_CANNOT_HOLD();
    ScratchDir dir;
    Velmo velmo(dir);
    Host host(dir, velmo.env(), "default");
    ASSERT_TRUE(host.ready(velmo));
    ASSERT_TRUE(
        writeSound(dir.file("fast.flac"), {SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 192000, 2, testSignal(192000, 2, 24)}));
    ASSERT_EQ(velmo.run({"rate", "192000"}).code, 0);

    std::string starved;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const std::string take = dir.file("take" + std::to_string(attempt) + ".wav");
        const std::string name = "record" + std::to_string(attempt);
        const pid_t recorder = velmo.start({"record", take, "--seconds", "4"}, name);
        ASSERT_NE(recorder, 0);
        ASSERT_TRUE(recordingUnderWay(dir, take, 65536)) << text(dir.file(name + ".err"));

        const std::optional<DeviceCounters> before = readDeviceCounters(velmo);
        ASSERT_TRUE(before);
        RunResult r = velmo.run({"play", dir.file("fast.flac")});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.out, StartsWith("played 192000 frames (1.00 s) of "));
        const std::optional<DeviceCounters> after = readDeviceCounters(velmo);
        ASSERT_TRUE(after);
        const bool recordStillRan = waitpid(recorder, nullptr, WNOHANG) == 0;
        const RunResult status = velmo.run({"status", "--json"});
        EXPECT_THAT(status.out, HasSubstr("\"rate\": 192000"));
        EXPECT_EQ(waitFor(recorder, std::chrono::seconds(30)), 0) << text(dir.file(name + ".err"));

        const DeviceCounters during = between(*before, *after);
        const bool ranOut = r.out.find("with silence") != std::string::npos;
        if (during.underruns == 0 && !ranOut && recordStillRan) return;
        ASSERT_TRUE(during.missedDeadline() || !recordStillRan)
            << "the engine ran out of audio with no deadline missed: " << r.out;
        starved += "\n  attempt " + std::to_string(attempt) + ": " + describe(during) +
                   (recordStillRan ? "" : " (the recording ended before the play did)");
    }
    GTEST_SKIP() << "the host missed the real clock's deadlines in every attempt:" << starved;
}

}  // namespace
}  // namespace velmo::testing
