// Streams running on the real isochronous engine and the simulated device, the
// test playing the port: it joins the stream's service group and, at each
// notification, fills (playback) or reads (capture) the DMA half at the
// position the stream reports. ServiceBuffer must come once per device half,
// and the audio must cross whole: a counting ramp written by the "port"
// reaches the device's output converter without a frame lost or repeated, and
// the device's captured ramp reaches the "port" the same way.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/wave_miniport/wave_fixture.h"

namespace wavetest {
namespace {

constexpr ULONG kFrames = 256;  // per half at 48000 Hz, latency code 6
constexpr km::Nanoseconds kSettle = 50 * km::kMillisecond;
// 48 device halves of 256 frames at 48000 Hz.
constexpr km::Nanoseconds kMeasured = 256 * km::kMillisecond;

// Follows a stream of frames that should be silence, then a ramp of
// consecutive values without a gap; counts what breaks it.
class Follower {
public:
    // Ramp values wrap at `mask`.
    explicit Follower(uint32_t mask) : mask_(mask) {}

    // `value` is the frame's ramp value, or 0 for silence; `consistent` says
    // whether the frame's two channels agree with each other.
    void take(uint32_t value, bool consistent) {
        ++frames_;
        if (!started_) {
            if (value == 0 && consistent) return;
            started_ = true;
            first_ = value;
            next_ = value;
        }
        if (value != next_ || !consistent) {
            if (breaks_++ == 0)
                firstBreak_ = "frame " + std::to_string(frames_ - 1) + " carries " + std::to_string(value) +
                              (consistent ? "" : " (channels disagree)") + " where " + std::to_string(next_) +
                              " was due";
            next_ = value;
        }
        next_ = (next_ + 1) & mask_;
        ++ramp_;
    }

    uint64_t rampFrames() const { return ramp_; }
    uint64_t breaks() const { return breaks_; }
    uint32_t first() const { return first_; }
    const std::string& firstBreak() const { return firstBreak_; }

private:
    uint32_t mask_;
    bool started_ = false;
    uint32_t first_ = 0;
    uint32_t next_ = 0;
    uint64_t frames_ = 0;
    uint64_t ramp_ = 0;
    uint64_t breaks_ = 0;
    std::string firstBreak_;
};

class Streaming : public WaveTest {
protected:
    void SetUp() override {
        WaveTest::SetUp();
        letStreamingRun();
    }
    uint64_t clockFrames() { return rig->device().streaming().clockFrames; }

    // Services against the device's own clock over a whole number of device
    // halves, after the start-up (the engine's first transfers are queued
    // before any half is handled).
    struct Pace {
        uint64_t services;
        uint64_t deviceHalves;
    };
    Pace measurePace(const GroupMember& port) {
        rig->clock().advance(kSettle);
        const uint64_t services = port.services();
        const uint64_t frames = clockFrames();
        rig->clock().advance(kMeasured);
        return {port.services() - services, (clockFrames() - frames) / kFrames};
    }
    void stop(const OpenStream& s) {
        whileTimePasses([&] { EXPECT_EQ(s.stream->SetState(KSSTATE_STOP), STATUS_SUCCESS); });
    }
};

// Playback: the ramp's frame n carries n + 1 on the left and its negation on
// the right, as 16-bit samples (a run stays well below 32767 frames).
int16_t rampSample(uint64_t frame) { return int16_t(frame + 1); }

void writeChunk(PUCHAR half, uint64_t firstFrame) {
    auto* samples = reinterpret_cast<int16_t*>(half);
    for (ULONG i = 0; i < kFrames; ++i) {
        samples[2 * i] = rampSample(firstFrame + i);
        samples[2 * i + 1] = int16_t(-rampSample(firstFrame + i));
    }
}

TEST_F(Streaming, APlaybackStreamIsServedOncePerDeviceHalfAndItsSamplesReachTheDevice) {
    OpenStream s = openPlayback(16, 48000);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    ASSERT_EQ(adapter().GetBufferFrames(), kFrames);
    const ULONG halfBytes = kFrames * 4;

    // The port's first half before RUN (the stream plays half 1 first); at
    // each notification the next chunk goes where the stream says the port
    // may write: the half it is not going to convert next.
    uint64_t nextChunk = 0;
    writeChunk(s.buffer() + halfBytes, kFrames * nextChunk++);
    GroupMember port;
    port.onService = [&] { writeChunk(s.buffer() + s.position(), kFrames * nextChunk++); };
    ASSERT_EQ(s.group->AddMember(&port), STATUS_SUCCESS);

    ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    const Pace pace = measurePace(port);
    const ULONG services = port.services();
    const std::vector<device::Frame> heard = rig->device().recentPlayback();
    stop(s);
    s.group->RemoveMember(&port);

    // One service per device half, to within the half that straddles either end of the measurement.
    EXPECT_NEAR(double(pace.services), double(pace.deviceHalves), 1.0);

    Follower follower(0xFFFF);
    for (const device::Frame& f : heard) {
        const bool sixteenBit = (f.left & 0xFFFF) == 0 && (f.right & 0xFFFF) == 0;
        const int16_t left = int16_t(f.left >> 16);
        const int16_t right = int16_t(f.right >> 16);
        follower.take(uint16_t(left), sixteenBit && right == -left);
    }
    EXPECT_EQ(follower.breaks(), 0u) << follower.firstBreak();
    EXPECT_EQ(follower.first(), 1u) << "the port's first half is the first heard";
    // Every converted half but those still queued has been played.
    EXPECT_GE(follower.rampFrames(), uint64_t(services - 6) * kFrames);
    EXPECT_LE(follower.rampFrames(), uint64_t(services) * kFrames);
    EXPECT_EQ(adapter().AnyClientActive(), 0u);
}

class CaptureStreaming : public Streaming {
protected:
    device::Config deviceConfig() override {
        device::Config config;
        config.analog.capture = device::CaptureSource::Ramp;
        return config;
    }
};

TEST_F(CaptureStreaming, ACaptureStreamReceivesWhatTheDeviceCapturedOncePerDeviceHalf) {
    OpenStream s = openCapture(24, 48000);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    const ULONG halfBytes = kFrames * 6;

    // The port reads the half the stream has just filled: the one it is not
    // going to fill next, away from the position it reports. The copies have
    // room for far more halves than a run takes (stopping included), so the
    // member never allocates while it runs at dispatch level.
    constexpr size_t kRoomInHalves = 1024;
    std::vector<uint8_t> received;
    received.reserve(size_t(halfBytes) * kRoomInHalves);
    GroupMember port;
    port.onService = [&] {
        const PUCHAR half = s.buffer() + (s.position() == 0 ? halfBytes : 0);
        if (received.size() + halfBytes <= received.capacity()) received.insert(received.end(), half, half + halfBytes);
    };
    ASSERT_EQ(s.group->AddMember(&port), STATUS_SUCCESS);

    ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    const Pace pace = measurePace(port);
    // What arrived while the stream ran. Stopping clears the running flag
    // before the sink, so the last services may report a stale position.
    const ULONG services = port.services();
    const size_t receivedRunning = received.size();
    stop(s);
    s.group->RemoveMember(&port);

    // One service per device half, to within the half that straddles either end of the measurement.
    EXPECT_NEAR(double(pace.services), double(pace.deviceHalves), 1.0);

    // 24-bit samples: the device's ramp value on the left, its negation on the right.
    Follower follower(0xFFFFFF);
    for (size_t at = 0; at + 6 <= receivedRunning; at += 6) {
        uint32_t left = 0, right = 0;
        std::memcpy(&left, &received[at], 3);
        std::memcpy(&right, &received[at + 3], 3);
        follower.take(left, ((left + right) & 0xFFFFFF) == 0);
    }
    ASSERT_LT(port.services(), kRoomInHalves);
    ASSERT_EQ(receivedRunning, size_t(services) * halfBytes);
    EXPECT_EQ(follower.breaks(), 0u) << follower.firstBreak();
    // All but the first half (stale by design: capture is one half behind) carry the ramp.
    EXPECT_GE(follower.rampFrames(), uint64_t(services - 2) * kFrames);
}

}  // namespace
}  // namespace wavetest
