// The loop-back measurement's pieces on their own: the burst and its search,
// the switch statistics (against the nominal period and against the
// engine's transfers), and the frame queue between the host's thread and
// the switch.
#include <gtest/gtest.h>

#include <numeric>

#include "tests/support/case_name.h"
#include "tools/velmo-asio/frame_queue.h"
#include "tools/velmo-asio/signal_finder.h"
#include "tools/velmo-asio/switch_timing.h"
#include "tools/velmo-asio/transfer_timing.h"

namespace velmo::asiohost {
namespace {

namespace testing = velmo::testing;

TEST(KnownSignal, IsNeverSilentKeepsTheLowByteClearAndDiffersBySeed) {
    const std::vector<int32_t> a = knownSignal(4096, 1);
    const std::vector<int32_t> b = knownSignal(4096, 2);
    for (int32_t sample : a) {
        ASSERT_NE(sample, 0);
        ASSERT_EQ(sample & 0xff, 0) << "a 24-bit path must bring it back unchanged";
    }
    EXPECT_NE(a, b);
    EXPECT_EQ(a, knownSignal(4096, 1)) << "the search needs the same burst again";
}

struct FindCase {
    const char* name;
    size_t silenceBefore;
    size_t keep;  // how much of the burst the recording holds
    int32_t noise;
    int32_t tolerance;
    std::optional<size_t> expected;
};

class FindSignalCases : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindSignalCases, FindsTheBurstOnlyWhereItIsWhole) {
    const FindCase& c = GetParam();
    const std::vector<int32_t> burst = knownSignal(256, 7);
    std::vector<int32_t> recorded(c.silenceBefore, 0);
    for (size_t i = 0; i < c.keep; ++i) recorded.push_back(burst[i] + ((i % 2) ? c.noise : -c.noise));
    recorded.resize(recorded.size() + 100, 0);
    EXPECT_EQ(findSignal(recorded, burst, c.tolerance), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Recordings, FindSignalCases,
                         ::testing::Values(FindCase{"AtTheStart", 0, 256, 0, 0, 0},
                                           FindCase{"AfterSilence", 1789, 256, 0, 0, 1789},
                                           FindCase{"CutShort", 40, 255, 0, 0, std::nullopt},
                                           FindCase{"NoisyWithinTolerance", 12, 256, 255, 255, 12},
                                           FindCase{"NoisyBeyondTolerance", 12, 256, 256, 255, std::nullopt},
                                           FindCase{"Absent", 300, 0, 0, 0, std::nullopt}),
                         testing::CaseName());

TEST(FindSignal, ASecondBurstIsNotTakenForTheFirst) {
    const std::vector<int32_t> first = knownSignal(128, 1);
    const std::vector<int32_t> second = knownSignal(128, 2);
    std::vector<int32_t> recorded(50, 0);
    recorded.insert(recorded.end(), second.begin(), second.end());
    recorded.insert(recorded.end(), 30, 0);
    recorded.insert(recorded.end(), first.begin(), first.end());
    EXPECT_EQ(findSignal(recorded, first), 50u + 128u + 30u);
    EXPECT_EQ(findSignal(recorded, second), 50u);
    EXPECT_EQ(findSignal({}, first), std::nullopt);
    EXPECT_EQ(findSignal(recorded, {}), std::nullopt);
}

std::vector<int64_t> timesFrom(const std::vector<int64_t>& periods) {
    std::vector<int64_t> times{1000};
    for (int64_t period : periods) times.push_back(times.back() + period);
    return times;
}

TEST(SwitchTiming, RegularSwitchesHaveNoErrorAndMissNothing) {
    const SwitchTiming timing = summarizeSwitches(timesFrom(std::vector<int64_t>(500, 1333333)), 1333333.0);
    EXPECT_EQ(timing.periods, 500u);
    EXPECT_DOUBLE_EQ(timing.maxErrorNs, 0.0);
    EXPECT_EQ(timing.missed, 0u);
    EXPECT_NE(describe(timing).find("no missed switch"), std::string::npos) << describe(timing);
}

TEST(SwitchTiming, MedianPercentileAndMaximumAreThoseOfThePeriodErrors) {
    // 100 periods: errors 1 .. 100 us, alternately early and late.
    std::vector<int64_t> periods;
    for (int64_t e = 1; e <= 100; ++e) periods.push_back(1000000 + ((e % 2) ? -e : e) * 1000);
    std::swap(periods[3], periods[77]);  // order does not matter
    const SwitchTiming timing = summarizeSwitches(timesFrom(periods), 1000000.0);
    EXPECT_DOUBLE_EQ(timing.medianErrorNs, 50000.0);
    EXPECT_DOUBLE_EQ(timing.p99ErrorNs, 99000.0);
    EXPECT_DOUBLE_EQ(timing.maxErrorNs, 100000.0);
    EXPECT_EQ(timing.missed, 0u);
}

// The gaps of a device whose transfers are shorter than its halves, `cycles`
// times over: at 48 kHz code 6, 5 ms transfers and 5.33 ms halves give
// fourteen 5 ms gaps, then one of 10 ms; at code 2, 1 ms and 1.33 ms give 1, 1, 2.
std::vector<int64_t> transferPattern(const std::vector<int64_t>& cycle, int cycles) {
    std::vector<int64_t> periods;
    for (int i = 0; i < cycles; ++i) periods.insert(periods.end(), cycle.begin(), cycle.end());
    return periods;
}

TEST(SwitchTiming, ASwitchIsMissedOnlyWhenAHalfWentByWithoutOne) {
    std::vector<int64_t> code6(14, 5000);
    code6.push_back(10000);
    const std::vector<int64_t> code2 = {1000, 1000, 2000};
    struct Case {
        const char* what;
        std::vector<int64_t> periods;
        double nominal;
        uint64_t missed;
    };
    // Gap `at` made `longer`, and the gaps after it, if any, put in.
    auto with = [](std::vector<int64_t> periods, size_t at, int64_t longer, std::vector<int64_t> after = {}) {
        periods[at] += longer;
        periods.insert(periods.begin() + ptrdiff_t(at) + 1, after.begin(), after.end());
        return periods;
    };
    const double half6 = 16000.0 * 5 / 15;  // 5333.3
    const Case cases[] = {
        {"code 6 transfers", transferPattern(code6, 6), half6, 0},
        {"code 2 transfers", transferPattern(code2, 20), 4000.0 / 3, 0},
        {"a half folded into the next", with(transferPattern(code6, 6), 40, 5333), half6, 1},
        {"two halves folded", with(transferPattern(code6, 6), 40, 2 * 5333), half6, 2},
        {"two misses apart", with(with(transferPattern(code2, 20), 30, 1333), 10, 1333), 4000.0 / 3, 2},
        {"a late wake made up by quick ones", with(transferPattern(code6, 6), 40, 10000, {100, 100}), half6, 0},
        {"late to the end", with(std::vector<int64_t>(40, 100), 39, 50), 100, 0},
        {"one period", {100}, 100, 0},
        {"no period", {}, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(summarizeSwitches(timesFrom(c.periods), c.nominal).missed, c.missed);
        EXPECT_EQ(missedSwitches(timesFrom(c.periods), c.nominal), c.missed);
    }
    const std::vector<int64_t> twice = with(std::vector<int64_t>(40, 100), 5, 200);
    EXPECT_NE(describe(summarizeSwitches(timesFrom(twice), 100.0)).find("2 missed switches"), std::string::npos);
}

// The driver takes a half back two periods after handing it over: a host
// done with a switch more than one and a half periods after its place in the
// schedule is late, whether the switch came late or the host was slow in it;
// one held up and caught up on is no missed switch.
TEST(SwitchTiming, ASwitchIsLateWhenTheHostWasDoneWithItTooLongAfterItsPlace) {
    struct Case {
        const char* what;
        std::vector<int64_t> periods;
        double nominal;
        std::vector<std::pair<size_t, int64_t>> slow;  // switches the host took this long over, else 10
        uint64_t late;
        uint64_t missed;
    };
    auto steady = [](size_t count) { return std::vector<int64_t>(count, 100); };
    // `count` regular periods with `inserted` put in at `at`.
    auto with = [&](size_t count, size_t at, std::vector<int64_t> inserted) {
        std::vector<int64_t> periods = steady(count);
        periods.insert(periods.begin() + ptrdiff_t(at), inserted.begin(), inserted.end());
        return periods;
    };
    std::vector<int64_t> code6(14, 5000);
    code6.push_back(10000);
    const Case cases[] = {
        {"steady", steady(40), 100, {}, 0, 0},
        {"code 2 transfers", transferPattern({1000, 1000, 2000}, 20), 4000.0 / 3, {}, 0, 0},
        {"code 6 transfers", transferPattern(code6, 6), 16000.0 * 5 / 15, {}, 0, 0},
        // Switch 21 comes three periods late, the next three at once after it.
        {"held up three periods, then caught up", with(40, 20, {400, 0, 0, 0}), 100, {}, 2, 0},
        {"a late wake made up by the next", with(40, 20, {150, 50}), 100, {}, 0, 0},
        // The host was still in switch 21 when switch 22 was due.
        {"in time but slow in it", with(40, 21, {200, 0}), 100, {{21, 195}}, 1, 0},
        {"a missed switch", with(40, 20, {200}), 100, {}, 0, 1},
        {"held up at the very end", with(40, 40, {300}), 100, {}, 0, 0},
        {"one switch", {}, 100, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<int64_t> times = timesFrom(c.periods);
        std::vector<int64_t> ends;
        for (int64_t t : times) ends.push_back(t + 10);
        for (const auto& [k, took] : c.slow) ends[k] = times[k] + took;
        EXPECT_EQ(lateSwitches(times, ends, c.nominal), c.late);
        EXPECT_EQ(missedSwitches(times, c.nominal), c.missed);
    }
}

// Switch times from periods in microseconds, starting at 0.
std::vector<int64_t> timesOf(const std::vector<double>& periodsUs) {
    std::vector<int64_t> times{0};
    for (double period : periodsUs) times.push_back(times.back() + int64_t(period * 1000));
    return times;
}

// Periods of whole transfers as the design makes them, repeated.
std::vector<double> repeated(const std::vector<double>& cycleUs, size_t times) {
    std::vector<double> out;
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), cycleUs.begin(), cycleUs.end());
    return out;
}

struct TransferTimingCase {
    const char* name;
    LONG frames;
    double rate;
    std::vector<double> periodsUs;
    double medianUs;
    double p99Us;
    double maxUs;
    uint64_t missed;
};

class TransferTimingCases : public ::testing::TestWithParam<TransferTimingCase> {};

TEST_P(TransferTimingCases, PeriodsAreMeasuredAgainstWholeTransfersAndMissingHalvesCounted) {
    const TransferTimingCase& c = GetParam();
    const std::optional<TransferTiming> timing = timeAgainstTransfers(timesOf(c.periodsUs), c.frames, c.rate);
    ASSERT_TRUE(timing);
    EXPECT_EQ(timing->periods, c.periodsUs.size());
    EXPECT_NEAR(timing->medianErrorNs / 1000, c.medianUs, 0.01);
    EXPECT_NEAR(timing->p99ErrorNs / 1000, c.p99Us, 0.01);
    EXPECT_NEAR(timing->maxErrorNs / 1000, c.maxUs, 0.01);
    EXPECT_EQ(timing->missed, c.missed);
}

// 64-frame halves at 48 kHz go with 1 ms transfers: 1, 1, 2 ms, and so on;
// 256-frame halves with 5 ms ones: fourteen of 5 ms, one of 10 ms.
INSTANTIATE_TEST_SUITE_P(
    Switches, TransferTimingCases,
    ::testing::Values(TransferTimingCase{"Code2AsDesigned", 64, 48000, repeated({1000, 1000, 2000}, 100), 0, 0, 0, 0},
                      TransferTimingCase{"Code6AsDesigned", 256, 48000,
                                         repeated({5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000,
                                                   5000, 5000, 5000, 10000},
                                                  10),
                                         0, 0, 0, 0},
                      // One switch in three 40 us late (the next one as much early), one 300 us late.
                      TransferTimingCase{"LateSwitches", 64, 48000,
                                         [] {
                                             std::vector<double> p = repeated({1040, 960, 2000}, 99);
                                             p.insert(p.end(), {1300, 700, 2000});
                                             return p;
                                         }(),
                                         40, 40, 300, 0},
                      // Two halves signalled while the host was away: one 1 ms period missing.
                      TransferTimingCase{"AFoldedSwitch", 64, 48000,
                                         [] {
                                             std::vector<double> p = repeated({1000, 1000, 2000}, 50);
                                             p.insert(p.end(), {2000, 2000});
                                             std::vector<double> tail = repeated({1000, 1000, 2000}, 49);
                                             p.insert(p.end(), tail.begin(), tail.end());
                                             return p;
                                         }(),
                                         0, 0, 0, 1}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(TransferTiming, NothingIsMeasuredWithoutATransferOrAPeriod) {
    EXPECT_FALSE(timeAgainstTransfers(timesOf({1000, 1000}), 16, 48000)) << "no transfer fits a third of a millisecond";
    EXPECT_FALSE(timeAgainstTransfers(timesOf({}), 64, 48000));
    EXPECT_FALSE(timeAgainstTransfers(timesOf({1000}), 64, 0));
}

TEST(FrameQueue, CarriesInterleavedFramesToTheChannelsAcrossItsEnd) {
    FrameQueue queue(5);
    std::vector<int32_t> stereo(2 * 8);
    std::iota(stereo.begin(), stereo.end(), 1);
    EXPECT_EQ(queue.pushInterleaved(stereo), 5u) << "only what fits";
    int32_t left[3], right[3];
    int32_t* outputs[] = {left, right};
    EXPECT_EQ(queue.popToChannels(outputs, 3), 3u);
    EXPECT_EQ(std::vector<int32_t>(left, left + 3), (std::vector<int32_t>{1, 3, 5}));
    EXPECT_EQ(std::vector<int32_t>(right, right + 3), (std::vector<int32_t>{2, 4, 6}));
    // Around the end of the storage.
    EXPECT_EQ(queue.pushInterleaved(std::span<const int32_t>(stereo).subspan(10)), 3u);
    int32_t l5[5], r5[5];
    int32_t* five[] = {l5, r5};
    EXPECT_EQ(queue.popToChannels(five, 5), 5u);
    EXPECT_EQ(std::vector<int32_t>(l5, l5 + 5), (std::vector<int32_t>{7, 9, 11, 13, 15}));
    // Empty: silence, and nothing counted as taken.
    EXPECT_EQ(queue.popToChannels(outputs, 3), 0u);
    EXPECT_EQ(std::vector<int32_t>(left, left + 3), (std::vector<int32_t>{0, 0, 0}));
}

TEST(FrameQueue, KeepsWhatTheInputsGaveAndAMonoInputOnBothSides) {
    FrameQueue queue(4);
    const int32_t left[] = {1, 2, 3};
    const int32_t right[] = {-1, -2, -3};
    const int32_t* stereoIn[] = {left, right};
    const int32_t* monoIn[] = {left};
    EXPECT_EQ(queue.pushFromChannels(stereoIn, 3), 3u);
    EXPECT_EQ(queue.pushFromChannels(monoIn, 3), 1u) << "no room for more";
    std::vector<int32_t> out(8);
    EXPECT_EQ(queue.popInterleaved(out), 4u);
    EXPECT_EQ(out, (std::vector<int32_t>{1, -1, 2, -2, 3, -3, 1, 1}));
    EXPECT_EQ(queue.readable(), 0u);
}

}  // namespace
}  // namespace velmo::asiohost
