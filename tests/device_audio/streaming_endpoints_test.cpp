// The streaming endpoints as the host controller meets them: capture packets
// sized by the sample clock, playback into the FIFO, and what the device
// counts in its status words when the host falls behind or sends bad packets.
// Also the MIDI endpoints' minimal behaviour.
#include <gtest/gtest.h>

#include "device/sample_clock.h"
#include "tests/device_audio/streaming_fixture.h"

namespace device {
namespace {

using testing::StreamingDevice;

// Builds `count` frames whose left samples climb by one 24-bit step, with each right sample the
// negative of its left. ramp(6, 1) gives left samples 0x100 to 0x600, since justified() shifts
// each value up by eight bits.
std::vector<Frame> ramp(uint32_t count, int32_t first) {
    std::vector<Frame> frames;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t v = testing::justified(first + int32_t(i));
        frames.push_back({v, -v});
    }
    return frames;
}

class CapturePackets : public ::testing::TestWithParam<uint32_t> {};

// Runs a second SampleClock in step with the device's own, one next() for one tick(). The sizes
// agree only while both carry the same fraction, so the rate is set before the first tick. At
// 44100 the packets hold 5, 6, 5, 6 frames and so on.
TEST_P(CapturePackets, EachCarriesTheFramesTheClockProducedInItsMicroframe) {
    const uint32_t rate = GetParam();
    StreamingDevice s;
    s.setRate(rate);
    s.streamCapture(true);
    SampleClock reference;
    uint64_t frames = 0;
    for (int m = 0; m < 8000; ++m) {
        s.tick();
        const std::vector<Frame> packet = s.capture();
        ASSERT_EQ(packet.size(), reference.next(rate)) << "microframe " << m;
        frames += packet.size();
    }
    EXPECT_EQ(frames, rate);
    EXPECT_EQ(s.word(StatusWord::CaptureOverruns), 0u);
}

INSTANTIATE_TEST_SUITE_P(AtEachRate, CapturePackets, ::testing::Values(44100, 48000, 88200, 96000, 176400, 192000),
                         [](const auto& row) { return std::to_string(row.param); });

TEST(CaptureEndpoint, AnswersOnlyWhileInterfaceTwoIsAtItsStreamingSetting) {
    StreamingDevice s;
    s.tick();
    // An unanswered packet and an empty one both come back as no frames, so lastResult has to tell
    // them apart.
    s.capture();
    EXPECT_EQ(s.lastResult, usb::PacketResult::NoResponse) << "alternate setting 0";
    s.streamCapture(true);
    s.tick();
    EXPECT_FALSE(s.capture().empty());
    EXPECT_EQ(s.lastResult, usb::PacketResult::Ok);
    s.streamCapture(false);
    s.tick();
    s.capture();
    EXPECT_EQ(s.lastResult, usb::PacketResult::NoResponse) << "back at alternate setting 0";

    Config updateOnly;
    updateOnly.startMode = Mode::UpdateOnly;
    SimulatedDevice loader(updateOnly);
    loader.microframe(1);
    std::vector<uint8_t> buffer(1024);
    EXPECT_EQ(loader.isochronousIn(kCaptureEndpoint, 1, buffer).result, usb::PacketResult::NoResponse);
}

// At 48 kHz each tick makes 6 frames, and the next tick counts those still waiting as lost. Of the
// three ticks after the first packet, the second and third each find 6 untaken, which gives 12;
// the last 6 go out in the packet that follows.
TEST(CaptureEndpoint, OverrunsCountTheFramesNoPacketTookOnceCaptureHasStarted) {
    StreamingDevice s;
    s.setRate(48000);
    s.streamCapture(true);
    for (int m = 0; m < 5; ++m) s.tick();  // the host has not started yet
    EXPECT_EQ(s.word(StatusWord::CaptureOverruns), 0u);

    s.capture();  // the first IN packet: capture runs from here
    s.tick();
    s.tick();  // the previous microframe's 6 frames were not taken
    s.tick();
    s.capture();
    EXPECT_EQ(s.word(StatusWord::CaptureOverruns), 12u);

    s.tick();
    // The room is 19 bytes and a frame takes 8, so 2 of the 6 frames fit. The other 4 are counted
    // at once, without waiting for the next tick: 12 + 4 = 16.
    EXPECT_EQ(s.capture(2 * kFrameBytes + 3).size(), 2u) << "room for two whole frames";
    EXPECT_EQ(s.word(StatusWord::CaptureOverruns), 16u);

    s.streamCapture(false);
    s.streamCapture(true);
    for (int m = 0; m < 5; ++m) s.tick();
    EXPECT_EQ(s.word(StatusWord::CaptureOverruns), 16u) << "a new start waits for the host's first packet again";
}

// Each round ticks before it plays, so a packet can be used by the next tick at the earliest. The
// fill is 96 frames, 16 microframes of 6: playback starts with the sixteenth packet (m = 15), and
// from then on a tick takes 6 frames and the packet puts 6 back.
TEST(PlaybackEndpoint, StartsAfterTwoMillisecondsAndUnderrunsWhenTheHostStops) {
    StreamingDevice s;
    s.setRate(48000);
    s.streamPlayback(true);
    for (int m = 0; m < 100; ++m) s.tick();
    EXPECT_EQ(s.word(StatusWord::PlaybackUnderruns), 0u) << "nothing to underrun before the first fill";

    uint32_t sent = 0;
    for (int m = 0; m < 40; ++m) {
        s.tick();
        s.play(ramp(6, int32_t(sent) + 1));
        sent += 6;
        EXPECT_EQ(s.device.streaming().playbackRunning, sent >= AudioEndpoints::prefillFrames(48000)) << m;
    }
    EXPECT_EQ(s.device.streaming().fifoFrames, AudioEndpoints::prefillFrames(48000));

    for (int m = 0; m < 16; ++m) s.tick();  // the fill lasts 2 ms
    EXPECT_EQ(s.word(StatusWord::PlaybackUnderruns), 0u);
    for (int m = 0; m < 4; ++m) s.tick();
    // An underrun is counted for each microframe that finds the FIFO empty, not for each missing
    // frame: 4 ticks give 4, not 24.
    EXPECT_EQ(s.word(StatusWord::PlaybackUnderruns), 4u);

    const PlaybackMeter meter = s.device.playbackMeter();
    EXPECT_EQ(meter.framesFromHost, sent);
    EXPECT_EQ(s.word(StatusWord::StreamFaults), 0u);
}

TEST(PlaybackEndpoint, BadPacketsCountAsStreamFaults) {
    // Faults count packets. 51 bytes are 6 frames of 8 and 3 bytes over: the frames are kept, the
    // rest is dropped. 1032 bytes are whole frames too, but past the maximum of 1024 nothing is
    // kept. An empty packet is no fault.
    const struct {
        const char* name;
        size_t bytes;
        uint32_t faults;
        size_t framesKept;
    } cases[] = {
        {"WholeFrames", 48, 0, 6},
        {"NotWholeFrames", 51, 1, 6},
        {"ExactlyTheMaximum", kIsoMaxPacket, 0, 128},
        {"Oversized", kIsoMaxPacket + 8, 1, 0},
        {"Empty", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamingDevice s;
        s.streamPlayback(true);
        s.tick();
        s.play(std::vector<uint8_t>(c.bytes, 0x11));
        EXPECT_EQ(s.word(StatusWord::StreamFaults), c.faults);
        EXPECT_EQ(s.device.streaming().fifoFrames, c.framesKept);
    }
}

TEST(PlaybackEndpoint, AFullFifoDropsWhatDoesNotFitAndCountsIt) {
    StreamingDevice s;
    s.streamPlayback(true);
    s.tick();
    const std::vector<uint8_t> packet(kIsoMaxPacket, 0x22);  // 128 frames
    // No tick comes between the packets, so nothing drains while the FIFO fills.
    for (uint32_t i = 0; i < AudioEndpoints::kFifoFrames / 128; ++i) s.play(packet);
    EXPECT_EQ(s.word(StatusWord::StreamFaults), 0u);
    s.play(packet);
    EXPECT_EQ(s.word(StatusWord::StreamFaults), 1u);
    EXPECT_EQ(s.device.streaming().fifoFrames, AudioEndpoints::kFifoFrames);
}

TEST(PlaybackEndpoint, PacketsOutsideTheStreamingSettingAreIgnored) {
    StreamingDevice s;
    s.tick();
    // At the streaming setting this packet would count as a fault for its size. At setting 0
    // neither it nor the good packet after it leaves a trace.
    s.play(std::vector<uint8_t>(kIsoMaxPacket + 8, 0));
    s.play(ramp(6, 1));
    EXPECT_EQ(s.word(StatusWord::StreamFaults), 0u);
    EXPECT_EQ(s.device.streaming().fifoFrames, 0u);
}

TEST(PlaybackEndpoint, TheMeterKeepsCountsChecksumPeaksAndTheLatestFrames) {
    StreamingDevice s;
    s.setRate(48000);
    s.streamPlayback(true);
    std::vector<Frame> sent;
    for (int m = 0; m < 60; ++m) {
        s.tick();
        std::vector<Frame> packet = ramp(6, 1000 * m);
        // ramp() mirrors left and right, so both peaks would be equal. This sample gives the right
        // channel its own: 4000059 against 59005 on the left, before the shift by eight bits.
        packet[0].right = testing::justified(-4'000'000 - m);
        s.play(packet);
        sent.insert(sent.end(), packet.begin(), packet.end());
    }
    for (int m = 0; m < 20; ++m) s.tick();  // drain: played out with a few underruns

    const PlaybackMeter meter = s.device.playbackMeter();
    uint64_t checksum = kChecksumSeed;
    int32_t peakLeft = 0;
    int32_t peakRight = 0;
    for (const Frame& f : sent) {
        checksum = checksumFrame(checksum, f);
        peakLeft = std::max(peakLeft, std::abs(f.left));
        peakRight = std::max(peakRight, std::abs(f.right));
    }
    EXPECT_EQ(meter.framesFromHost, sent.size());
    EXPECT_EQ(meter.checksum, checksum);
    EXPECT_EQ(meter.peakLeft, peakLeft);
    EXPECT_EQ(meter.peakRight, peakRight);
    EXPECT_EQ(meter.framesPlayed, 80u * 6u) << "silence while filling and after included";

    const std::vector<Frame> recent = s.device.recentPlayback();
    // The history must still hold everything played, or firstHostFrame, which counts from the
    // first frame played, could not serve as an index into it. The first 16 ticks play 96 frames
    // of silence, the 360 sent follow, and the last 4 ticks add 24 more: 480 in all.
    ASSERT_EQ(recent.size(), meter.framesPlayed);
    const auto first = recent.begin() + std::ptrdiff_t(meter.firstHostFrame);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), first));
    EXPECT_TRUE(std::all_of(recent.begin(), first, [](const Frame& f) { return f == Frame{}; }));

    s.device.resetPeaks();
    EXPECT_EQ(s.device.playbackMeter().peakLeft, 0);
    EXPECT_EQ(s.device.playbackMeter().checksum, checksum) << "only the peaks start again";
}

TEST(MidiEndpoints, OutTakesEverythingInHasNothingAndAHaltStalls) {
    StreamingDevice s;
    const std::vector<uint8_t> event = {0x09, 0x90, 0x3C, 0x64};
    EXPECT_EQ(s.device.bulkOut(kMidiOutEndpoint, event).result, usb::PacketResult::Ok);
    EXPECT_EQ(s.device.midiReceived(), event);
    std::vector<uint8_t> room(kBulkMaxPacket);
    EXPECT_EQ(s.device.bulkIn(kMidiInEndpoint, room).result, usb::PacketResult::Nak);
    // Nak means the endpoint exists but has nothing to send; NoResponse means that no bulk IN
    // endpoint answers at this address.
    EXPECT_EQ(s.device.bulkIn(kPlaybackEndpoint | 0x80, room).result, usb::PacketResult::NoResponse);

    ASSERT_TRUE(s.host.out(0x02, 3, 0, kMidiOutEndpoint).ok());  // SET_FEATURE(ENDPOINT_HALT)
    EXPECT_EQ(s.device.bulkOut(kMidiOutEndpoint, event).result, usb::PacketResult::Stall);

    // StreamingDevice configures its device in the constructor, so this case needs a bare one.
    SimulatedDevice unconfigured;
    EXPECT_EQ(unconfigured.bulkOut(kMidiOutEndpoint, event).result, usb::PacketResult::NoResponse);
}

}  // namespace
}  // namespace device
