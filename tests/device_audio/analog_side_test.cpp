// The analog side: what capture hears (silence, ramp, file, sine, loopback)
// and the loopback's converter delay, exact to the frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "device/variants.h"
#include "tests/device_audio/streaming_fixture.h"

namespace device {
namespace {

using testing::justified;
using testing::StreamingDevice;

Config withCapture(CaptureSource source) {
    Config c;
    c.analog.capture = source;
    return c;
}

// Every frame capture delivers over `microframes`, the stream as the host sees it.
std::vector<Frame> captureFor(StreamingDevice& s, int microframes) {
    std::vector<Frame> all;
    for (int m = 0; m < microframes; ++m) {
        s.tick();
        const std::vector<Frame> packet = s.capture();
        all.insert(all.end(), packet.begin(), packet.end());
    }
    return all;
}

TEST(AnalogCapture, SilenceByDefault) {
    StreamingDevice s;
    s.streamCapture(true);
    const std::vector<Frame> frames = captureFor(s, 100);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](const Frame& f) { return f == Frame{}; }));
}

TEST(AnalogCapture, TheRampCountsFromOneAtEachStartOfCapture) {
    StreamingDevice s(withCapture(CaptureSource::Ramp));
    s.streamCapture(true);
    for (int start = 0; start < 2; ++start) {
        const std::vector<Frame> frames = captureFor(s, 50);
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(frames[i].left, justified(int32_t(i + 1))) << "start " << start << " frame " << i;
            ASSERT_EQ(frames[i].right, -justified(int32_t(i + 1)));
        }
        s.streamCapture(true);  // selected again: a new start
    }
}

TEST(AnalogCapture, AFileIsPlayedInALoop) {
    const std::vector<Frame> file = {{justified(1), justified(-1)}, {justified(2), justified(-2)}, {justified(3), 0}};
    const std::string path = ::testing::TempDir() + "velmo_capture_frames.raw";
    {
        const std::vector<uint8_t> bytes = testing::bytesOf(file);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        out.put(0x7F);  // a stray byte after the last whole frame is ignored
    }
    Config c = withCapture(CaptureSource::File);
    c.analog.captureFile = path;
    StreamingDevice s(c);
    s.streamCapture(true);
    const std::vector<Frame> frames = captureFor(s, 20);
    std::remove(path.c_str());
    ASSERT_GE(frames.size(), 100u);
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i], file[i % file.size()]) << i;

    c.analog.captureFile = path + ".missing";
    StreamingDevice missing(c);
    missing.streamCapture(true);
    const std::vector<Frame> silent = captureFor(missing, 10);
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](const Frame& f) { return f == Frame{}; }));
}

TEST(AnalogCapture, TheSineHasItsAmplitudeAndFrequency) {
    Config c = withCapture(CaptureSource::Sine);
    c.analog.sineFrequency = 1000.0;
    c.analog.sineAmplitude = 0.25;
    StreamingDevice s(c);
    s.setRate(48000);
    s.streamCapture(true);
    const std::vector<Frame> frames = captureFor(s, 8000);
    ASSERT_EQ(frames.size(), 48000u);
    int32_t peak = 0;
    int rising = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].left, frames[i].right);
        peak = std::max(peak, std::abs(frames[i].left));
        if (i > 0 && frames[i - 1].left < 0 && frames[i].left >= 0) ++rising;
    }
    EXPECT_EQ(peak, justified(int32_t(std::lround(0.25 * 8388607.0))));
    EXPECT_NEAR(rising, 1000, 1);
}

// The host plays a ramp with the capture packets' sizes (implicit feedback);
// capture hears it again exactly `delay` clock frames after it was played.
class LoopbackDelay : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LoopbackDelay, CaptureHearsPlaybackExactlyTheConverterDelayLater) {
    const uint32_t delay = GetParam();
    Config c = withCapture(CaptureSource::Loopback);
    c.analog.loopbackDelayFrames = delay;
    StreamingDevice s(c);
    s.setRate(44100);  // 5s and 6s: packet and delay boundaries do not line up
    s.streamCapture(true);
    s.streamPlayback(true);

    std::vector<Frame> captured;  // index = clock frame: capture runs from the first microframe
    int32_t next = 1;
    for (int m = 0; m < 2000; ++m) {
        s.tick();
        const std::vector<Frame> packet = s.capture();
        captured.insert(captured.end(), packet.begin(), packet.end());
        std::vector<Frame> out;
        for (size_t i = 0; i < packet.size(); ++i, ++next) out.push_back({justified(next), justified(-next)});
        s.play(out);
    }
    const PlaybackMeter meter = s.device.playbackMeter();
    ASSERT_NE(meter.firstHostFrame, kNever);
    const uint64_t heard = meter.firstHostFrame + delay;
    ASSERT_LT(heard + 1000, captured.size());
    for (uint64_t n = 0; n < heard; ++n) ASSERT_EQ(captured[n], Frame{}) << "clock frame " << n;
    for (uint64_t k = 0; heard + k < captured.size() && k < 8000; ++k) {
        const int32_t v = int32_t(k + 1);
        ASSERT_EQ(captured[heard + k], (Frame{justified(v), justified(-v)})) << "frame " << k << " of the ramp";
    }
    EXPECT_EQ(s.word(StatusWord::PlaybackUnderruns), 0u);
    EXPECT_EQ(s.word(StatusWord::CaptureOverruns), 0u);
    EXPECT_EQ(s.word(StatusWord::StreamFaults), 0u);
}

INSTANTIATE_TEST_SUITE_P(Delays, LoopbackDelay, ::testing::Values(0u, 1u, 32u, kLoopbackVariantDelayFrames, 997u),
                         [](const auto& row) { return std::to_string(row.param) + "Frames"; });

// A host that fills the FIFO nearly to the top and then sends packets of
// uneven sizes: the FIFO, the line and the history each wrap many times, in
// the middle of packets and microframes, and still every frame is played,
// heard and kept once, in order.
TEST(AnalogRings, FramesSurviveEveryWrapOfTheFifoTheLineAndTheHistory) {
    const struct {
        const char* name;
        uint32_t rate;
        uint32_t delay;
        uint32_t history;
    } cases[] = {
        {"At48000", 48000, 5, 1000},
        {"At44100WithALongDelay", 44100, 997, 333},
        {"WithoutHistory", 96000, 32, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = withCapture(CaptureSource::Loopback);
        config.analog.loopbackDelayFrames = c.delay;
        config.analog.playbackHistoryFrames = c.history;
        StreamingDevice s(config);
        s.setRate(c.rate);
        s.streamCapture(true);
        s.streamPlayback(true);

        // 30 full packets first, then packet sizes that average the clock's
        // frames per microframe (the 44.1 kHz clock's 5s and 6s included).
        const uint32_t uneven[] = {0, 17, 3, 128, 0, 1, 39, 0};
        std::vector<Frame> captured;  // index = clock frame
        int32_t next = 1;
        uint64_t owed = 0;
        for (int m = 0; m < 3000; ++m) {
            s.tick();
            const std::vector<Frame> packet = s.capture();
            captured.insert(captured.end(), packet.begin(), packet.end());
            owed += packet.size();
            uint32_t frames = m < 30 ? 128 : uneven[m % 8];
            if (m >= 30) frames = uint32_t(std::min<uint64_t>(frames, owed));
            if (m >= 30) owed -= frames;
            std::vector<Frame> out;
            for (uint32_t i = 0; i < frames; ++i, ++next) out.push_back({justified(next), justified(-next)});
            s.play(out);
        }
        ASSERT_EQ(s.word(StatusWord::PlaybackUnderruns), 0u);
        ASSERT_EQ(s.word(StatusWord::StreamFaults), 0u);
        ASSERT_EQ(s.word(StatusWord::CaptureOverruns), 0u);

        const PlaybackMeter meter = s.device.playbackMeter();
        ASSERT_GT(meter.framesFromHost, 2 * uint64_t(AudioEndpoints::kFifoFrames));
        uint64_t checksum = kChecksumSeed;
        for (int32_t v = 1; v <= int32_t(meter.framesFromHost); ++v)
            checksum = checksumFrame(checksum, {justified(v), justified(-v)});
        EXPECT_EQ(meter.checksum, checksum);

        const uint64_t heard = meter.firstHostFrame + c.delay;
        ASSERT_LT(heard, captured.size());
        for (uint64_t n = heard; n < captured.size(); ++n) {
            const auto v = int32_t(n - heard + 1);
            ASSERT_EQ(captured[n], (Frame{justified(v), justified(-v)})) << "clock frame " << n;
        }

        const std::vector<Frame> recent = s.device.recentPlayback();
        ASSERT_EQ(recent.size(), c.history);
        for (size_t i = 0; i < recent.size(); ++i) {
            const auto v = int32_t(meter.framesFromHost - recent.size() + i + 1);
            ASSERT_EQ(recent[i], (Frame{justified(v), justified(-v)})) << "kept frame " << i;
        }
    }
}

TEST(AnalogCapture, TheLoopbackVariantLoopsAfterItsDelay) {
    const Config c = *variantByName("loopback");
    EXPECT_EQ(c.analog.capture, CaptureSource::Loopback);
    EXPECT_EQ(c.analog.loopbackDelayFrames, kLoopbackVariantDelayFrames);
    const Config drifting = *variantByName("drifting-clock");
    EXPECT_EQ(drifting.clockDriftPpm, kDriftingClockPpm);
}

}  // namespace
}  // namespace device
