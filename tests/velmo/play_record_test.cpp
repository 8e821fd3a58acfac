// velmo play and record through the system audio engine, the real driver and
// the simulated device in this process: what the device heard of a played
// file, what a recording holds of the device's generator, the refusals with
// the state that caused them, a recording stopped by Ctrl-C, and the rate
// and latency commands while a stream plays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sndfile.h>

#include <functional>
#include <string>
#include <vector>

#include "devclient/device_interface.h"
#include "tests/velmo/audio_rig.h"
#include "tests/velmo/sound_files.h"
#include "tools/velmo/sample_packing.h"

namespace velmo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test builds its own AudioRig, checks that the client started, runs a command line through
// rig.run and judges the exit code, the printed text and the samples. Play tests write a file with
// makeFile and look for its frames in the device's recent playback with findRun. Record tests
// switch the device to a ramp source, so that expectRamp can tell a lost, repeated or swapped
// frame from the values alone. Where something else must hold the device, the test opens a second
// stream through rig.link() before the command runs and closes it afterwards.
int bitsOf(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_16: return 16;
        case SF_FORMAT_PCM_24: return 24;
        // PCM_32 lands here together with every subtype not named above, so a new format of
        // another width needs its own case.
        default: return 32;
    }
}

// A file of `seconds` of the test signal; its frames as the device carries them.
std::vector<int32_t> makeFile(const std::string& path, int format, int rate, int channels, double seconds) {
    // The signal is asked for at the file's own width, because samples with more bits than the
    // file stores could not come back equal. 0.25 s at 44100 Hz makes 11025 frames.
    const Sound sound{format, rate, channels, testSignal(size_t(rate * seconds), channels, bitsOf(format))};
    // EXPECT rather than ASSERT, since gtest's fatal assertions only compile in functions
    // returning void.
    EXPECT_TRUE(writeSound(path, sound));
    std::vector<int32_t> stereo;
    // Mono is doubled onto both channels, so the result has two entries per frame whatever the
    // file's channel count; callers halve its size to get frames.
    cli::toStereo(sound.samples, uint32_t(channels), stereo);
    return stereo;
}

// The name serves as the trace label and as the file name in the scratch directory.
struct PlayCase {
    const char* name;
    int format;
    int rate;
    int channels;
};

TEST(Play, TheDeviceHearsTheFileSampleForSample) {
    // The rows differ in width, rate and container, and the FLAC row is mono, which also covers
    // the doubling onto both channels.
    for (const PlayCase& c : {PlayCase{"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2},
                              PlayCase{"b.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000, 1},
                              PlayCase{"c.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 192000, 2}}) {
        SCOPED_TRACE(c.name);
        AudioRig rig;
        ASSERT_EQ(rig.client().startStatus(), STATUS_SUCCESS);
        ScratchDir dir;
        const std::vector<int32_t> frames = makeFile(dir.file(c.name), c.format, c.rate, c.channels, 0.25);
        const RunResult r = rig.run({"play", dir.file(c.name)});
        ASSERT_EQ(r.code, 0) << r.err;
        // The vector holds left and right separately: 22050 entries are the 11025 frames of the
        // first row.
        EXPECT_THAT(r.out, StartsWith("played " + std::to_string(frames.size() / 2) + " frames (0.25 s) of "));
        EXPECT_EQ(lines(r.out).size(), 1u);
        // The text starts with "play" and not with a carriage return, so no redraw came before
        // this line.
        EXPECT_THAT(r.err, StartsWith("play 0:00.2 / 0:00.2  L [")) << "into a log, the progress line once, at the end";
        // The whole file has to appear as one unbroken run, so a dropped or altered sample in the
        // middle fails too. It is searched for because the device's record may hold more than the
        // file.
        EXPECT_NE(findRun(rig.device().recentPlayback(), frames), std::string::npos)
            << "the file is not in what the device played: " << describeRun(rig.device().recentPlayback(), frames);
    }
}

// On a terminal the line is redrawn in place as the file plays.
TEST(Play, RedrawsItsProgressOnATerminal) {
    AudioRig rig;
    ASSERT_EQ(rig.client().startStatus(), STATUS_SUCCESS);
    ScratchDir dir;
    makeFile(dir.file("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 0.5);
    rig.env().terminal = true;
    const RunResult r = rig.run({"play", dir.file("a.wav")});
    ASSERT_EQ(r.code, 0) << r.err;
    // The start, a moment on the way and the end: the middle one only appears if the line is
    // redrawn during playback.
    for (const char* shown : {"\rplay 0:00.0 / 0:00.5", "\rplay 0:00.2 / 0:00.5", "\rplay 0:00.5 / 0:00.5"})
        EXPECT_THAT(r.err, HasSubstr(shown));
    EXPECT_THAT(r.err, HasSubstr("dBFS  R ["));
    EXPECT_EQ(r.err.back(), '\n');
}

// A stopped player closes its stream at once: the device has heard the
// file's beginning, not its end.
TEST(Play, CtrlCStopsAtOnceAndSaysSo) {
    AudioRig rig;
    ASSERT_EQ(rig.client().startStatus(), STATUS_SUCCESS);
    ScratchDir dir;
    const std::vector<int32_t> frames = makeFile(dir.file("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 1.0);
    // Armed before the run, because rig.run returns only when the command has ended.
    rig.env().interruptAfter(300);
    const RunResult r = rig.run({"play", dir.file("a.wav")});
    EXPECT_EQ(r.code, 0) << r.err;
    // The tenths are left open, as the exact moment of the stop varies from run to run.
    EXPECT_THAT(r.out, StartsWith("stopped early at 0:00."));
    EXPECT_THAT(r.out, HasSubstr(" of 0:01.0: played "));
    // A tenth of a second is 4410 frames at 44100 Hz, thus 8820 entries, taken from each end of
    // the file.
    const std::vector<int32_t> beginning(frames.begin(), frames.begin() + 2 * 4410);
    const std::vector<int32_t> end(frames.end() - 2 * 4410, frames.end());
    EXPECT_NE(findRun(rig.device().recentPlayback(), beginning), std::string::npos);
    EXPECT_EQ(findRun(rig.device().recentPlayback(), end), std::string::npos);
}

TEST(Play, AFileAtAnotherRateMovesAFreeDevice) {
    AudioRig rig;
    ASSERT_EQ(rig.client().startStatus(), STATUS_SUCCESS);
    ScratchDir dir;
    makeFile(dir.file("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 96000, 2, 0.1);
    const RunResult r = rig.run({"play", dir.file("a.wav")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("; the device moved from 44100 Hz to 96000 Hz\n"));
    // Asked after play has ended: the device stays at the file's rate and does not return to 44100
    // Hz.
    EXPECT_THAT(rig.run({"status"}).out, HasSubstr("rate: 96000 Hz\n"));
}

// What is in use when play is refused, set up before it runs.
enum class Holder { Nothing, FixedRate, CaptureAt44100, PlaybackAt44100 };

// In the table, code 2 goes with a file that velmo does not play in any state of the device, and
// code 1 with a playable file that the device's present state rules out. The line is a part of the
// message, not the whole.
struct Refusal {
    const char* name;
    int format;
    int rate;
    int channels;
    Holder holder;
    int code;
    const char* line;
};

// The last two rows separate two causes. A 44100 Hz capture leaves playback free, so a 48000 Hz
// file fails on the rate alone; the second player's file matches the running rate, so only the
// occupied playback can refuse it.
const Refusal kRefusals[] = {
    {"8-bit file", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 48000, 2, Holder::Nothing, 2, "holds 8-bit samples; velmo plays"},
    {"float file", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, Holder::Nothing, 2, "holds floating-point samples"},
    {"3-channel file", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 3, Holder::Nothing, 2,
     "has 3 channels; velmo plays mono (on both channels) and stereo files"},
    {"unsupported rate", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 2, Holder::Nothing, 2,
     "is at 22050 Hz; the device runs at 44100, 48000, 88200, 96000, 176400, 192000 Hz"},
    {"fixed at another rate", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, Holder::FixedRate, 1,
     "the device is fixed at 44100 Hz; this file needs 48000 Hz ('velmo fixed-rate off' lets streams change the rate)"},
    {"rate held by a recording", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, Holder::CaptureAt44100, 1,
     "the device runs at 44100 Hz for another client; this file needs 48000 Hz"},
    {"second player", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, Holder::PlaybackAt44100, 1,
     "another player is using the device's playback"},
};

TEST(Play, IsRefusedInOneLineThatSaysWhatIsInUseAndWhatIsNeeded) {
    for (const Refusal& c : kRefusals) {
        SCOPED_TRACE(c.name);
        AudioRig rig;
        ASSERT_EQ(rig.client().startStatus(), STATUS_SUCCESS);
        ScratchDir dir;
        const std::string file = dir.file("a.wav");
        // Eight bits fit the narrowest format in the table, so one signal serves all rows.
        ASSERT_TRUE(writeSound(file, {c.format, c.rate, c.channels, testSignal(1000, c.channels, 8)}));
        // Zero stands for "no stream opened" and decides at the end of the loop whether there is
        // one to close.
        uint64_t other = 0;
        audio::StreamInfo info;
        if (c.holder == Holder::FixedRate) {
            ASSERT_EQ(rig.run({"fixed-rate", "on"}).code, 0);
        }
        if (c.holder == Holder::CaptureAt44100 || c.holder == Holder::PlaybackAt44100) {
            const auto direction =
                c.holder == Holder::CaptureAt44100 ? audio::Direction::Capture : audio::Direction::Render;
            // Opened beside the command, so play meets this stream as another client's.
            ASSERT_EQ(rig.link().open(direction, {44100, 2, 24}, other, info), STATUS_SUCCESS);
            ASSERT_EQ(rig.link().start(other), STATUS_SUCCESS);
        }
        const RunResult r = rig.run({"play", file});
        EXPECT_EQ(r.code, c.code);
        EXPECT_THAT(r.err, StartsWith("velmo: play: "));
        EXPECT_THAT(r.err, HasSubstr(c.line));
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.out, "");
        if (other != 0) rig.link().close(other);
    }
}

// The ramp source counts 1, 2, 3 ... (24-bit, left-justified) on the left
// from the start of capture, its negative on the right.
void expectRamp(const Sound& sound) {
    ASSERT_GT(sound.frames(), 0u);
    size_t first = 0;
    while (first < sound.frames() && sound.samples[2 * first] == 0) ++first;  // before the first capture packet
    // Also guards the read below: in an all-zero recording first equals the frame count and would
    // index past the end.
    ASSERT_LT(first, sound.frames() / 2) << "the recording is mostly silence";
    const int shift = 8;
    // A 24-bit value sits in the upper bits of 32, so ramp value 5 is stored as 1280 and 1280 >> 8
    // gives 5 back. The start is read from the recording, because the first frame kept need not be
    // the ramp's 1.
    const int64_t start = int64_t(sound.samples[2 * first]) >> shift;
    for (size_t i = first; i < sound.frames(); ++i) {
        const int32_t left = sound.samples[2 * i];
        // With a start of 5, the frame three later must hold 8; a lost frame makes it 9 and a
        // repeated one 7. Silence after the ramp has begun fails as well.
        ASSERT_EQ(int64_t(left) >> shift, start + int64_t(i - first)) << "frame " << i;
        ASSERT_EQ(sound.samples[2 * i + 1], -left) << "frame " << i;
    }
}

device::Config rampDevice() {
    device::Config config = deviceKeepingItsOutput();
    config.analog.capture = device::CaptureSource::Ramp;
    return config;
}

// The options are what the command is given; rate, bits and container are what the file must then
// have. The row without options therefore pins the defaults, 44100 Hz and 24 bits.
struct RecordCase {
    const char* name;
    std::vector<std::string_view> options;
    int rate;
    int bits;
    int container;
};

TEST(Record, TheFileHoldsTheDevicesCaptureInTheFormatAsked) {
    // No option names the container: the FLAC row differs in its file name's extension, and the
    // file must come out as FLAC.
    for (const RecordCase& c : {RecordCase{"default.wav", {}, 44100, 24, SF_FORMAT_WAV},
                                RecordCase{"wide.wav", {"--rate", "96000", "--bits", "32"}, 96000, 32, SF_FORMAT_WAV},
                                RecordCase{"take.flac", {"--rate", "48000"}, 48000, 24, SF_FORMAT_FLAC}}) {
        SCOPED_TRACE(c.name);
        AudioRig rig(rampDevice());
        ASSERT_EQ(rig.client().startStatus(), STATUS_SUCCESS);
        ScratchDir dir;
        const std::string take = dir.file(c.name);
        // The arguments are views, so take has to outlive them.
        std::vector<std::string_view> args{"record", take, "--seconds", "0.25"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = rig.run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        // A quarter second divides evenly at each rate here (11025, 24000 and 12000 frames), which
        // lets the count be compared exactly.
        const size_t frames = size_t(c.rate / 4);
        EXPECT_THAT(r.out,
                    StartsWith("recorded " + std::to_string(frames) + " frames (0.25 s) " + std::to_string(c.bits) +
                               "-bit stereo at " + std::to_string(c.rate) + " Hz into " + take));
        const Sound sound = readSound(take);
        EXPECT_EQ(sound.format & SF_FORMAT_TYPEMASK, c.container);
        EXPECT_EQ(sound.rate, c.rate);
        EXPECT_EQ(sound.frames(), frames);
        expectRamp(sound);
        EXPECT_EQ(dir.names(), std::vector<std::string>{c.name}) << "no temporary file is left";
    }
}

TEST(Record, CtrlCLeavesACompleteFileOfWhatWasRecorded) {
    AudioRig rig(rampDevice());
    ASSERT_EQ(rig.client().startStatus(), STATUS_SUCCESS);
    ScratchDir dir;
    const std::string take = dir.file("take.wav");
    rig.env().interruptAfter(400);
    const RunResult r = rig.run({"record", take, "--seconds", "5"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("stopped early at 0:00."));
    EXPECT_THAT(r.out, HasSubstr(" of 0:05.0: recorded "));
    const Sound sound = readSound(take);
    EXPECT_THAT(r.out, HasSubstr("recorded " + std::to_string(sound.frames()) + " frames"));
    // Wide bounds for a stop of uncertain timing: more than 4410 frames, a tenth of a second, and
    // less than one second of the five asked for.
    EXPECT_GT(sound.frames(), 44100u / 10);
    EXPECT_LT(sound.frames(), 44100u);
    expectRamp(sound);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"take.wav"});
}

TEST(Record, RefusesWidthsAndValuesBeforeAnythingIsOpened) {
    AudioRig rig;
    ASSERT_EQ(rig.client().startStatus(), STATUS_SUCCESS);
    ScratchDir dir;
    const std::string flac = dir.file("a.flac"), wav = dir.file("a.wav"), nowhere = dir.file("no/such/dir/a.wav");
    for (const std::vector<std::string_view>& args :
         std::vector<std::vector<std::string_view>>{{"record", flac, "--seconds", "1", "--bits", "32"},
                                                    {"record", wav, "--seconds", "0"},
                                                    {"record", wav, "--seconds", "1", "--rate", "22050"},
                                                    {"record", wav, "--seconds", "1", "--bits", "8"},
                                                    {"record", nowhere, "--seconds", "1"}}) {
        // The path alone would not tell the WAV rows apart, so the last argument is added.
        SCOPED_TRACE(std::string(args[1]) + " " + std::string(args.back()));
        const RunResult r = rig.run(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_THAT(r.err, StartsWith("velmo: record: "));
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    }
    // Checked after all the rows: no refusal may leave a file, nor create the directory that was
    // missing.
    EXPECT_TRUE(dir.names().empty());
}

// The driver keeps the rate and the latency while a wave stream is open.
TEST(WhileAStreamPlays, RateAndLatencyAreRefusedAndSaySo) {
    AudioRig rig;
    ASSERT_EQ(rig.client().startStatus(), STATUS_SUCCESS);
    uint64_t stream = 0;
    audio::StreamInfo info;
    ASSERT_EQ(rig.link().open(audio::Direction::Render, {44100, 2, 16}, stream, info), STATUS_SUCCESS);
    ASSERT_EQ(rig.link().start(stream), STATUS_SUCCESS);

    RunResult r = rig.run({"rate", "96000"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "velmo: the driver kept 44100 Hz: a stream or client holds the rate\n");
    r = rig.run({"latency", "2"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith("velmo: the driver "));
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    // The refused command must also have changed nothing, so the latency is read back.
    EXPECT_THAT(rig.run({"latency"}).out, HasSubstr("latency code: 6 "));
    rig.link().close(stream);

    // The same command now succeeds, which shows that the open stream caused the refusal and not
    // the requested rate.
    EXPECT_EQ(rig.run({"rate", "96000"}).code, 0) << "free again once the stream is closed";
}

}  // namespace
}  // namespace velmo::testing
