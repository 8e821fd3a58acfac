// The sample clock: frames per microframe at each rate, exact over a second,
// with and without drift, and how a rate change restarts it.
#include <gtest/gtest.h>

#include <map>

#include "device/sample_clock.h"

namespace device {
namespace {

constexpr uint32_t kMicroframesPerSecond = 8000;

struct RateCase {
    uint32_t rate;
    uint32_t fewer;      // the smaller per-microframe count
    uint32_t moreCount;  // microframes per second with one frame more (0: every one is `fewer`)
};

class SampleClockRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(SampleClockRates, EverySecondHoldsExactlyTheRateInTwoNeighbouringCounts) {
    const RateCase c = GetParam();
    SampleClock clock;
    for (int second = 0; second < 3; ++second) {
        std::map<uint32_t, uint32_t> counts;
        uint64_t frames = 0;
        for (uint32_t m = 0; m < kMicroframesPerSecond; ++m) {
            const uint32_t n = clock.next(c.rate);
            ++counts[n];
            frames += n;
        }
        EXPECT_EQ(frames, c.rate) << "second " << second;
        std::map<uint32_t, uint32_t> expected = {{c.fewer, kMicroframesPerSecond - c.moreCount}};
        if (c.moreCount != 0) expected[c.fewer + 1] = c.moreCount;
        EXPECT_EQ(counts, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(AtEachRate, SampleClockRates,
                         ::testing::Values(RateCase{44100, 5, 4100}, RateCase{48000, 6, 0}, RateCase{88200, 11, 200},
                                           RateCase{96000, 12, 0}, RateCase{176400, 22, 400}, RateCase{192000, 24, 0}),
                         [](const auto& row) { return std::to_string(row.param.rate); });

TEST(SampleClock, At44100TheFivesAndSixesAreSpreadNotBunched) {
    // 5.5125 frames per microframe: a five is always followed by a six.
    SampleClock clock;
    uint32_t previous = clock.next(44100);
    for (int m = 1; m < 8000; ++m) {
        const uint32_t n = clock.next(44100);
        ASSERT_FALSE(n == 5 && previous == 5) << "two fives at microframe " << m;
        previous = n;
    }
    // The first microframes, as the accumulator runs them.
    SampleClock fresh;
    std::vector<uint32_t> start;
    for (int m = 0; m < 8; ++m) start.push_back(fresh.next(44100));
    EXPECT_EQ(start, (std::vector<uint32_t>{5, 6, 5, 6, 5, 6, 5, 6}));
}

TEST(SampleClock, DriftAddsItsPartsPerMillionExactly) {
    const struct {
        uint32_t rate;
        int32_t ppm;
        uint32_t seconds;
        uint64_t frames;
    } cases[] = {
        {48000, 150, 100, 4'800'720},                                   // 48000 * 100 * 1.000150
        {48000, -150, 100, 4'799'280},  {44100, 20, 50, 2'205'044},     // 2205000 * 1.00002 = 2205044.1
        {192000, -1000, 10, 1'918'080}, {48000, 1'000'000, 1, 52'800},  // held at 10 %
    };
    for (const auto& c : cases) {
        SampleClock clock(c.ppm);
        uint64_t frames = 0;
        for (uint64_t m = 0; m < uint64_t(c.seconds) * kMicroframesPerSecond; ++m) frames += clock.next(c.rate);
        EXPECT_EQ(frames, c.frames) << c.rate << " Hz at " << c.ppm << " ppm";
    }
}

TEST(SampleClock, ANewRateStartsAfreshAndResetForgetsTheFraction) {
    SampleClock clock;
    clock.next(44100);                 // 5, 0.5125 carried
    EXPECT_EQ(clock.next(48000), 6u);  // relocked: no fraction from 44.1 kHz
    EXPECT_EQ(clock.next(44100), 5u);
    EXPECT_EQ(clock.next(44100), 6u);  // 1.025 carried over two microframes
    clock.reset();
    EXPECT_EQ(clock.next(44100), 5u);
}

}  // namespace
}  // namespace device
