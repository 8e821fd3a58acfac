// velmo-asio on the loop-back device, end to end on the real clock: `play
// FILE --record OUT` (one driver object, the outputs and the inputs in the
// same switches) gives the file back sample-exact at latency codes 2, 4, 6
// and 8, alone and while `velmo play` plays a wave stream beside it, when
// what comes back is the device's mix of the two, saturated.
//
// A loaded machine may starve the host past the device's deadlines: the
// device's counters say so; or hold the ASIO host's switches up past their
// halves, or keep the wave player from feeding its stream: velmo-asio and
// velmo play say so. Such an attempt is tried again; when every attempt was
// starved the test skips. A recording that differs while none of them said
// anything is a fault.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/real_time.h"
#include "tests/support/scratch_dir.h"
#include "tests/velmo/audio_rig.h"
#include "tests/velmo/device_counters_probe.h"
#include "tests/velmo/programs.h"
#include "tests/velmo/sound_files.h"
#include "tools/velmo/sample_packing.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kAttempts = 4;
constexpr uint32_t kRate = 48000;

int32_t saturated(int64_t sum) {
    return int32_t(std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Whether `heard` is silence, `played` whole, silence; else why not.
std::optional<std::string> notExact(const std::vector<device::Frame>& heard, const std::vector<int32_t>& played) {
    const size_t at = findRun(heard, played);
    if (at == std::string::npos) return "the file is not in the recording whole: " + describeRun(heard, played);
    for (size_t i = 0; i < heard.size(); ++i) {
        if (i >= at && i < at + played.size() / 2) continue;
        if (heard[i].left != 0 || heard[i].right != 0)
            return "frame " + std::to_string(i) + " is not silent, outside the file's frames from " +
                   std::to_string(at);
    }
    return std::nullopt;
}

// Whether `heard` is the saturated sum of `wave` (already playing when the
// recording began) and `played`, each whole at some offset; else why not.
std::optional<std::string> notTheMix(const std::vector<device::Frame>& heard, const std::vector<int32_t>& wave,
                                     const std::vector<int32_t>& played) {
    // The recording's first frames are the wave's alone: the ASIO output
    // comes back a round trip after the recording began.
    constexpr size_t kProbe = 16;
    if (heard.size() < kProbe) return std::string("the recording is too short");
    std::optional<size_t> waveAt;
    for (size_t w = 0; w + kProbe <= wave.size() / 2 && !waveAt; ++w) {
        size_t i = 0;
        while (i < kProbe && heard[i].left == wave[2 * (w + i)] && heard[i].right == wave[2 * (w + i) + 1]) ++i;
        if (i == kProbe) waveAt = w;
    }
    if (!waveAt) return std::string("the recording does not begin inside the wave stream");
    auto waveFrame = [&](size_t i, int side) -> int64_t {
        const size_t w = *waveAt + i;
        return w < wave.size() / 2 ? wave[2 * w + size_t(side)] : 0;
    };
    size_t start = 0;
    while (start < heard.size() && heard[start].left == waveFrame(start, 0) &&
           heard[start].right == waveFrame(start, 1))
        ++start;
    for (size_t i = 0; i < heard.size(); ++i) {
        const size_t a = i - start;
        const bool inside = i >= start && a < played.size() / 2;
        const int32_t left = saturated(waveFrame(i, 0) + (inside ? played[2 * a] : 0));
        const int32_t right = saturated(waveFrame(i, 1) + (inside ? played[2 * a + 1] : 0));
        if (heard[i].left != left || heard[i].right != right)
            return "frame " + std::to_string(i) + " is not the mix (the file's frame " +
                   (inside ? std::to_string(a) : std::string("none")) + " from frame " + std::to_string(start) +
                   " on the wave's frame " + std::to_string(*waveAt + i) + ")";
    }
    if (start + played.size() / 2 > heard.size()) return std::string("the file runs past the recording");
    return std::nullopt;
}

// The first line of `text` that holds `part`, else nothing.
std::string firstLineWith(const std::string& text, const std::string& part) {
    const size_t at = text.find(part);
    if (at == std::string::npos) return "";
    const size_t begin = text.rfind('\n', at);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(from, text.find('\n', at) - from);
}

struct ExactCase {
    uint32_t code;
    bool withWave;
};

std::string caseName(const ::testing::TestParamInfo<ExactCase>& info) {
    return "code" + std::to_string(info.param.code) + (info.param.withWave ? "_besideAWaveStream" : "_alone");
}

class AsioPlayRecord : public ::testing::TestWithParam<ExactCase> {};

TEST_P(AsioPlayRecord, GivesTheFileBackSampleExact) {
    VELMO_SKIP_IF_REAL_TIME_CANNOT_HOLD();
    if (kSanitizedBuild) GTEST_SKIP() << "a sanitized host cannot keep the device's deadlines";
    const ExactCase c = GetParam();
    ScratchDir dir;
    Velmo velmo(dir);
    Host host(dir, velmo.env(), "loopback");
    ASSERT_TRUE(host.ready(velmo));
    auto run = [&](const char* program, const std::vector<std::string>& args, const std::string& name) {
        const pid_t pid = spawn(program, args, velmo.env(), dir.file(name + ".out"), dir.file(name + ".err"));
        RunResult result;
        result.code = pid ? waitFor(pid, 60s) : -1;
        result.out = text(dir.file(name + ".out"));
        result.err = text(dir.file(name + ".err"));
        return result;
    };
    ASSERT_EQ(run(VELMO_REGSVR_PROGRAM, {VELMO_ASIO_PATH}, "regsvr").code, 0);
    ASSERT_EQ(velmo.run({"rate", std::to_string(kRate)}).code, 0);
    ASSERT_EQ(velmo.run({"latency", std::to_string(c.code)}).code, 0);

    // Full-scale 24-bit stereo through ASIO, 16-bit stereo as the wave
    // stream: their sum saturates often, and the mix must say so.
    const Sound file{SF_FORMAT_WAV | SF_FORMAT_PCM_24, int(kRate), 2, testSignal(kRate / 2, 2, 24, c.code)};
    const Sound wave{SF_FORMAT_WAV | SF_FORMAT_PCM_16, int(kRate), 2, testSignal(kRate * 4, 2, 16, 100 + c.code)};
    ASSERT_TRUE(writeSound(dir.file("played.wav"), file));
    ASSERT_TRUE(writeSound(dir.file("wave.wav"), wave));

    std::vector<std::string> starved;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const std::string take = "take" + std::to_string(attempt) + ".wav";
        const std::optional<DeviceCounters> before = readDeviceCounters(velmo);
        ASSERT_TRUE(before);
        pid_t wavePlayer = 0;
        if (c.withWave) {
            wavePlayer = velmo.start({"play", dir.file("wave.wav")}, "wave" + std::to_string(attempt));
            ASSERT_NE(wavePlayer, 0);
            // Under way for a while before the ASIO host comes, and long after it.
            std::this_thread::sleep_for(800ms);
        }
        const RunResult play =
            run(VELMO_ASIO_PROGRAM, {"play", dir.file("played.wav"), "--record", dir.file(take)}, "asio");
        std::string wavePlayed;  // what velmo play said of the wave stream
        if (wavePlayer) {
            ASSERT_EQ(waitFor(wavePlayer, 30s), 0);
            wavePlayed = text(dir.file("wave" + std::to_string(attempt) + ".out"));
        }
        const std::optional<DeviceCounters> after = readDeviceCounters(velmo);
        ASSERT_TRUE(after);
        ASSERT_EQ(play.code, 0) << play.out << play.err;
        ASSERT_NE(play.out.find("played " + std::to_string(file.frames()) + " frames"), std::string::npos) << play.out;
        ASSERT_NE(play.out.find("of the inputs into " + dir.file(take)), std::string::npos) << play.out;

        const Sound heard = readSound(dir.file(take));
        ASSERT_EQ(heard.rate, int(kRate));
        std::vector<int32_t> played, waved;
        cli::toStereo(file.samples, 2, played);
        cli::toStereo(wave.samples, 2, waved);
        const std::optional<std::string> why =
            c.withWave ? notTheMix(framesOf(heard), waved, played) : notExact(framesOf(heard), played);
        if (!why) return;
        const DeviceCounters moved = between(*before, *after);
        // The clients' own accounts of starvation: recorded frames the ASIO
        // host had no room for, or switches that came too late or never; a
        // wave stream the engine filled with silence for want of audio.
        const bool hostBehind = play.err.find("frames were lost") != std::string::npos ||
                                play.err.find("velmo-asio: play: the stream was held up") != std::string::npos;
        const bool waveBehind = wavePlayed.find("with silence for want of audio") != std::string::npos;
        if (!moved.missedDeadline() && !hostBehind && !waveBehind)
            FAIL() << "the recording differs although no deadline was missed and no client fell behind: " << *why
                   << "\n"
                   << play.out << play.err << wavePlayed;
        std::string story = *why + "; the device counted " + describe(moved);
        if (hostBehind) story += "; " + firstLineWith(play.err, "velmo-asio: play: ");
        if (waveBehind) story += "; the wave stream ran dry";
        std::printf("attempt %d was starved, trying again: %s\n", attempt, story.c_str());
        starved.push_back(story);
    }
    std::string all;
    for (const std::string& s : starved) all += "\n  " + s;
    GTEST_SKIP() << "the machine starved the stream in all " << kAttempts << " attempts:" << all;
}

constexpr ExactCase kCases[] = {{2, false}, {4, false}, {6, false}, {8, false},
                                {2, true},  {4, true},  {6, true},  {8, true}};
INSTANTIATE_TEST_SUITE_P(LatencyCodes, AsioPlayRecord, ::testing::ValuesIn(kCases), caseName);

}  // namespace
}  // namespace velmo::testing
