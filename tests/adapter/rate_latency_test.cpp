// Sampling rate and latency: the frames per half-buffer they give, when a
// change is refused (silently, nothing changed), which rate a stream would get,
// and what the wave client's half-buffer records show afterwards.
#include <gtest/gtest.h>

#include "adapter_bench.h"

namespace adaptertest {
namespace {

// Exercises the adapter's rate and latency calls through tables of cases, each on its own bench
// that starts at 44100 Hz with latency code 6. A case puts an obstacle in place, or none, makes
// the call, and then checks both the returned flag and the getters, so a refusal must also leave
// the state alone. An open wave stream is represented by a sink handed to SetBufferSink, another
// client by an active ASIO channel record. The sink does no work, and its constant reference
// counts fit an object the fixture holds by value.
class NullSink final : public IStreamBufferSink {
public:
    LONG QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    NTSTATUS ServiceBuffer(ULONG) override { return STATUS_SUCCESS; }
};

class RateLatency : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(bench.start(), STATUS_SUCCESS); }

    IAdapterCommon& adapter() { return *bench.adapter(); }
    // Another client (the ASIO driver) has an active capture channel.
    void activateOtherClient() { adapter().GetChannelRecord(velmo::kCapture, velmo::kAsioClient, 1)->active = 1; }
    void setFixedRateWord(uint32_t value) {
        velmo::DeviceSettingsBlock block{};
        // Starts from the block in force and changes one word, so applying it cannot alter the
        // rate, latency or other settings a test relies on.
        adapter().GetSettings(&block);
        block.set(velmo::kFixedRate, value);
        adapter().ApplySettings(&block);
    }

    Bench bench;
    NullSink sink;
};

// Frames per half ------------------------------------------------------------------

struct FramesCase {
    ULONG code;
    ULONG rate;
    ULONG frames;
};

class FramesPerHalf : public RateLatency, public ::testing::WithParamInterface<FramesCase> {};

TEST_P(FramesPerHalf, FollowLatencyCodeAndRateFamily) {
    // Each call returns 1 when the change is made. The frame count depends on both values, so it
    // is read only after both are set.
    ASSERT_EQ(adapter().ChangeSampleRate(GetParam().rate, 0), 1u);
    ASSERT_EQ(adapter().SetLatencyCode(GetParam().code, 0), 1u);
    EXPECT_EQ(adapter().GetBufferFrames(), GetParam().frames);
    // The wave client's halves are handed to streams with that frame count.
    for (ULONG direction = 0; direction < 2; ++direction)
        for (ULONG half = 0; half < 2; ++half)
            EXPECT_EQ(adapter().GetClientBuffer(direction, half)->frames, GetParam().frames);
}

// Codes 2, 4, 6, 8, 10 and 20 give 64, 128, 256, 512, 1024 and 2048 frames at 44100 and 48000 Hz,
// doubled at 88200 and 96000 and multiplied by four at 176400 and 192000. Code 20 at 192000 Hz
// gives 2048 * 4 = 8192, the largest count here, which still fits the 8196 frames of a half.
INSTANTIATE_TEST_SUITE_P(
    Table, FramesPerHalf,
    ::testing::Values(FramesCase{2, 44100, 64}, FramesCase{4, 48000, 128}, FramesCase{6, 44100, 256},
                      FramesCase{8, 48000, 512}, FramesCase{10, 44100, 1024}, FramesCase{20, 48000, 2048},
                      FramesCase{2, 88200, 128}, FramesCase{6, 96000, 512}, FramesCase{20, 96000, 4096},
                      FramesCase{4, 176400, 512}, FramesCase{20, 192000, 8192},
                      // Unknown codes give 256 frames whatever the rate.
                      FramesCase{3, 192000, 256}, FramesCase{0, 44100, 256}, FramesCase{21, 96000, 256}),
    [](const auto& p) { return "Code" + std::to_string(p.param.code) + "At" + std::to_string(p.param.rate); });

TEST_F(RateLatency, AnyLatencyCodeIsTakenAndItsChangeStallsTheProcessorBriefly) {
    // The stalled time adds up over the bench's life, so only the difference belongs to this call:
    // 50 microseconds.
    const km::Nanoseconds stalledBefore = bench.clock().stalled();
    // Code 7 is not among the codes with a frame count of their own, yet it is accepted and read
    // back as given. An accepted code is therefore no proof of a known one.
    EXPECT_EQ(adapter().SetLatencyCode(7, 1), 1u);
    EXPECT_EQ(adapter().GetLatencyCode(), 7u);
    EXPECT_EQ(bench.clock().stalled() - stalledBefore, 50 * km::kMicrosecond);
}

// Refusals -------------------------------------------------------------------------------

enum class Obstacle { None, WaveStreamOpen, OtherClientActive };

struct RefusalCase {
    const char* name;
    ULONG rate;
    // Passed as the second argument of both setters. When it is set, an active channel of another
    // client is a reason to refuse; an open wave stream blocks the change even when it is 0.
    ULONG strict;
    Obstacle obstacle;
    // Whether the rate call should succeed. The latency test works out its own answer from this
    // and the obstacle.
    bool changes;
};

class RateRefusal : public RateLatency, public ::testing::WithParamInterface<RefusalCase> {
protected:
    void arrange() {
        // The sink goes in under direction 1 here and under direction 0 in the test of a closed
        // stream, so between them a stream in either direction is shown to block.
        if (GetParam().obstacle == Obstacle::WaveStreamOpen) adapter().SetBufferSink(1, &sink);
        if (GetParam().obstacle == Obstacle::OtherClientActive) activateOtherClient();
    }
};

TEST_P(RateRefusal, ChangesRateAndFramesOnlyWhenFree) {
    arrange();
    const RefusalCase& c = GetParam();
    EXPECT_EQ(adapter().ChangeSampleRate(c.rate, c.strict), c.changes ? 1u : 0u);
    EXPECT_EQ(adapter().GetCurrentRate(), c.changes ? c.rate : 44100u);
    // The wave client's record has to follow the rate in force: 96000 Hz at code 6 gives 512
    // frames, while a refused change leaves it at 256.
    EXPECT_EQ(adapter().GetClientBuffer(1, 0)->frames, velmo::framesPerHalf(6, c.changes ? c.rate : 44100));
}

TEST_P(RateRefusal, LatencyChangesUnderTheSameConditions) {
    arrange();
    const RefusalCase& c = GetParam();
    // A rate the adapter refuses is no obstacle to a latency change.
    const bool changes = c.changes || (c.obstacle == Obstacle::None);
    EXPECT_EQ(adapter().SetLatencyCode(8, c.strict), changes ? 1u : 0u);
    EXPECT_EQ(adapter().GetLatencyCode(), changes ? 8u : 6u);
}

// Asking for the present rate counts as a change: it returns 1 when nothing is in the way and is
// refused like any other while a wave stream is open. The last two rows differ only in the strict
// argument, which alone decides whether the other client matters.
INSTANTIATE_TEST_SUITE_P(
    Conditions, RateRefusal,
    ::testing::Values(RefusalCase{"Free", 96000, 1, Obstacle::None, true},
                      RefusalCase{"SameRateStillDone", 44100, 0, Obstacle::None, true},
                      RefusalCase{"UnsupportedRate", 32000, 0, Obstacle::None, false},
                      RefusalCase{"UnsupportedHighRate", 384000, 1, Obstacle::None, false},
                      RefusalCase{"WaveStreamOpen", 48000, 0, Obstacle::WaveStreamOpen, false},
                      RefusalCase{"WaveStreamOpenSameRate", 44100, 0, Obstacle::WaveStreamOpen, false},
                      RefusalCase{"OtherClientActiveStrict", 48000, 1, Obstacle::OtherClientActive, false},
                      RefusalCase{"OtherClientActiveNotStrict", 48000, 0, Obstacle::OtherClientActive, true}),
    NameOf());

TEST_F(RateLatency, AClosedWaveStreamNoLongerBlocksAChange) {
    adapter().SetBufferSink(0, &sink);
    EXPECT_EQ(adapter().ChangeSampleRate(88200, 0), 0u);
    // A null sink marks the stream as closed. The refusal above is not remembered, so the same
    // request now goes through.
    adapter().SetBufferSink(0, nullptr);
    EXPECT_EQ(adapter().ChangeSampleRate(88200, 0), 1u);
    // Code 6 gives 256 frames in the base rate family, doubled at 88200 Hz.
    EXPECT_EQ(adapter().GetBufferFrames(), 512u);
}

// The rate a stream would get ------------------------------------------------------------

struct NormalizeCase {
    const char* name;
    // The block's fixed-rate word as stored. Just the value 1 pins the rate; it is not tested as a
    // plain non-zero flag.
    uint32_t fixedRateWord;
    bool otherClientActive;
    ULONG asked;
    ULONG answer;
};

class NormalizeRate : public RateLatency, public ::testing::WithParamInterface<NormalizeCase> {};

TEST_P(NormalizeRate, IsTheAskedRateOnlyWhenTheAdapterIsFreeToTakeIt) {
    setFixedRateWord(GetParam().fixedRateWord);
    if (GetParam().otherClientActive) activateOtherClient();
    // Where the asked rate cannot be had, the answer is the rate in force, here 44100, and not an
    // error or the nearest supported rate.
    EXPECT_EQ(adapter().NormalizeSampleRate(GetParam().asked), GetParam().answer);
    EXPECT_EQ(adapter().GetCurrentRate(), 44100u) << "asking changes nothing";
}

// The other client's activity makes the answer fall back to 44100 although no strict argument is
// involved, whereas ChangeSampleRate with strict 0 would make that change. The two calls must not
// be assumed to agree.
INSTANTIATE_TEST_SUITE_P(Cases, NormalizeRate,
                         ::testing::Values(NormalizeCase{"Free", 0, false, 96000, 96000},
                                           NormalizeCase{"FixedByTheUser", 1, false, 96000, 44100},
                                           NormalizeCase{"OnlyExactlyOneFixes", 2, false, 96000, 96000},
                                           NormalizeCase{"AllBitsDoNotFix", 0xFFFFFFFF, false, 96000, 96000},
                                           NormalizeCase{"OtherClientActive", 0, true, 96000, 44100},
                                           NormalizeCase{"Unsupported", 0, false, 32000, 44100},
                                           NormalizeCase{"Current", 1, false, 44100, 44100}),
                         NameOf());

}  // namespace
}  // namespace adaptertest
