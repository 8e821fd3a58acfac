// What play and record say of the device's counters: a warning naming what
// the device counted while the stream ran - not what it had counted before -
// and nothing after a clean run. The device's counting is made to happen in
// the middle of a stream by an event on the rig's clock, as a host that
// misses its deadlines would make it happen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sndfile.h>

#include <string>
#include <vector>

#include "device/status_words.h"
#include "platform/km/clock.h"
#include "tests/velmo/audio_rig.h"
#include "tests/velmo/sound_files.h"
#include "tools/velmo/device_counters.h"

namespace velmo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct WarningCase {
    cli::DeviceCounters counted;
    const char* expected;  // "" for none
};

TEST(DeviceCountersWarning, NamesWhatMovedAndWhy) {
    const char* const lead = "velmo: play: warning: the device counted ";
    const WarningCase cases[] = {
        {{0, 0, 0}, ""},
        {{1, 0, 0}, "1 playback underrun while the file played: the host missed the device's deadlines"},
        {{12, 3, 0},
         "12 playback underruns and 3 capture overruns while the file played: the host missed the device's "
         "deadlines"},
        {{0, 0, 1},
         "1 packet out of step while the file played: the host sent packets the device could not take whole"},
        {{2, 1, 40},
         "2 playback underruns, 1 capture overrun and 40 packets out of step while the file played: the host missed "
         "the device's deadlines and sent packets it could not take whole"},
    };
    for (const WarningCase& c : cases) {
        const std::string warning = cli::countersWarning("play", "the file played", c.counted);
        if (*c.expected == '\0') {
            EXPECT_EQ(warning, "");
            continue;
        }
        EXPECT_EQ(warning, lead + std::string(c.expected) + ", so audio may have been lost on the way");
    }
}

TEST(DeviceCountersWarning, CountsOnlyWhatMovedInBetween) {
    EXPECT_EQ(cli::countedBetween({5, 7, 9}, {5, 10, 9}), (cli::DeviceCounters{0, 3, 0}));
    // Zeroed in between (velmo sim reset-counters): all it holds was counted since.
    EXPECT_EQ(cli::countedBetween({5, 7, 9}, {2, 0, 9}), (cli::DeviceCounters{2, 0, 0}));
}

// Adds to the device's counters when the rig's clock reaches a time.
class CountingLater {
public:
    CountingLater(device::SimulatedDevice& device, km::Nanoseconds after, uint32_t underruns, uint32_t overruns)
        : device_(device), underruns_(underruns), overruns_(overruns) {
        event_.routine = [](km::ClockEvent&, void* context) {
            auto* self = static_cast<CountingLater*>(context);
            self->device_.statusWords().add(device::StatusWord::PlaybackUnderruns, self->underruns_);
            self->device_.statusWords().add(device::StatusWord::CaptureOverruns, self->overruns_);
        };
        event_.context = this;
        km::clock().schedule(event_, km::clock().now() + after);
    }
    ~CountingLater() { km::clock().cancel(event_); }
    CountingLater(const CountingLater&) = delete;
    CountingLater& operator=(const CountingLater&) = delete;

private:
    device::SimulatedDevice& device_;
    uint32_t underruns_;
    uint32_t overruns_;
    km::ClockEvent event_;
};

struct StreamCase {
    const char* name;
    bool play;  // else record
};
constexpr StreamCase kStreams[] = {{"play", true}, {"record", false}};

// At latency code 4, where the driver's playback packets are whole frames
// from the first one on, so that a clean run leaves every counter as it was.
RunResult runStream(AudioRig& rig, const ScratchDir& dir, bool play) {
    EXPECT_EQ(rig.run({"latency", "4"}).code, 0);
    if (!play) return rig.run({"record", dir.file("take.wav"), "--seconds", "0.5"});
    const Sound sound{SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, testSignal(24000, 2, 16)};
    EXPECT_TRUE(writeSound(dir.file("a.wav"), sound));
    return rig.run({"play", dir.file("a.wav")});
}

TEST(DeviceCountersWarning, ACleanRunPrintsNone) {
    for (const StreamCase& c : kStreams) {
        SCOPED_TRACE(c.name);
        AudioRig rig;
        ASSERT_EQ(rig.client().startStatus(), STATUS_SUCCESS);
        // What the device counted before the stream is not the stream's.
        rig.device().statusWords().add(device::StatusWord::PlaybackUnderruns, 30);
        rig.device().statusWords().add(device::StatusWord::StreamFaults, 4);
        ScratchDir dir;
        const RunResult r = runStream(rig, dir, c.play);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr("warning"))) << r.err;
    }
}

TEST(DeviceCountersWarning, ARunDuringWhichTheDeviceCountedEndsWithTheCounts) {
    for (const StreamCase& c : kStreams) {
        SCOPED_TRACE(c.name);
        AudioRig rig;
        ASSERT_EQ(rig.client().startStatus(), STATUS_SUCCESS);
        rig.device().statusWords().add(device::StatusWord::PlaybackUnderruns, 30);
        const CountingLater late(rig.device(), 200 * km::kMillisecond, 7, 96);
        ScratchDir dir;
        const RunResult r = runStream(rig, dir, c.play);
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string expected =
            std::string("velmo: ") + c.name + ": warning: the device counted " +
            "7 playback underruns and 96 capture overruns while " + (c.play ? "the file played" : "it recorded") +
            ": the host missed the device's deadlines, so audio may have been lost on the way\n";
        ASSERT_GE(r.err.size(), expected.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - expected.size()), expected) << "the last line of\n" << r.err;
        EXPECT_THAT(r.out, Not(HasSubstr("warning"))) << "the closing line stays as it was";
    }
}

}  // namespace
}  // namespace velmo::testing
