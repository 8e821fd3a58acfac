// The isochronous engine on the simulated device, seen from the cable and from
// the device: packet sizes before and after implicit feedback, whole frames
// both ways (nominal packets, capture packets that are not), the fall-back
// when capture brings nothing, the silent drain on stop and a stop the device
// does not count as a fault, the rate write only when needed, audio arriving
// whole in both directions, failed restarts and stops that leave the next
// start working, and every transfer retiring on removal with nothing left
// behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "device/request_match.h"
#include "device/status_words.h"
#include "tests/streaming/streaming_rig.h"
#include "tests/support/case_name.h"

namespace velmo::testing {
namespace {

// USB Audio Class 2.0 SET CUR of the clock source's sampling frequency.
const device::RequestMatch kRateWrite{0x21, 0x01, 0x0100, {}};

// A capture endpoint that sends `bytes(k)` bytes of ramp in its k-th packet.
class RampCapture {
public:
    explicit RampCapture(std::function<uint32_t(uint64_t packet)> bytes) : bytes_(std::move(bytes)) {}
    usb::PacketOutcome operator()(uint64_t, std::span<uint8_t> data) {
        const uint32_t bytes = std::min<uint32_t>(bytes_(packet_++), uint32_t(data.size()));
        const ULONG frames = bytes / 8;
        Ramp::write(reinterpret_cast<uint32_t*>(data.data()), next_, frames);
        next_ += frames;
        return {usb::PacketResult::Ok, frames * 8};
    }

private:
    std::function<uint32_t(uint64_t)> bytes_;
    uint64_t packet_ = 0;
    uint64_t next_ = 0;
};

// The sizes of consecutive groups of `per` packets, as "count x size" runs.
std::vector<std::string> transferShapes(const std::vector<CablePacket>& packets, size_t per, size_t groups) {
    std::vector<std::string> out;
    for (size_t g = 0; g < groups && (g + 1) * per <= packets.size(); ++g) {
        std::map<uint32_t, size_t> sizes;
        for (size_t i = g * per; i < (g + 1) * per; ++i) ++sizes[packets[i].bytes];
        std::string shape;
        for (const auto& [size, count] : sizes)
            shape += (shape.empty() ? "" : "+") + std::to_string(count) + "x" + std::to_string(size);
        out.push_back(shape);
    }
    return out;
}

class Engine : public ::testing::Test {
protected:
    // 48 kHz, latency code 6: 256-frame halves, 40-packet transfers, nominal
    // playback packets of 6 and 7 frames.
    void SetUp() override {
        ASSERT_EQ(rig.start(), STATUS_SUCCESS);
        ASSERT_EQ(rig.adapter()->ChangeSampleRate(48000, 0), 1u);
        ASSERT_EQ(rig.adapter()->SetLatencyCode(6, 0), 1u);
        rig.tap().record(true);
    }

    StreamingRig rig;
};

TEST_F(Engine, PlaybackPacketsAreNominalUntilCaptureSpeaksThenFollowItPacketForPacket) {
    rig.tap().replaceCapture(RampCapture([](uint64_t) { return 48u; }));
    rig.startStreaming();
    rig.advance(40 * km::kMillisecond);

    const std::vector<CablePacket> out = rig.tap().playbackPackets();
    // Three transfers are queued before any capture has returned; the first
    // capture transfer completes just before the first playback one, whose
    // next round already has its sizes.
    EXPECT_EQ(transferShapes(out, 40, 6),
              (std::vector<std::string>{"24x48+16x56", "24x48+16x56", "24x48+16x56", "40x48", "40x48", "40x48"}));
    rig.stopStreaming();
}

TEST_F(Engine, ACaptureTransferOfEmptyPacketsSendsPlaybackBackToTheNominalSizes) {
    // The second capture transfer (packets 40 to 79) brings nothing.
    rig.tap().replaceCapture(RampCapture([](uint64_t k) { return k >= 40 && k < 80 ? 0u : 48u; }));
    rig.startStreaming();
    rig.advance(40 * km::kMillisecond);

    EXPECT_EQ(transferShapes(rig.tap().playbackPackets(), 40, 7),
              (std::vector<std::string>{"24x48+16x56", "24x48+16x56", "24x48+16x56", "40x48", "24x48+16x56", "40x48",
                                        "40x48"}));
    rig.stopStreaming();
}

// The device hears every frame the host plays, also when playback falls back
// to the nominal sizes in mid-stream: they are whole frames.
TEST_F(Engine, NominalPacketsInMidStreamAreWholeFramesSoTheDevicePlaysEveryFrame) {
    rig.tap().replaceCapture(RampCapture([](uint64_t k) { return k >= 40 && k < 80 ? 0u : 48u; }));
    RampClient client(*rig.adapter());
    client.start();
    rig.advance(200 * km::kMillisecond);

    EXPECT_EQ(rig.device().statusWords().get(device::StatusWord::StreamFaults), 0u);
    std::vector<uint32_t> heard;
    for (const device::Frame& frame : rig.device().recentPlayback()) {
        heard.push_back(uint32_t(frame.left));
        heard.push_back(uint32_t(frame.right));
    }
    RampFollower follower;
    follower.take(heard.data(), ULONG(heard.size() / 2));
    EXPECT_EQ(follower.breaks(), 0u) << follower.firstBreak();
    EXPECT_GT(follower.rampFrames(), 8000u);
    client.stopOnThisThread();
}

TEST_F(Engine, PlaybackPacketsCarryTheAdaptersHalvesBackToBackWhateverTheirSizes) {
    // Capture packets of 5, 6 and 7 frames: playback follows them, and the
    // ramp the client plays must still arrive without a frame lost or repeated.
    rig.tap().replaceCapture(RampCapture([](uint64_t k) { return uint32_t(8 * (5 + k % 3)); }));
    RampClient client(*rig.adapter());
    client.start();
    rig.advance(200 * km::kMillisecond);

    const std::vector<uint8_t> bytes = rig.tap().playbackBytes();
    ASSERT_EQ(bytes.size() % 8, 0u);
    RampFollower played;
    played.take(reinterpret_cast<const uint32_t*>(bytes.data()), ULONG(bytes.size() / 8));
    EXPECT_EQ(played.breaks(), 0u) << played.firstBreak();
    EXPECT_GT(played.rampFrames(), 8000u);
    // Before the ramp: the three silent first transfers and the device's
    // first playback half, cleared when streaming started.
    EXPECT_EQ(played.leadingSilence(), 3 * 256 + 256u);

    const RampClient::Figures figures = client.figures();
    EXPECT_EQ(figures.halvesOutOfTurn, 0u);
    EXPECT_EQ(figures.captureBreaks, 0u) << figures.firstCaptureBreak;
    EXPECT_GT(figures.capturedRampFrames, 8000u);
    client.stop(rig);
}

// A capture packet of 44 bytes holds five frames and half of a sixth: only the
// five are taken, so left and right stay where they belong for the rest of the
// stream, and playback, which follows the lengths, still sends whole frames.
TEST_F(Engine, ACapturePacketOfPartFramesLosesOnlyThatFrameAndIsCounted) {
    uint64_t packet = 0;
    uint64_t next = 0;
    rig.tap().replaceCapture([&](uint64_t, std::span<uint8_t> data) {
        Ramp::write(reinterpret_cast<uint32_t*>(data.data()), next, 6);
        next += 6;
        return usb::PacketOutcome{usb::PacketResult::Ok, packet++ == 100 ? 44u : 48u};
    });
    RampClient client(*rig.adapter());
    client.start();
    rig.advance(200 * km::kMillisecond);

    const RampClient::Figures figures = client.figures();
    EXPECT_EQ(figures.captureBreaks, 1u) << "the part frame is the only one missing: " << figures.firstCaptureBreak;
    EXPECT_GT(figures.capturedRampFrames, 8000u);
    EXPECT_EQ(rig.usb()->Counters().capturePacketsCut, 1u);
    EXPECT_EQ(rig.device().statusWords().get(device::StatusWord::StreamFaults), 0u);
    client.stopOnThisThread();
}

TEST_F(Engine, StoppingSendsSixSilentTransfersThenTheTransfersRetire) {
    rig.tap().replaceCapture(RampCapture([](uint64_t) { return 48u; }));
    RampClient client(*rig.adapter());
    client.start();
    rig.advance(100 * km::kMillisecond);
    const Holdings streaming = Holdings::now();

    // Leaving D0 stops the engine while the client still plays.
    rig.setPower(PowerDeviceD3);
    const std::vector<CablePacket> out = rig.tap().playbackPackets();
    ASSERT_EQ(out.size() % 40, 0u) << "transfers end whole";
    const size_t transfers = out.size() / 40;
    ASSERT_GT(transfers, 7u);
    auto silent = [&](size_t transfer) {
        return std::all_of(out.begin() + long(transfer * 40), out.begin() + long(transfer * 40 + 40),
                           [](const CablePacket& p) { return p.silent; });
    };
    for (size_t t = transfers - 6; t < transfers; ++t) EXPECT_TRUE(silent(t)) << "drain transfer " << t;
    EXPECT_FALSE(silent(transfers - 7)) << "the transfer before the drain still carries the ramp";

    rig.advance(20 * km::kMillisecond);
    EXPECT_EQ(rig.tap().playbackPackets().size(), out.size()) << "nothing is sent after the stop";
    EXPECT_EQ(rig.device().usbState().alternateSetting(1), 0);
    EXPECT_EQ(rig.device().usbState().alternateSetting(2), 0);
    const Holdings stopped = Holdings::now();
    EXPECT_EQ(stopped.irps, streaming.irps - 6) << "the six request packets went as their transfers retired";
    client.stop(rig);
}

// A clean start and stop is no fault, and the device must not count one: no
// part frames at the start, no starved FIFO while capture stops, no capture
// frames left untaken after the last IN packet. The stop runs on the test's
// thread, whose waits let the time they need pass.
struct CleanStopCase {
    const char* name;
    ULONG rate;
    ULONG latencyCode;
    bool rampClient;  // a client plays and records; otherwise the engine runs alone, as for a recording
};

class CleanStop : public ::testing::TestWithParam<CleanStopCase> {};

TEST_P(CleanStop, LeavesEveryStatusWordAsItWasAndBothInterfacesIdle) {
    const CleanStopCase& c = GetParam();
    RigOptions options;
    options.device.analog.capture = device::CaptureSource::Loopback;
    StreamingRig rig(std::move(options));
    ASSERT_EQ(rig.start(), STATUS_SUCCESS);
    ASSERT_EQ(rig.adapter()->ChangeSampleRate(c.rate, 0), 1u);
    ASSERT_EQ(rig.adapter()->SetLatencyCode(c.latencyCode, 0), 1u);
    const auto before = rig.device().statusWords().bytes();
    RampClient client(*rig.adapter());
    if (c.rampClient)
        client.start();
    else
        rig.startStreaming();
    rig.advance(300 * km::kMillisecond);
    if (c.rampClient)
        client.stopOnThisThread();
    else
        rig.stopStreamingOnThisThread();

    device::StatusWords& words = rig.device().statusWords();
    EXPECT_EQ(device::hex(words.bytes()), device::hex(before))
        << "underruns " << words.get(device::StatusWord::PlaybackUnderruns) << ", overruns "
        << words.get(device::StatusWord::CaptureOverruns) << ", stream faults "
        << words.get(device::StatusWord::StreamFaults);
    EXPECT_EQ(rig.device().usbState().alternateSetting(1), 0);
    EXPECT_EQ(rig.device().usbState().alternateSetting(2), 0);
    EXPECT_EQ(rig.usb()->State(), EngineState::Stopped) << toString(rig.usb()->State());
}

const CleanStopCase kCleanStopCases[] = {
    {"PlayAndRecord48000Code6", 48000, 6, true},    {"PlayAndRecord48000Code20", 48000, 20, true},
    {"PlayAndRecord44100Code2", 44100, 2, true},    {"EngineAlone48000Code6", 48000, 6, false},
    {"EngineAlone192000Code20", 192000, 20, false},
};
INSTANTIATE_TEST_SUITE_P(Streams, CleanStop, ::testing::ValuesIn(kCleanStopCases), velmo::testing::CaseName());

TEST_F(Engine, StreamingAllocatesNothing) {
    rig.tap().replaceCapture(RampCapture([](uint64_t k) { return uint32_t(8 * (5 + k % 3)); }));
    RampClient client(*rig.adapter());
    client.start();
    rig.advance(20 * km::kMillisecond);
    const km::pool::Books before = km::pool::books();
    rig.advance(500 * km::kMillisecond);
    const km::pool::Books after = km::pool::books();
    EXPECT_GT(rig.tap().playbackBytesTotal(), 0u);
    EXPECT_EQ(after.allocationsMade, before.allocationsMade) << "completions reuse their packets, URBs and buffers";
    EXPECT_EQ(after.liveAllocations, before.liveAllocations);
    client.stop(rig);
}

struct RateCase {
    const char* name;
    ULONG rate;
    size_t rateWrites;
};

class EngineRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(EngineRate, OpeningWritesTheRateOnlyWhenTheDeviceRunsAnother) {
    StreamingRig rig;
    ASSERT_EQ(rig.start(), STATUS_SUCCESS);
    ASSERT_EQ(rig.adapter()->ChangeSampleRate(GetParam().rate, 0), 1u);
    rig.device().clearTranscript();
    rig.startStreaming();
    rig.advance(10 * km::kMillisecond);
    EXPECT_EQ(rig.device().transcript().count(kRateWrite), GetParam().rateWrites)
        << rig.device().transcript().toString();
    EXPECT_EQ(rig.device().sampleRate(), GetParam().rate);
    EXPECT_GT(rig.tap().playbackBytesTotal(), 0u) << "streaming runs";
    rig.stopStreaming();
}

// The device starts at 44100 Hz.
const RateCase kRateCases[] = {{"SameRate", 44100, 0}, {"OtherRate", 96000, 1}};
INSTANTIATE_TEST_SUITE_P(Rates, EngineRate, ::testing::ValuesIn(kRateCases), velmo::testing::CaseName());

// At the device, on its own clock --------------------------------------------------------------

struct ClockCase {
    const char* name;
    ULONG rate;
    ULONG latencyCode;
    int32_t driftPpm;
};

class DeviceClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(DeviceClock, PlaybackKeepsPaceWithTheDevicesClockAndLoopsBackWhole) {
    const ClockCase& c = GetParam();
    RigOptions options;
    options.device.clockDriftPpm = c.driftPpm;
    options.device.analog.capture = device::CaptureSource::Loopback;
    StreamingRig rig(std::move(options));
    ASSERT_EQ(rig.start(), STATUS_SUCCESS);
    ASSERT_EQ(rig.adapter()->ChangeSampleRate(c.rate, 0), 1u);
    ASSERT_EQ(rig.adapter()->SetLatencyCode(c.latencyCode, 0), 1u);
    RampClient client(*rig.adapter());
    client.start();
    rig.advance(2 * km::kSecond);

    device::StatusWords& words = rig.device().statusWords();
    EXPECT_EQ(words.get(device::StatusWord::PlaybackUnderruns), 0u);
    EXPECT_EQ(words.get(device::StatusWord::CaptureOverruns), 0u);
    // The device played the host's frames at its own rate: about two seconds' worth.
    const double expected = 2.0 * c.rate * (1 + c.driftPpm * 1e-6);
    EXPECT_NEAR(double(rig.device().playbackMeter().framesPlayed), expected, 0.02 * expected);
    const RampClient::Figures figures = client.figures();
    EXPECT_EQ(figures.captureBreaks, 0u) << figures.firstCaptureBreak;
    EXPECT_GT(figures.capturedRampFrames, uint64_t(1.5 * c.rate));
    EXPECT_EQ(figures.halvesOutOfTurn, 0u);
    client.stop(rig);
}

const ClockCase kClockCases[] = {
    {"Rate44100Code6Slow", 44100, 6, -100},
    {"Rate96000Code4Fast", 96000, 4, 100},
    {"Rate192000Code2Slow", 192000, 2, -100},
    {"Rate176400Code20Fast", 176400, 20, 100},
};
INSTANTIATE_TEST_SUITE_P(Clocks, DeviceClock, ::testing::ValuesIn(kClockCases), velmo::testing::CaseName());

// Removal -------------------------------------------------------------------------------------

struct RemovalCase {
    const char* name;
    bool pullFirst;  // the device drops off the bus before the rig unplugs it
};

class Removal : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(Removal, WhileStreamingEveryTransferRetiresAndNothingIsLeft) {
    StreamingRig rig;
    const Holdings before = Holdings::now();
    ASSERT_EQ(rig.start(), STATUS_SUCCESS);
    rig.tap().replaceCapture(RampCapture([](uint64_t) { return 40u; }));
    RampClient client(*rig.adapter());
    client.start();
    rig.advance(30 * km::kMillisecond);
    ASSERT_GT(rig.tap().playbackBytesTotal(), 0u);

    if (GetParam().pullFirst) {
        rig.tap().pull();
        rig.advance(10 * km::kMillisecond);
    }
    rig.unplug();  // the adapter goes with the stack, stopping the engine as it does
    const uint64_t sent = rig.tap().playbackBytesTotal();
    rig.advance(10 * km::kMillisecond);
    EXPECT_EQ(rig.tap().playbackBytesTotal(), sent) << "no transfer outlives the device";
    EXPECT_EQ(Holdings::now(), before) << describe(Holdings::now()) << " left, " << describe(before) << " before";
}

const RemovalCase kRemovalCases[] = {{"Unplugged", false}, {"DroppedOffTheBus", true}};
INSTANTIATE_TEST_SUITE_P(Ways, Removal, ::testing::ValuesIn(kRemovalCases), velmo::testing::CaseName());

// A rate change restarts the engine; when the device refuses the restart, the
// adapter must not go on believing it streams, or no later start would reach
// the engine.
TEST(RestartFailure, ARateChangeWhoseRestartFailsLeavesTheNextStartToRun) {
    StreamingRig rig;
    ASSERT_EQ(rig.start(), STATUS_SUCCESS);
    rig.startStreaming();
    rig.advance(10 * km::kMillisecond);
    // The start's own selection goes through; the restart's is refused.
    rig.device().faults().add(device::Fault::stall({0x01, 0x0B, 1, 1}));
    ASSERT_EQ(rig.adapter()->ChangeSampleRate(96000, 0), 1u) << "the rate is taken";
    EXPECT_EQ(rig.usb()->State(), EngineState::Stopped) << toString(rig.usb()->State());
    EXPECT_FALSE(rig.usb()->StreamingInterfacesOpen());
    const uint64_t sent = rig.tap().playbackBytesTotal();
    rig.advance(10 * km::kMillisecond);
    ASSERT_EQ(rig.tap().playbackBytesTotal(), sent) << "nothing streams after the failed restart";

    rig.startStreaming();
    rig.advance(10 * km::kMillisecond);
    EXPECT_GT(rig.tap().playbackBytesTotal(), sent) << "the next start streams again";
    EXPECT_EQ(rig.device().sampleRate(), 96000u);
    rig.stopStreamingOnThisThread();
}

// The stop ends capture by selecting its idle setting; a device that refuses
// that selection still sees every transfer retire, and the adapter's close
// after the stop tries the interface again.
TEST(StopFailure, ARefusedIdleSettingForCaptureStillEndsEveryTransfer) {
    StreamingRig rig;
    ASSERT_EQ(rig.start(), STATUS_SUCCESS);
    const Holdings before = Holdings::now();
    rig.startStreaming();
    rig.advance(20 * km::kMillisecond);
    rig.device().faults().add(device::Fault::stall({0x01, 0x0B, 0, 2}));
    rig.stopStreamingOnThisThread();

    EXPECT_EQ(rig.device().faults().fired(0), 1u) << "the stop's own selection was refused";
    EXPECT_EQ(rig.usb()->State(), EngineState::Stopped) << toString(rig.usb()->State());
    EXPECT_EQ(Holdings::now(), before) << describe(Holdings::now()) << " after, " << describe(before) << " before";
    EXPECT_EQ(rig.device().usbState().alternateSetting(2), 0) << "the close after the stop selected it again";
    const uint64_t received = rig.tap().captureBytesTotal();
    rig.advance(20 * km::kMillisecond);
    EXPECT_EQ(rig.tap().captureBytesTotal(), received) << "nothing is in flight";
}

TEST(StartFailure, EachAllocationOfAStartFailingLeavesNothingBehindAndALaterStartWorks) {
    for (uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " of the start fails");
        StreamingRig rig;
        ASSERT_EQ(rig.start(), STATUS_SUCCESS);
        const Holdings before = Holdings::now();
        // A start that fails halfway stops what it started, which waits for
        // the bus: time passes meanwhile.
        bool fired = false;
        rig.whileTimePasses([&] {
            km::pool::failAllocation(nth);
            rig.startStreaming();
            fired = km::pool::failureFired();
            km::pool::failAllocation(0);
        });
        // A transfer that could not be had costs the stream that transfer;
        // any other failure fails the start. Either way a stop ends it all.
        rig.advance(10 * km::kMillisecond);
        rig.stopStreaming();
        const uint64_t sent = rig.tap().playbackBytesTotal();
        rig.advance(10 * km::kMillisecond);
        EXPECT_EQ(rig.tap().playbackBytesTotal(), sent) << "nothing is in flight";

        rig.startStreaming();
        rig.advance(10 * km::kMillisecond);
        EXPECT_GT(rig.tap().playbackBytesTotal(), sent) << "a later start works";
        rig.stopStreaming();
        EXPECT_EQ(Holdings::now(), before) << describe(Holdings::now()) << " after, " << describe(before) << " before";
        if (!fired) break;  // every allocation the start makes has failed once
    }
}

}  // namespace
}  // namespace velmo::testing
