// Every sample arrives: on the loop-back device, a ramp played into a
// recording comes back frame for frame at every latency code and rate, and the
// device's status words say nothing went wrong, also over many starts and
// stops of either direction with rate and latency changes between them, with
// nothing left behind.
//
// Everything runs on the manual clock and on the test's thread: the stop's
// waits let the time they need pass themselves, so no outcome depends on how
// threads are scheduled.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/rates.h"
#include "device/request_match.h"
#include "device/status_words.h"
#include "device/variants.h"
#include "tests/streaming/streaming_rig.h"

namespace velmo::testing {
namespace {

// A wave client made of the adapter's operations, as RampClient, that plays a
// ramp of a given length and then silence, and keeps every capture frame it
// is handed. Either direction may be left out. Its sinks run at dispatch
// level under the adapter's buffer lock.
class LoopClient {
public:
    LoopClient(IAdapterCommon& adapter, bool play, bool record, uint64_t rampFrames)
        : adapter_(adapter),
          play_(play),
          record_(record),
          rampFrames_(rampFrames),
          playback_(*this, false),
          capture_(*this, true) {}

    void start() {
        if (play_) adapter_.SetBufferSink(kPlayback, &playback_);
        if (record_) adapter_.SetBufferSink(kCapture, &capture_);
        // The first enable starts the engine, which clears every pool: the
        // first half of the ramp goes in after it, before the adapter takes it.
        if (play_) adapter_.EnableClientChannels(kWaveClient, 0, 0, kChannels, 1);
        if (record_) adapter_.EnableClientChannels(kWaveClient, 1, 0, kChannels, 1);
        adapter_.LockBuffers();
        {
            std::lock_guard lock(mutex_);
            started_ = true;
            if (play_) writeHalf(0);
        }
        adapter_.UnlockBuffers();
    }

    void stop() {
        if (play_) adapter_.EnableClientChannels(kWaveClient, 0, 0, kChannels, 0);
        if (record_) adapter_.EnableClientChannels(kWaveClient, 1, 0, kChannels, 0);
        adapter_.SetBufferSink(kPlayback, nullptr);
        adapter_.SetBufferSink(kCapture, nullptr);
        std::lock_guard lock(mutex_);
        started_ = false;
    }

    std::vector<uint32_t> recorded() const {
        std::lock_guard lock(mutex_);
        return recorded_;
    }

private:
    class Sink final : public IStreamBufferSink {
    public:
        Sink(LoopClient& owner, bool capture) : owner_(owner), capture_(capture) {}
        LONG QueryInterface(REFIID, PVOID* object) override {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        ULONG AddRef() override { return 1; }
        ULONG Release() override { return 1; }
        NTSTATUS ServiceBuffer(ULONG) override {
            std::lock_guard lock(owner_.mutex_);
            if (!owner_.started_) return STATUS_SUCCESS;
            if (capture_)
                owner_.takeHalf();
            else
                owner_.writeHalf(owner_.adapter_.GetChannelRecord(kPlayback, kWaveClient, 0)->currentHalf);
            return STATUS_SUCCESS;
        }

    private:
        LoopClient& owner_;
        bool capture_;
    };

    // The adapter has taken the wave half: the next part of the ramp goes in.
    void writeHalf(ULONG half) {
        const HalfBuffer* buffer = adapter_.GetClientBuffer(kPlayback, half < kHalves ? half : 0);
        auto* samples = static_cast<uint32_t*>(buffer->data);
        const ULONG frames = adapter_.GetBufferFrames();
        for (ULONG i = 0; i < frames; ++i, ++next_) {
            if (next_ < rampFrames_) {
                Ramp::write(samples + 2 * i, next_, 1);
            } else {
                samples[2 * i] = samples[2 * i + 1] = 0;
            }
        }
    }

    void takeHalf() {
        const ULONG half = adapter_.GetChannelRecord(kCapture, kWaveClient, 0)->currentHalf;
        const HalfBuffer* buffer = adapter_.GetClientBuffer(kCapture, half < kHalves ? half : 0);
        const auto* samples = static_cast<const uint32_t*>(buffer->data);
        recorded_.insert(recorded_.end(), samples, samples + 2 * adapter_.GetBufferFrames());
    }

    IAdapterCommon& adapter_;
    const bool play_;
    const bool record_;
    const uint64_t rampFrames_;
    Sink playback_;
    Sink capture_;
    mutable std::mutex mutex_;
    bool started_ = false;
    uint64_t next_ = 0;
    std::vector<uint32_t> recorded_;
};

// Whether `recorded` (interleaved stereo) is silence, the ramp frames 0 to
// `rampFrames` - 1 in order, then silence: empty if so, else the first
// difference.
std::string differenceFromTheRamp(const std::vector<uint32_t>& recorded, uint64_t rampFrames) {
    const size_t frames = recorded.size() / 2;
    size_t at = 0;
    while (at < frames && recorded[2 * at] == 0 && recorded[2 * at + 1] == 0) ++at;
    const size_t start = at;
    for (uint64_t n = 0; n < rampFrames; ++n, ++at) {
        if (at == frames) return "the recording ends at ramp frame " + std::to_string(n);
        const int64_t carried = Ramp::frameOf(&recorded[2 * at]);
        if (carried != int64_t(n))
            return "recorded frame " + std::to_string(at) + " (" + std::to_string(at - start) +
                   " after the first sound) carries " + std::to_string(recorded[2 * at]) + "/" +
                   std::to_string(recorded[2 * at + 1]) + ", ramp frame " + std::to_string(n) + " expected";
    }
    for (; at < frames; ++at)
        if (recorded[2 * at] != 0 || recorded[2 * at + 1] != 0)
            return "recorded frame " + std::to_string(at) +
                   " after the ramp is not silent: " + std::to_string(recorded[2 * at]) + "/" +
                   std::to_string(recorded[2 * at + 1]);
    return {};
}

std::string describeWords(device::StatusWords& words) {
    return "underruns " + std::to_string(words.get(device::StatusWord::PlaybackUnderruns)) + ", overruns " +
           std::to_string(words.get(device::StatusWord::CaptureOverruns)) + ", stream faults " +
           std::to_string(words.get(device::StatusWord::StreamFaults));
}

bool wordsClean(device::StatusWords& words) {
    return words.get(device::StatusWord::PlaybackUnderruns) == 0 &&
           words.get(device::StatusWord::CaptureOverruns) == 0 && words.get(device::StatusWord::StreamFaults) == 0;
}

RigOptions loopbackDevice() {
    RigOptions options;
    options.device.analog.capture = device::CaptureSource::Loopback;
    options.device.analog.loopbackDelayFrames = device::kLoopbackVariantDelayFrames;
    return options;
}

constexpr std::array<ULONG, 4> kExactRates = {44100, 48000, 96000, 192000};

struct ExactCase {
    ULONG rate;
    ULONG latencyCode;
};

std::string caseName(const ::testing::TestParamInfo<ExactCase>& row) {
    return "Rate" + std::to_string(row.param.rate) + "Code" + std::to_string(row.param.latencyCode);
}

std::vector<ExactCase> exactCases() {
    std::vector<ExactCase> cases;
    for (const ULONG rate : kExactRates)
        for (const LatencyCode& code : kLatencyCodes) cases.push_back({rate, code.code});
    return cases;
}

class PlayIntoRecord : public ::testing::TestWithParam<ExactCase> {};

TEST_P(PlayIntoRecord, TheRecordingIsThePlayedRampFrameForFrameAndTheDeviceCountsNothing) {
    const ExactCase& c = GetParam();
    StreamingRig rig(loopbackDevice());
    ASSERT_EQ(rig.start(), STATUS_SUCCESS);
    ASSERT_EQ(rig.adapter()->ChangeSampleRate(c.rate, 1), 1u);
    ASSERT_EQ(rig.adapter()->SetLatencyCode(c.latencyCode, 1), 1u);

    // A third of a second of ramp, then silence long enough for all of it to
    // come back through the halves, the transfers in flight, the device's
    // FIFO and the cable.
    const uint64_t rampFrames = c.rate / 3;
    LoopClient client(*rig.adapter(), true, true, rampFrames);
    client.start();
    rig.advance(1500 * km::kMillisecond);
    client.stop();

    EXPECT_EQ(differenceFromTheRamp(client.recorded(), rampFrames), "");
    device::StatusWords& words = rig.device().statusWords();
    EXPECT_TRUE(wordsClean(words)) << describeWords(words);
}

INSTANTIATE_TEST_SUITE_P(EveryRateAndCode, PlayIntoRecord, ::testing::ValuesIn(exactCases()), caseName);

// A hundred starts and stops of each kind of stream, the rate and latency
// changing between them: the device counts nothing, the pool and the I/O
// manager hold what they held before, and every stop comes back.
TEST(StartStopCycles, AHundredOfEachDirectionAndOfBothMoveNoStatusWordAndLeaveNothingBehind) {
    StreamingRig rig(loopbackDevice());
    ASSERT_EQ(rig.start(), STATUS_SUCCESS);
    const Holdings before = Holdings::now();
    device::StatusWords& words = rig.device().statusWords();

    struct Kind {
        const char* name;
        bool play;
        bool record;
    };
    constexpr Kind kKinds[] = {{"playback", true, false}, {"capture", false, true}, {"both", true, true}};
    int cycle = 0;
    for (const Kind& kind : kKinds) {
        for (int i = 0; i < 100; ++i, ++cycle) {
            const ULONG rate = kSampleRates[size_t(cycle) % kSampleRates.size()];
            const ULONG code = kLatencyCodes[size_t(cycle / 2) % kLatencyCodes.size()].code;
            const std::string where = std::string(kind.name) + " cycle " + std::to_string(i) + " at " +
                                      std::to_string(rate) + " Hz, latency code " + std::to_string(code);
            ASSERT_EQ(rig.adapter()->ChangeSampleRate(rate, 1), 1u) << where;
            ASSERT_EQ(rig.adapter()->SetLatencyCode(code, 1), 1u) << where;

            const uint64_t sent = rig.tap().playbackBytesTotal();
            const uint64_t received = rig.tap().captureBytesTotal();
            LoopClient client(*rig.adapter(), kind.play, kind.record, rate / 50);
            client.start();
            rig.advance(60 * km::kMillisecond);
            client.stop();

            ASSERT_GT(rig.tap().playbackBytesTotal(), sent) << where << ": nothing was sent";
            ASSERT_GT(rig.tap().captureBytesTotal(), received) << where << ": nothing was received";
            ASSERT_TRUE(wordsClean(words)) << where << ": " << describeWords(words);
            ASSERT_EQ(Holdings::now(), before)
                << where << ": " << describe(Holdings::now()) << " held, " << describe(before) << " before";
        }
    }
    EXPECT_EQ(rig.device().sampleRate(), kSampleRates[size_t(cycle - 1) % kSampleRates.size()]);
}

}  // namespace
}  // namespace velmo::testing
