// play and record against the real driver for the device's state, with a
// fake engine in place of the system's: the ways an engine can refuse or
// lose a stream that a real one seldom shows end in one line that says why
// and the right exit code, a recording that fails midway keeps what it got,
// and play fills the queue before it starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/kernel_link.h"
#include "tests/support/client_rig.h"
#include "tests/support/fake_audio_link.h"
#include "tests/velmo/audio_environment.h"
#include "tests/velmo/sound_files.h"
#include "tools/velmo/sample_packing.h"

namespace velmo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs velmo commands in this process against a scripted engine, with client_ supplying the driver
// side. A test gives link_ a script, calls run(), then checks the exit code, the output and the
// calls the link recorded.
class WithFakeEngine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(client_.startStatus(), STATUS_SUCCESS);
        link_.reset(engine());
        audio::installAudioLink(&link_);
    }
    // Takes the link out while link_ still exists: members are destroyed after TearDown, and the
    // installed pointer must not outlive them.
    void TearDown() override { audio::installAudioLink(nullptr); }

    RunResult run(std::initializer_list<std::string_view> args) { return runVelmo(env_, args); }
    std::string soundFile(const std::string& name, int format, int channels, size_t frames, int rate = 48000) {
        // The signal is made at the file's own width, so its samples fit the format: 16 bits for
        // PCM_16, and 24 for every other subformat. sound_ keeps the samples of the latest file
        // for comparison.
        const int bits = (format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 ? 16 : 24;
        sound_ = {format, rate, channels, testSignal(frames, channels, bits)};
        EXPECT_TRUE(writeSound(dir_.file(name), sound_));
        return dir_.file(name);
    }

    // An engine of 256-frame periods and a 1024-frame queue.
    static FakeAudioLink::Script engine() {
        FakeAudioLink::Script script;
        script.framesPerPeriod = 256;
        script.queueFrames = 1024;
        return script;
    }
    // The one stream the command opened.
    FakeAudioLink::Stream opened() const {
        const auto streams = link_.streams();
        EXPECT_EQ(streams.size(), 1u);
        // A wrong count is recorded as a failure, and the empty Stream lets the test go on without
        // dereferencing begin() of an empty container.
        return streams.empty() ? FakeAudioLink::Stream{} : streams.begin()->second;
    }

    // The order of these members matters: env_ is built from client_'s rig, and link_ waits
    // through env_, so a scripted delay passes in the same environment the command runs in.
    ClientRig client_;
    AudioEnvironment env_{client_.rig()};
    FakeAudioLink link_{[this](uint32_t ms) { env_.sleepMs(ms); }};
    ScratchDir dir_;
    Sound sound_;
};

// `line` leaves out the "velmo: " prefix and the newline. The test adds both and compares the
// whole of stderr, so any extra output fails the case.
struct OpenRefusal {
    const char* name;
    bool record;
    NTSTATUS status;
    int code;
    const char* line;
};

// The device runs at 44100 Hz; play asks for 48000 Hz, 16 bits, and record
// too. (The refusals a real engine gives are also in play_record_test.cpp.)
const OpenRefusal kOpenRefusals[] = {
    {"second recorder", true, STATUS_UNSUCCESSFUL, 1, "record: another recorder is using the device's capture"},
    {"rate held for record", true, STATUS_INVALID_PARAMETER, 1,
     "record: the device runs at 44100 Hz for another client; this recording needs 48000 Hz"},
    {"format the device lacks", false, STATUS_INVALID_DEVICE_REQUEST, 1,
     "play: the device has no stream of 2 channels of 16 bits at 48000 Hz: it streams 2 channels of 16, 24 or 32 bits "
     "at 44100 to 192000 Hz"},
    {"no wave filter", false, STATUS_NO_SUCH_DEVICE, 3,
     "play: the device has no wave filter to stream with (is it plugged in?)"},
    {"device gone", true, STATUS_DEVICE_NOT_CONNECTED, 3,
     "record: the device went away while opening the capture stream"},
    {"no memory", false, STATUS_INSUFFICIENT_RESOURCES, 1, "play: the driver has no memory for another stream"},
    {"anything else", false, STATUS_ACCESS_DENIED, 1,
     "play: the audio engine failed while opening the playback stream (STATUS_ACCESS_DENIED)"},
};

TEST_F(WithFakeEngine, EveryRefusedOpenEndsInOneLineThatSaysWhy) {
    const std::string file = soundFile("a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 100);
    const std::string take = dir_.file("take.wav");
    for (const OpenRefusal& c : kOpenRefusals) {
        SCOPED_TRACE(c.name);
        FakeAudioLink::Script script = engine();
        script.open = c.status;
        // Each case needs a fresh link, since the check of names below expects this case's calls
        // and none from the case before.
        link_.reset(script);
        const RunResult r =
            c.record ? run({"record", take, "--seconds", "1", "--rate", "48000", "--bits", "16"}) : run({"play", file});
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, "velmo: " + std::string(c.line) + "\n");
        EXPECT_EQ(r.out, "");
        // A refused open hands over no stream, so neither a start nor a close may follow it.
        EXPECT_EQ(link_.names(), std::vector<std::string>{"open"});
        EXPECT_EQ(readSound(take).channels, 0) << "a refused recording leaves no file";
    }
}

// The queue is filled before the start, so the first period plays whole; the
// rest follows as the engine takes it; the end is drained before the close.
TEST_F(WithFakeEngine, PlayFillsTheQueueStartsDrainsAndWritesTheFilesSamples) {
    // 3000 frames are more than the 1024-frame queue holds, so the play has to go on writing after
    // the start. At 48000 Hz they last 0.0625 s, printed as 0.06.
    const std::string file = soundFile("mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 3000);
    const RunResult r = run({"play", file});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("played 3000 frames (0.06 s) of " + file +
                                  ", 16-bit stereo at 48000 Hz (mono on both channels); peaks L "));
    const FakeAudioLink::Stream stream = opened();
    ASSERT_EQ(stream.format, (audio::Format{48000, 2, 16}));

    std::vector<int32_t> stereo;
    // The expected bytes come from the tools' own conversion helpers. The comparison thus shows
    // that their output reaches the stream whole and in order; it does not test the helpers
    // themselves.
    cli::toStereo(sound_.samples, 1, stereo);
    std::vector<uint8_t> expected;
    cli::packSamples(stereo, 16, expected);
    EXPECT_EQ(stream.written, expected);

    const std::vector<std::string> calls = link_.names();
    const auto at = [&](const char* call) { return std::find(calls.begin(), calls.end(), call); };
    // Must hold before the count below: without a "start", at() gives end() and the count would
    // take in every write.
    ASSERT_NE(at("start"), calls.end());
    EXPECT_EQ(std::count(calls.begin(), at("start"), "write"), 2) << "1024 frames fill the queue, then one is refused";
    EXPECT_LT(at("start"), at("drain"));
    EXPECT_EQ(calls.back(), "close");
}

// A host that has gone: every call finds no one.
struct NoHost final : win::KernelLink {
    NTSTATUS listInterfaces(const GUID*, std::vector<win::PublishedInterface>&) override {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    NTSTATUS create(const std::string&, uint64_t&) override { return STATUS_DEVICE_NOT_CONNECTED; }
    NTSTATUS deviceControl(uint64_t, uint32_t, std::span<const uint8_t>, std::span<uint8_t>, uint32_t&) override {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    // Closing fails too, so a command that lets go of a handle it got before the host went meets
    // the same status.
    NTSTATUS close(uint64_t) override { return STATUS_DEVICE_NOT_CONNECTED; }
};

// `status` matters only with `failAfter`; the stalled and undrained rows leave it at
// STATUS_SUCCESS. `line` is matched as a substring because the recording messages go on with the
// file's path. A `keptFrames` of 0 means that no file is expected, which also holds for the play
// rows.
struct StreamLoss {
    const char* name;
    bool record;
    NTSTATUS status;
    std::optional<uint64_t> failAfter;
    bool stalled;
    bool drainTimesOut;
    bool hostGoes;  // the velmowdm host goes away with the failure
    int code;
    const char* line;
    uint64_t keptFrames;
};

// The play rows fail at 1500 frames, past the 1024-frame queue and short of the file's 4000, so
// the loss falls in mid-play. The recording limits are no multiples of the 256-frame period (1000
// is three periods and 232 frames), so a partial last period has to be kept as well.
const StreamLoss kStreamLosses[] = {
    {"device removed", false, STATUS_DEVICE_REMOVED, 1500, false, false, false, 3,
     "play: the device went away while playing", 0},
    {"device gone from the engine", false, STATUS_DEVICE_NOT_CONNECTED, 1500, false, false, false, 3,
     "play: the device went away while playing", 0},
    {"host gone", false, STATUS_DEVICE_NOT_CONNECTED, 1500, false, false, true, 3,
     "play: the velmowdm host went away while playing", 0},
    {"engine stalled", false, STATUS_SUCCESS, std::nullopt, true, false, false, 1,
     "play: the audio engine took no audio for 5 s: is the device streaming?", 0},
    {"never drained", false, STATUS_SUCCESS, std::nullopt, false, true, false, 1,
     "play: the stream did not finish playing within 5 s", 0},
    {"removed while recording", true, STATUS_DEVICE_REMOVED, 1000, false, false, false, 3,
     "record: the device went away while recording; kept 1000 frames (0.02 s) in ", 1000},
    {"engine failure while recording", true, STATUS_IO_TIMEOUT, 700, false, false, false, 1,
     "record: the audio engine failed while recording (STATUS_IO_TIMEOUT); kept 700 frames (0.02 s) in ", 700},
    {"nothing recorded", true, STATUS_SUCCESS, std::nullopt, true, false, false, 1,
     "record: the device delivered no audio for 5 s: is it streaming?", 0},
};

TEST_F(WithFakeEngine, AStreamLostMidwayEndsInOneLineAndARecordingKeepsWhatItGot) {
    const std::string file = soundFile("a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 4000);
    for (const StreamLoss& c : kStreamLosses) {
        SCOPED_TRACE(c.name);
        // A file of its own for each case, so that the kept frames cannot be those of an earlier
        // recording.
        const std::string take = dir_.file(std::string(c.name) + ".wav");
        FakeAudioLink::Script script = engine();
        script.failStatus = c.status;
        script.failAfterFrames = c.failAfter;
        script.stalled = c.stalled;
        script.drainTimesOut = c.drainTimesOut;
        NoHost noHost;
        // The swap waits for the failure, so the command starts with the host present. This row
        // differs from "device gone from the engine" in nothing else, yet expects another message:
        // the engine's status alone cannot tell the two apart.
        if (c.hostGoes) script.whenFailing = [&] { win::installKernelLink(&noHost); };
        link_.reset(script);
        // No --rate is given here. The expected "700 frames (0.02 s)" fits the device's 44100 Hz,
        // where 700 frames last 0.0159 s; at 48000 Hz they would round to 0.01.
        const RunResult r = c.record ? run({"record", take, "--seconds", "1"}) : run({"play", file});
        EXPECT_EQ(r.code, c.code);
        EXPECT_THAT(r.err, HasSubstr("velmo: " + std::string(c.line)));
        EXPECT_EQ(lines(r.err).size(), 1u) << "into a log, an unfinished progress line is not written:\n" << r.err;
        EXPECT_EQ(link_.names().back(), "close");
        // Puts the rig's link back before noHost goes out of scope and before the next case needs
        // the driver. The checks above are EXPECTs, which do not return, so a failed one still
        // gets here.
        win::installKernelLink(&client_.link());
        const Sound kept = readSound(take);
        EXPECT_EQ(kept.frames(), c.keptFrames);
        if (c.keptFrames == 0) {
            EXPECT_EQ(kept.channels, 0) << "nothing recorded, no file";
        }
    }
}

}  // namespace
}  // namespace velmo::testing
