// Every sample through the host on the real clock: for each latency code at
// 48000 and 192000 Hz, `velmo play` of a one-second file while `velmo
// record` runs on the loopback device gives back the file exactly - one
// unbroken run of its frames (wherever it starts) and silence around it.
//
// A loaded machine may starve the host, or velmo itself, past a deadline; the
// device's counters and velmo's own report then say so, and that attempt
// proves nothing either way: it is tried again, and when every attempt was
// starved the test skips, saying so. What velmo reports is checked against
// the device's counters read around it. A recording that differs while
// nothing reported a missed deadline is a fault, and fails at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/real_time.h"
#include "tests/velmo/programs.h"
#include "tests/velmo/audio_rig.h"
#include "tests/velmo/device_counters_probe.h"
#include "tests/velmo/sound_files.h"
#include "tools/velmo/sample_packing.h"

namespace velmo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

constexpr int kAttempts = 4;
constexpr double kFileSeconds = 1.0;
constexpr const char* kRecordSeconds = "3";
// A play that returns later than this after the recording got under way may
// not lie wholly inside it: the machine was too slow for the attempt to tell.
constexpr auto kPlayMustEndWithin = std::chrono::milliseconds(2300);

// velmo's warning is the device's counting over the stream's life, which lies
// inside the window the test read around it: never more than the window
// holds, and none when the window holds none.
void expectWarningWithin(const std::string& err, const DeviceCounters& window, const char* command) {
    SCOPED_TRACE(command);
    const DeviceCounters named = warnedCounters(err);
    EXPECT_LE(named.underruns, window.underruns) << err;
    EXPECT_LE(named.overruns, window.overruns) << err;
    EXPECT_LE(named.outOfStep, window.outOfStep) << err;
    if (window == DeviceCounters{}) {
        EXPECT_THAT(err, ::testing::Not(HasSubstr("warning"))) << "a clean run prints no warning";
    }
}

// Waits until `dir` holds record's temporary file for `take` of more than
// `bytes`: the recording is under way.
bool recordingUnderWay(const ScratchDir& dir, const std::string& take, off_t bytes) {
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
        for (const std::string& name : dir.names()) {
            struct stat info {};
            if (name.starts_with("." + take + ".velmo-") && ::stat(dir.file(name).c_str(), &info) == 0 &&
                info.st_size > bytes)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Whether `heard` is silence, then `played` whole, then silence; else why not.
std::optional<std::string> notExact(const std::vector<device::Frame>& heard, const std::vector<int32_t>& played) {
    const size_t at = findRun(heard, played);
    if (at == std::string::npos) return "the file is not in the recording whole: " + describeRun(heard, played);
    const size_t frames = played.size() / 2;
    for (size_t i = 0; i < heard.size(); ++i) {
        if (i >= at && i < at + frames) continue;
        if (heard[i].left != 0 || heard[i].right != 0)
            return "frame " + std::to_string(i) + " of the recording is not silent, outside the file's frames " +
                   std::to_string(at) + " to " + std::to_string(at + frames);
    }
    return std::nullopt;
}

struct ExactCase {
    uint32_t rate;
    uint32_t code;
};

std::string caseName(const ::testing::TestParamInfo<ExactCase>& info) {
    return std::to_string(info.param.rate) + "Hz_code" + std::to_string(info.param.code);
}

class PlayIntoRecord : public ::testing::TestWithParam<ExactCase> {};

// What one attempt showed.
struct Attempt {
    bool exact = false;
    bool starved = false;  // a missed deadline was reported, or the machine was too slow to tell
    std::string story;     // what went wrong, for the message
};

TEST_P(PlayIntoRecord, GivesTheFileBackSampleExact) {
    VELMO_SKIP_IF_REAL_TIME_CANNOT_HOLD();
    const ExactCase c = GetParam();
    ScratchDir dir;
    Velmo velmo(dir);
    Host host(dir, velmo.env(), "loopback");
    ASSERT_TRUE(host.ready(velmo));
    ASSERT_EQ(velmo.run({"rate", std::to_string(c.rate)}).code, 0);
    ASSERT_EQ(velmo.run({"latency", std::to_string(c.code)}).code, 0);

    // 48 kHz: a 16-bit mono file (played on both channels); 192 kHz: 24-bit stereo.
    const bool high = c.rate == 192000;
    const int channels = high ? 2 : 1;
    const int bits = high ? 24 : 16;
    const Sound file{SF_FORMAT_WAV | (high ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16), int(c.rate), channels,
                     testSignal(size_t(c.rate * kFileSeconds), channels, bits, c.code)};
    ASSERT_TRUE(writeSound(dir.file("played.wav"), file));
    std::vector<int32_t> played;
    cli::toStereo(file.samples, uint32_t(channels), played);

    std::vector<std::string> starvedAttempts;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const std::string take = "take" + std::to_string(attempt) + ".wav";
        Attempt result;

        const std::optional<DeviceCounters> s0 = readDeviceCounters(velmo);
        ASSERT_TRUE(s0);
        const std::string name = "record" + std::to_string(attempt);
        const pid_t recorder = velmo.start({"record", dir.file(take), "--seconds", kRecordSeconds}, name);
        ASSERT_NE(recorder, 0);
        ASSERT_TRUE(recordingUnderWay(dir, take, 16384)) << text(dir.file(name + ".err"));
        const Clock::time_point underWay = Clock::now();
        const std::optional<DeviceCounters> s1 = readDeviceCounters(velmo);
        ASSERT_TRUE(s1);
        const RunResult play = velmo.run({"play", dir.file("played.wav")});
        const bool playInTime = Clock::now() - underWay < kPlayMustEndWithin;
        const std::optional<DeviceCounters> s2 = readDeviceCounters(velmo);
        ASSERT_TRUE(s2);
        const bool recordStillRan = waitpid(recorder, nullptr, WNOHANG) == 0;
        ASSERT_EQ(waitFor(recorder, std::chrono::seconds(30)), 0) << text(dir.file(name + ".err"));
        const std::optional<DeviceCounters> s3 = readDeviceCounters(velmo);
        ASSERT_TRUE(s3);
        const std::string recordOut = text(dir.file(name + ".out"));
        const std::string recordErr = text(dir.file(name + ".err"));

        ASSERT_EQ(play.code, 0) << play.err;
        EXPECT_THAT(play.out, StartsWith("played " + std::to_string(file.frames()) + " frames (1.00 s) of "));
        EXPECT_THAT(recordOut, StartsWith("recorded "));
        expectWarningWithin(play.err, between(*s1, *s2), "play");
        expectWarningWithin(recordErr, between(*s0, *s3), "record");

        const Sound recording = readSound(dir.file(take));
        ASSERT_EQ(recording.rate, int(c.rate));
        const std::optional<std::string> why = notExact(framesOf(recording), played);
        if (!why) return;  // exact

        // What says a deadline was missed: the device's counters (through
        // velmo's warnings), or the engine's own gaps, or a machine so slow
        // the file may have run past the recording.
        std::vector<std::string> reports;
        if (const DeviceCounters p = warnedCounters(play.err); p.underruns || p.overruns)
            reports.push_back("play: the device counted " + describe(p));
        if (const DeviceCounters r = warnedCounters(recordErr); r.underruns || r.overruns)
            reports.push_back("record: the device counted " + describe(r));
        if (play.out.find("with silence") != std::string::npos) reports.push_back("play: " + play.out);
        if (recordOut.find("lost to a full queue") != std::string::npos) reports.push_back("record: " + recordOut);
        if (!playInTime || !recordStillRan) reports.push_back("the play ended too late to lie inside the recording");
        if (reports.empty()) {
            FAIL() << "the recording differs from the file although no deadline was missed: " << *why
                   << "\nplay: " << play.out << play.err << "record: " << recordOut << recordErr
                   << "device counters over the attempt: " << describe(between(*s0, *s3));
        }
        std::string story = *why;
        for (const std::string& r : reports) story += "; " + r;
        // In the log, so that a run that passed on a later attempt still shows what the machine did.
        std::printf("attempt %d was starved, trying again: %s\n", attempt, story.c_str());
        starvedAttempts.push_back(story);
    }
    std::string all;
    for (size_t i = 0; i < starvedAttempts.size(); ++i)
        all += "\n  attempt " + std::to_string(i + 1) + ": " + starvedAttempts[i];
    GTEST_SKIP() << "the host missed the real clock's deadlines in all " << kAttempts
                 << " attempts (a loaded machine, or a host too slow for this latency code):" << all;
}

constexpr ExactCase kCases[] = {
    {48000, 2},  {48000, 4},  {48000, 6},  {48000, 8},  {48000, 10},  {48000, 20},
    {192000, 2}, {192000, 4}, {192000, 6}, {192000, 8}, {192000, 10}, {192000, 20},
};

INSTANTIATE_TEST_SUITE_P(EveryLatencyCode, PlayIntoRecord, ::testing::ValuesIn(kCases), caseName);

}  // namespace
}  // namespace velmo::testing
