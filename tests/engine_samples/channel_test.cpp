// CopyChannel, MixChannel and ClearChannel on every layout the engine uses.
// Each case runs once at its own length and once tiled long enough to go
// through the vectorised loop bodies and their remainders, on buffers whose
// other slots hold a sentinel that must survive.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/common/channel.h"
#include "tests/support/case_name.h"
#include "tests/support/sample_text.h"

namespace {

using velmo::Channel;
using velmo::ClearChannel;
using velmo::CopyChannel;
using velmo::kUnityGain;
using velmo::MixChannel;
using velmo::testing::hexSamples;

// The magnitude of this value is 2147483648, one more than a LONG can hold, which is why the cases
// treat it apart when they state a peak.
constexpr LONG kMin = INT32_MIN;
constexpr LONG kMax = INT32_MAX;
// Not zero, so a stray write by ClearChannel shows up as clearly as a stray sample.
constexpr LONG kSentinel = 0x5A5A5A5A;

// Where a channel lies in its buffer: every stride-th slot from the first.
struct Layout {
    ULONG destinationStride;
    ULONG sourceStride;
};

// The pairs cover both sides packed, both interleaved by two, one of each in either direction, and
// two unequal strides that are neither 1 nor 2.
constexpr Layout kLayouts[] = {{1, 1}, {2, 2}, {2, 1}, {1, 2}, {3, 5}};

// Tiled lengths: long enough for any vector width, and not a multiple of one.
constexpr size_t kTiledLength = 67;

// Repeats the pattern and cuts it off at length, so a length below the pattern's size gives a
// prefix. The pattern must not be empty unless length is 0. Repeating whole cases is sound because
// each output sample depends only on the samples at its own index, and a peak does not change when
// the same values come again.
std::vector<LONG> Tile(const std::vector<LONG>& pattern, size_t length) {
    std::vector<LONG> tiled(length);
    for (size_t i = 0; i < length; ++i) tiled[i] = pattern[i % pattern.size()];
    return tiled;
}

// A buffer holding one channel at a stride, every other slot the sentinel,
// with one sentinel slot past the last sample to catch an overrun.
class StridedBuffer {
public:
    // Three samples at stride 2 make 3 * 2 + 1 = 7 slots: samples at 0, 2 and 4, sentinels at 1,
    // 3, 5 and 6. Slot 6 is where a fourth sample would land, so a loop that runs one step too far
    // overwrites it.
    StridedBuffer(const std::vector<LONG>& samples, ULONG stride)
        : stride_(stride), slots_(samples.size() * stride + 1, kSentinel) {
        for (size_t i = 0; i < samples.size(); ++i) slots_[i * stride] = samples[i];
    }
    // The view points into slots_, so it must not outlive this buffer. Writes made through it are
    // what samples() and others() read back.
    Channel view() { return {slots_.data(), stride_}; }
    std::vector<LONG> samples() const {
        std::vector<LONG> result;
        // The last slot also lies on a multiple of the stride, so the bound i + 1 < size is what
        // keeps it from being taken for a sample.
        for (size_t i = 0; i + 1 < slots_.size(); i += stride_) result.push_back(slots_[i]);
        return result;
    }
    // Every slot that is not one of the channel's samples.
    std::vector<LONG> others() const {
        std::vector<LONG> result;
        // The last slot needs its own test, because its index divides evenly by the stride. At
        // stride 1 it is the only slot returned.
        for (size_t i = 0; i < slots_.size(); ++i)
            if (i % stride_ != 0 || i + 1 == slots_.size()) result.push_back(slots_[i]);
        return result;
    }
    std::vector<LONG> sentinels() const { return std::vector<LONG>(others().size(), kSentinel); }

private:
    ULONG stride_;
    std::vector<LONG> slots_;
};

// One operation case: destination before, source, gain; destination after
// and the peak reported.
struct Case {
    const char* name;
    // In millionths: 500000 halves a sample, 2000000 doubles it and a negative value also flips
    // its sign.
    LONG gain;
    std::vector<LONG> destination;
    std::vector<LONG> source;
    std::vector<LONG> expected;
    // One value serves the plain and the tiled run, since tiling repeats the samples without
    // adding a larger one.
    ULONG peak;
};

// GoogleTest needs names that are unique within a suite and made of letters, digits and
// underscores. UnityAdds at strides 3 and 5, tiled, becomes UnityAdds_Dst3Src5_Tiled.
std::string CaseName(const Case& c, Layout layout, bool tiled) {
    return std::string(c.name) + "_Dst" + std::to_string(layout.destinationStride) + "Src" +
           std::to_string(layout.sourceStride) + (tiled ? "_Tiled" : "");
}

using Operation = ULONG (*)(Channel, Channel, ULONG, LONG);

class ChannelOperation : public ::testing::TestWithParam<std::tuple<Case, Layout, bool>> {
protected:
    // Builds both buffers from one case, runs the operation through their views, then checks four
    // things: the samples written, the peak, the slots between and behind the destination's
    // samples, and the source. These are EXPECT checks, so one run reports every mismatch.
    void Check(Operation operation) {
        const auto& [c, layout, tiled] = GetParam();
        const size_t length = tiled ? kTiledLength : c.source.size();
        StridedBuffer destination(Tile(c.destination, length), layout.destinationStride);
        StridedBuffer source(Tile(c.source, length), layout.sourceStride);

        const ULONG peak = operation(destination.view(), source.view(), ULONG(length), c.gain);

        EXPECT_EQ(hexSamples(destination.samples()), hexSamples(Tile(c.expected, length)));
        EXPECT_EQ(peak, c.peak);
        EXPECT_EQ(hexSamples(destination.others()), hexSamples(destination.sentinels()))
            << "slots outside the channel changed";
        EXPECT_EQ(hexSamples(source.samples()), hexSamples(Tile(c.source, length))) << "the source changed";
    }
};

// Copies ------------------------------------------------------------------------

class Copy : public ChannelOperation {};

TEST_P(Copy, WritesTheScaledSourceAndReportsItsPeak) { Check(CopyChannel); }

// Half gain turns 3 into 1.5 and stores 1, and turns -3 into -1. In the overflow case 2000000000
// doubled is 4000000000, whose low 32 bits read as -294967296; the peak follows that stored value
// and not the product. Inverting kMin gives 2147483648, which wraps back to kMin and adds nothing
// to the peak, leaving the 3 beside it.
const Case kCopyCases[] = {
    {"UnityCopiesUnchanged", kUnityGain, {9, 9, 9}, {5, -7, 2}, {5, -7, 2}, 7},
    {"UnityKeepsTheExtremes", kUnityGain, {0, 0}, {kMax, kMin}, {kMax, kMin}, ULONG(kMax)},
    {"HalfTruncatesTowardZero", 500000, {9, 9, 9, 9, 9}, {3, -3, 1, -1, 1000001}, {1, -1, 0, 0, 500000}, 500000},
    {"ZeroGainSilences", 0, {9, 9}, {123, -456}, {0, 0}, 0},
    {"AboveUnityTruncatesTowardZero", 2500000, {0, 0}, {2, -3}, {5, -7}, 7},
    {"NegativeGainInverts", -1000000, {0, 0, 0}, {5, -7, 0}, {-5, 7, 0}, 7},
    {"NegativeHalfTruncatesTowardZero", -500000, {0, 0}, {3, -3}, {-1, 1}, 1},
    // The quotient is stored as its low 32 bits: a copy does not saturate.
    {"OverflowKeepsTheLow32Bits", 2000000, {0}, {2000000000}, {-294967296}, 294967296},
    {"InvertedMinimumWrapsToItself", -1000000, {0, 0}, {kMin, 3}, {kMin, -3}, 3},
};

// Peaks --------------------------------------------------------------------------

class Peak : public ChannelOperation {};

TEST_P(Peak, IsTheLargestMagnitudeWrittenButNeverTheMinimum) { Check(CopyChannel); }

// Unity gain is used throughout, so the values written equal the source and only the peak rule is
// in question. kMin + 1 is the most negative value that counts, with magnitude kMax.
const Case kPeakCases[] = {
    {"MinimumAloneRaisesNothing", kUnityGain, {0}, {kMin}, {kMin}, 0},
    {"MinimumBesideOne", kUnityGain, {0, 0}, {kMin, 1}, {kMin, 1}, 1},
    {"MinimumBesideMinusOne", kUnityGain, {0, 0}, {-1, kMin}, {-1, kMin}, 1},
    {"OneAboveTheMinimum", kUnityGain, {0}, {kMin + 1}, {kMin + 1}, ULONG(kMax)},
    {"Maximum", kUnityGain, {0, 0}, {kMin, kMax}, {kMin, kMax}, ULONG(kMax)},
    {"NegativeLargerThanPositive", kUnityGain, {0, 0, 0}, {100, -101, 99}, {100, -101, 99}, 101},
    {"Silence", kUnityGain, {1, 1}, {0, 0}, {0, 0}, 0},
};

// Mixes --------------------------------------------------------------------------

class Mix : public ChannelOperation {};

TEST_P(Mix, AddsTheScaledSourceSaturatingAndReportsTheSourcePeak) { Check(MixChannel); }

// The peak is taken from the scaled source before it is added. With half gain the sources 4, 3 and
// -3 become 2, 1 and -1: kMax + 2 saturates, 10 becomes 11 and 9, and the peak is 2. A source of
// kMin is still added in full although it raises no peak.
const Case kMixCases[] = {
    {"UnityAdds", kUnityGain, {1, -1, 100}, {2, -2, -300}, {3, -3, -200}, 300},
    {"PositiveOverflowSaturates", kUnityGain, {2000000000}, {2000000000}, {kMax}, 2000000000},
    {"NegativeOverflowSaturates", kUnityGain, {-2000000000}, {-2000000000}, {kMin}, 2000000000},
    {"OneStepPastEachLimit",
     kUnityGain,
     {kMax, kMin, kMax, kMin},
     {1, -1, kMax, kMin},
     {kMax, kMin, kMax, kMin},
     ULONG(kMax)},
    {"ExactlyReachingEachLimit", kUnityGain, {kMax - 1, kMin + 1}, {1, -1}, {kMax, kMin}, 1},
    {"OppositeSignsNeverSaturate", kUnityGain, {kMin, kMax, kMax}, {kMax, kMin, -1}, {-1, -1, kMax - 1}, ULONG(kMax)},
    {"PeakIsOfTheSourceNotTheSum", kUnityGain, {1000, -50}, {-5, 4}, {995, -46}, 5},
    {"MinimumSourceRaisesNoPeak", kUnityGain, {0, 5}, {kMin, 0}, {kMin, 5}, 0},
    {"HalfGainTruncatesThenSaturates", 500000, {kMax, 10, 10}, {4, 3, -3}, {kMax, 11, 9}, 2},
    {"ZeroGainLeavesTheDestination", 0, {7, -7}, {kMax, kMin}, {7, -7}, 0},
    {"NegativeGainSubtracts", -1000000, {10, kMin}, {4, 1}, {6, kMin}, 4},
};

// Printable test names for the three suites.
std::string ParamName(const ::testing::TestParamInfo<std::tuple<Case, Layout, bool>>& p) {
    const auto& [c, layout, tiled] = p.param;
    return CaseName(c, layout, tiled);
}

// Every case meets every layout, plain and tiled, so the nine copy cases make 9 * 5 * 2 = 90
// tests, and a new case adds ten.
INSTANTIATE_TEST_SUITE_P(Cases, Copy,
                         ::testing::Combine(::testing::ValuesIn(kCopyCases), ::testing::ValuesIn(kLayouts),
                                            ::testing::Bool()),
                         ParamName);
INSTANTIATE_TEST_SUITE_P(Cases, Peak,
                         ::testing::Combine(::testing::ValuesIn(kPeakCases), ::testing::ValuesIn(kLayouts),
                                            ::testing::Bool()),
                         ParamName);
INSTANTIATE_TEST_SUITE_P(Cases, Mix,
                         ::testing::Combine(::testing::ValuesIn(kMixCases), ::testing::ValuesIn(kLayouts),
                                            ::testing::Bool()),
                         ParamName);

// Absent views and empty counts ------------------------------------------------------

struct NullCase {
    const char* name;
    Operation operation;
};

class AbsentChannel : public ::testing::TestWithParam<NullCase> {};

TEST_P(AbsentChannel, DoesNothingAndReportsNoPeak) {
    std::vector<LONG> present = {7, -9, 11};
    const std::vector<LONG> before = present;
    const Channel view{present.data(), 1};
    const Channel absent{nullptr, 1};

    // The source that is present holds 11, so a peak scan that ran despite the missing destination
    // would return something other than 0.
    EXPECT_EQ(GetParam().operation(absent, view, 3, kUnityGain), 0u);
    EXPECT_EQ(GetParam().operation(view, absent, 3, kUnityGain), 0u);
    // Repeated away from unity gain, so that a null check covering only the unity path would be
    // noticed.
    EXPECT_EQ(GetParam().operation(view, absent, 3, 500000), 0u);
    EXPECT_EQ(GetParam().operation(absent, absent, 3, kUnityGain), 0u);
    // ClearChannel returns nothing to compare, so here the check is that the calls come back at
    // all.
    ClearChannel(absent, 3);
    ClearChannel({nullptr, 2}, 3);
    EXPECT_EQ(hexSamples(present), hexSamples(before));
}

TEST_P(AbsentChannel, CountZeroTouchesNothing) {
    std::vector<LONG> destination = {7, -9};
    const std::vector<LONG> before = destination;
    // Large values make a single processed sample visible: a copy would store kMax, a mix would
    // saturate 7 to kMax, and either would report a peak.
    std::vector<LONG> source = {kMax, kMax};
    EXPECT_EQ(GetParam().operation({destination.data(), 1}, {source.data(), 1}, 0, kUnityGain), 0u);
    EXPECT_EQ(hexSamples(destination), hexSamples(before));
}

INSTANTIATE_TEST_SUITE_P(Operations, AbsentChannel,
                         ::testing::Values(NullCase{"Copy", CopyChannel}, NullCase{"Mix", MixChannel}),
                         velmo::testing::CaseName());

// Clearing -----------------------------------------------------------------------

class Clear : public ::testing::TestWithParam<std::tuple<ULONG, size_t>> {};

TEST_P(Clear, ZeroesOnlyTheViewsSamples) {
    const auto [stride, length] = GetParam();
    // The pattern contains no zero, so a sample that was skipped cannot look cleared.
    StridedBuffer buffer(Tile({kMax, kMin, -1}, length), stride);

    ClearChannel(buffer.view(), ULONG(length));

    EXPECT_EQ(hexSamples(buffer.samples()), hexSamples(std::vector<LONG>(length, 0)));
    EXPECT_EQ(hexSamples(buffer.others()), hexSamples(buffer.sentinels())) << "slots outside the channel changed";
}

INSTANTIATE_TEST_SUITE_P(StridesAndLengths, Clear,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u), ::testing::Values(1u, 3u, kTiledLength)),
                         [](const auto& p) {
                             return "Stride" + std::to_string(std::get<0>(p.param)) + "_Length" +
                                    std::to_string(std::get<1>(p.param));
                         });

TEST(ClearChannelOfInterleavedStereo, LeavesTheOtherChannel) {
    LONG frames[] = {1, -1, 2, -2, 3, -3};
    ClearChannel({frames, 2}, 3);
    EXPECT_EQ(hexSamples({frames, frames + 6}), hexSamples({0, -1, 0, -2, 0, -3}));
    // The second view starts one slot in and covers two of the three frames. The -3 that survives
    // shows that the count is in samples of the channel, not in slots of the array.
    ClearChannel({frames + 1, 2}, 2);
    EXPECT_EQ(hexSamples({frames, frames + 6}), hexSamples({0, 0, 0, 0, 0, -3}));
}

}  // namespace
