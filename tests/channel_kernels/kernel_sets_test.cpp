// Every vector set of channel loops this processor can run, held against the
// plain loops: random samples weighted towards the extremes (-2^31 among
// them), every length up to a few vectors plus some longer ones, and every
// start alignment within a vector. Results must match bit for bit, peaks
// included, and nothing outside the views may change. Each buffer ends right
// at its view's last sample in half of the cases, so that in the
// AddressSanitizer build a read past the view is caught too.
//
// The seed is fixed; a failure prints the set, loop, layout, length, offset
// and case number, which is all it takes to replay it.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "driver/common/channel.h"
#include "driver/common/channel_kernels.h"
#include "tests/support/case_name.h"

namespace {

using velmo::Channel;
using velmo::StereoPeak;
using velmo::StereoView;
using velmo::kernels::ChannelLayout;
using velmo::kernels::FrameLayout;
using velmo::kernels::KernelSet;

constexpr LONG kMin = INT32_MIN;
constexpr LONG kMax = INT32_MAX;
constexpr LONG kGuard = 0x3C3C3C3C;

// Lengths: every one up to past two AVX2 steps of two vectors, then a few
// long ones (not multiples of a vector) and the largest half-buffer.
std::vector<size_t> Lengths() {
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
    for (size_t n : {63u, 64u, 65u, 127u, 1000u, 8192u}) lengths.push_back(n);
    return lengths;
}
constexpr size_t kOffsets = 8;  // start alignments, in samples: all of a 32-byte vector

std::vector<const KernelSet*> VectorSets() {
    std::vector<const KernelSet*> sets = {&velmo::kernels::Sse2Kernels()};
    if (velmo::kernels::Avx2Supported()) sets.push_back(&velmo::kernels::Avx2Kernels());
    return sets;
}

// Samples that find the edges of magnitude and saturation: the limits, their
// neighbours, small values and anything at all.
class Samples {
public:
    explicit Samples(uint32_t seed) : random_(seed) {}
    LONG Next() {
        static constexpr LONG kEdges[] = {kMin, kMin + 1, kMax, kMax - 1, -1, 0, 1, kMin / 2, kMax / 2 + 1};
        const uint32_t pick = random_() % 8;
        if (pick < 3) return kEdges[random_() % (sizeof kEdges / sizeof kEdges[0])];
        if (pick < 4) return LONG(random_() % 64) - 32;
        return LONG(random_());
    }
    void Fill(std::vector<LONG>& slots) {
        for (LONG& slot : slots) slot = Next();
    }
    uint32_t Bit() { return random_() & 1; }

private:
    std::mt19937 random_;
};

// One buffer: `offset` guard slots, the extent of `count` samples at
// `stride` (plus the interleaved partner when asked), then `tail` guard slots.
// A view's extent runs from its first sample to its last.
struct Region {
    size_t offset;
    size_t slots;  // the samples' extent
    size_t tail;
    size_t Size() const { return offset + slots + tail; }
};

size_t Extent(size_t count, size_t stride) { return count == 0 ? 0 : (count - 1) * stride + 1; }

std::string Describe(const KernelSet& set, const char* loop, int layout, size_t count, size_t offset, int round) {
    return std::string(set.name) + " " + loop + " layout " + std::to_string(layout) + " count " +
           std::to_string(count) + " offset " + std::to_string(offset) + " round " + std::to_string(round);
}

// Buffers filled with random samples inside the extent and guards outside,
// in two identical copies: one for the vector loop, one for the plain loop.
struct Twin {
    // At least one slot, so that even an empty view points into a buffer.
    Twin(Samples& samples, Region region) : mine(region.Size() ? region.Size() : 1, kGuard) {
        for (size_t i = 0; i < region.slots; ++i) mine[region.offset + i] = samples.Next();
        plain = mine;
    }
    std::vector<LONG> mine;
    std::vector<LONG> plain;
};

constexpr size_t StrideOfDestination(ChannelLayout layout) {
    return layout == ChannelLayout::Stride2From2 || layout == ChannelLayout::Stride2From1 ? 2 : 1;
}
constexpr size_t StrideOfSource(ChannelLayout layout) {
    return layout == ChannelLayout::Stride2From2 || layout == ChannelLayout::Stride1From2 ? 2 : 1;
}

constexpr ChannelLayout kChannelLayouts[] = {ChannelLayout::Stride1From1, ChannelLayout::Stride2From2,
                                             ChannelLayout::Stride2From1, ChannelLayout::Stride1From2};

// One channel loop at one layout, length and offset: the view is the left or
// the right channel when strided (chosen at random), and the buffer ends at
// the view's last sample or a few guards later.
void CheckChannelLoop(const KernelSet& set, bool mix, ChannelLayout layout, size_t count, size_t offset,
                      Samples& samples, int round) {
    const KernelSet& plain = velmo::kernels::PlainKernels();
    const size_t ds = StrideOfDestination(layout), ss = StrideOfSource(layout);
    const size_t dChannel = ds == 2 ? samples.Bit() : 0, sChannel = ss == 2 ? samples.Bit() : 0;
    // A strided view's buffer holds both channels' frames, right to its last sample.
    const Region dRegion{offset, dChannel + Extent(count, ds) + (ds == 2 && dChannel == 0 && count ? 1 : 0),
                         samples.Bit() ? 0u : 3u};
    const Region sRegion{(offset * 3) % kOffsets, sChannel + Extent(count, ss), samples.Bit() ? 0u : 3u};
    Twin destination(samples, dRegion), source(samples, sRegion);

    const auto& mine = mix ? set.mix : set.copy;
    const auto& reference = mix ? plain.mix : plain.copy;
    const ULONG peak = mine[layout](destination.mine.data() + dRegion.offset + dChannel,
                                    source.mine.data() + sRegion.offset + sChannel, count);
    const ULONG expected = reference[layout](destination.plain.data() + dRegion.offset + dChannel,
                                             source.plain.data() + sRegion.offset + sChannel, count);

    const std::string what = Describe(set, mix ? "mix" : "copy", int(layout), count, offset, round);
    ASSERT_EQ(peak, expected) << what;
    ASSERT_EQ(destination.mine, destination.plain) << what;
    ASSERT_EQ(source.mine, source.plain) << what << ": the source changed";
}

TEST(VectorChannelLoops, MatchThePlainLoopsBitForBit) {
    Samples samples(20261219);
    for (const KernelSet* set : VectorSets())
        for (bool mix : {false, true})
            for (ChannelLayout layout : kChannelLayouts)
                for (size_t count : Lengths())
                    for (size_t offset = 0; offset < kOffsets; ++offset)
                        for (int round = 0; round < 2; ++round)
                            CheckChannelLoop(*set, mix, layout, count, offset, samples, round);
}

TEST(VectorChannelLoops, ClearOneChannelOfInterleavedFramesAsThePlainLoop) {
    Samples samples(7);
    const KernelSet& plain = velmo::kernels::PlainKernels();
    for (const KernelSet* set : VectorSets())
        for (size_t count : Lengths())
            for (size_t offset = 0; offset < kOffsets; ++offset)
                for (size_t channel : {0u, 1u}) {
                    const Region region{offset, channel + Extent(count, 2) + (channel == 0 && count ? 1 : 0),
                                        samples.Bit() ? 0u : 3u};
                    Twin frames(samples, region);
                    set->clearStride2(frames.mine.data() + offset + channel, count);
                    plain.clearStride2(frames.plain.data() + offset + channel, count);
                    ASSERT_EQ(frames.mine, frames.plain) << Describe(*set, "clear", int(channel), count, offset, 0);
                }
}

// Pairs ---------------------------------------------------------------------------------------

constexpr FrameLayout kFrameLayouts[] = {FrameLayout::IFromI, FrameLayout::IFromP, FrameLayout::PFromI};

// A pair's buffers: one interleaved buffer, or two of their own.
struct Pair {
    Pair(Samples& samples, bool interleaved, size_t count, size_t offset) : interleaved_(interleaved), offset_(offset) {
        const size_t tail = samples.Bit() ? 0 : 3;
        if (interleaved) {
            buffers_.emplace_back(samples, Region{offset, 2 * count, tail});
        } else {
            buffers_.emplace_back(samples, Region{offset, count, tail});
            buffers_.emplace_back(samples, Region{(offset + 5) % kOffsets, count, tail});
        }
    }
    StereoView View(bool plain) {
        auto at = [&](size_t buffer) {
            std::vector<LONG>& slots = plain ? buffers_[buffer].plain : buffers_[buffer].mine;
            return slots.data() + (buffer == 0 ? offset_ : (offset_ + 5) % kOffsets);
        };
        if (interleaved_) return {{{at(0), 2}, {at(0) + 1, 2}}};
        return {{{at(0), 1}, {at(1), 1}}};
    }
    bool Same() const {
        for (const Twin& buffer : buffers_)
            if (buffer.mine != buffer.plain) return false;
        return true;
    }

private:
    bool interleaved_;
    size_t offset_;
    std::vector<Twin> buffers_;
};

TEST(VectorFrameLoops, MatchThePlainLoopsBitForBit) {
    Samples samples(1913);
    const KernelSet& plain = velmo::kernels::PlainKernels();
    for (const KernelSet* set : VectorSets())
        for (bool mix : {false, true})
            for (FrameLayout layout : kFrameLayouts)
                for (size_t count : Lengths())
                    for (size_t offset = 0; offset < kOffsets; ++offset) {
                        Pair destination(samples, layout != FrameLayout::PFromI, count, offset);
                        Pair source(samples, layout != FrameLayout::IFromP, count, (offset * 3) % kOffsets);
                        const auto& mine = mix ? set->mixFrames : set->copyFrames;
                        const auto& reference = mix ? plain.mixFrames : plain.copyFrames;
                        const StereoPeak peak = mine[layout](destination.View(false), source.View(false), count);
                        const StereoPeak expected = reference[layout](destination.View(true), source.View(true), count);
                        const std::string what =
                            Describe(*set, mix ? "mix frames" : "copy frames", int(layout), count, offset, 0);
                        ASSERT_EQ(peak.channel[0], expected.channel[0]) << what;
                        ASSERT_EQ(peak.channel[1], expected.channel[1]) << what;
                        ASSERT_TRUE(destination.Same()) << what;
                        ASSERT_TRUE(source.Same()) << what << ": the source changed";
                    }
}

// The pair operations are the channel operations left then right, whatever
// the layout: the vector pair loops where they apply, channel by channel
// where not (absent channels, other strides, mixed layouts).
struct PairCase {
    const char* name;
    // Where each channel lies in a 64-slot buffer: first slot and stride;
    // a negative first slot is an absent channel.
    int destination[2][2];
    int source[2][2];
};

const PairCase kPairCases[] = {
    {"InterleavedFromInterleaved", {{0, 2}, {1, 2}}, {{0, 2}, {1, 2}}},
    {"InterleavedFromPlanar", {{0, 2}, {1, 2}}, {{0, 1}, {32, 1}}},
    {"PlanarFromInterleaved", {{0, 1}, {32, 1}}, {{0, 2}, {1, 2}}},
    {"PlanarFromPlanar", {{0, 1}, {32, 1}}, {{32, 1}, {0, 1}}},
    {"RightAbsent", {{0, 2}, {-1, 2}}, {{0, 2}, {1, 2}}},
    {"LeftSourceAbsent", {{0, 2}, {1, 2}}, {{-1, 2}, {1, 2}}},
    {"ChannelsSwapped", {{1, 2}, {0, 2}}, {{0, 2}, {1, 2}}},
    {"StrideThree", {{0, 3}, {1, 3}}, {{0, 2}, {1, 2}}},
    {"MixedStrides", {{0, 2}, {1, 2}}, {{0, 1}, {22, 2}}},
};

class PairOperation : public ::testing::TestWithParam<PairCase> {};

TEST_P(PairOperation, EqualsLeftThenRightChannelOperations) {
    const PairCase& c = GetParam();
    constexpr ULONG kCount = 21;  // whole vectors and a remainder, inside 64 slots at stride 3
    Samples samples(99);
    std::vector<LONG> destination(64), source(64);
    samples.Fill(destination);
    samples.Fill(source);
    auto view = [](std::vector<LONG>& buffer, const int(&place)[2][2]) {
        StereoView v;
        for (int ch = 0; ch < 2; ++ch)
            v.channel[ch] = {place[ch][0] < 0 ? nullptr : buffer.data() + place[ch][0], ULONG(place[ch][1])};
        return v;
    };
    for (bool mix : {false, true}) {
        std::vector<LONG> pairDestination = destination, channelDestination = destination;
        std::vector<LONG> pairSource = source, channelSource = source;
        const StereoView pd = view(pairDestination, c.destination), ps = view(pairSource, c.source);
        const StereoView cd = view(channelDestination, c.destination), cs = view(channelSource, c.source);

        const StereoPeak peak = mix ? velmo::MixFrames(pd, ps, kCount) : velmo::CopyFrames(pd, ps, kCount);
        ULONG expected[2];
        for (int ch = 0; ch < 2; ++ch)
            expected[ch] = mix ? velmo::MixChannel(cd.channel[ch], cs.channel[ch], kCount)
                               : velmo::CopyChannel(cd.channel[ch], cs.channel[ch], kCount);

        EXPECT_EQ(peak.channel[0], expected[0]) << (mix ? "mix" : "copy");
        EXPECT_EQ(peak.channel[1], expected[1]) << (mix ? "mix" : "copy");
        EXPECT_EQ(pairDestination, channelDestination) << (mix ? "mix" : "copy");
        EXPECT_EQ(pairSource, channelSource) << (mix ? "mix" : "copy");
    }

    std::vector<LONG> pairFrames = destination, channelFrames = destination;
    const StereoView pd = view(pairFrames, c.destination), cd = view(channelFrames, c.destination);
    velmo::ClearFrames(pd, kCount);
    velmo::ClearChannel(cd.channel[0], kCount);
    velmo::ClearChannel(cd.channel[1], kCount);
    EXPECT_EQ(pairFrames, channelFrames) << "clear";
}

INSTANTIATE_TEST_SUITE_P(Layouts, PairOperation, ::testing::ValuesIn(kPairCases), velmo::testing::CaseName());

TEST(ChosenKernels, AreTheWidestThisProcessorRuns) {
    const KernelSet& chosen = velmo::kernels::ChosenKernels();
    EXPECT_EQ(&chosen,
              velmo::kernels::Avx2Supported() ? &velmo::kernels::Avx2Kernels() : &velmo::kernels::Sse2Kernels())
        << chosen.name;
    EXPECT_EQ(&velmo::kernels::ChosenKernels(), &chosen) << "the choice changed";
}

}  // namespace
