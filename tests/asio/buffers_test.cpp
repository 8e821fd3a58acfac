// Where the host's double buffers lie, what the kernel driver is told of
// them, starting and stopping, and the worker's buffer switches with their
// positions, time stamps and flags. The pool is lent by the test (see
// host_fixture.h), and the worker's event is set by the test, one switch at
// a time, so nothing here depends on the kernel's side of the pool.
#include <cstring>

#include "tests/asio/host_fixture.h"

namespace velmo::testing {
namespace {

constexpr size_t kLentPool = 262272;

class AsioBuffers : public AsioHost {
protected:
    void SetUp() override {
        lendPool(kLentPool);
        driver_ = createDriver();
        ASSERT_TRUE(driver_);
        ASSERT_EQ(driver_->init(nullptr), ASIOTrue);
        LONG unused = 0;
        ASSERT_EQ(driver_->getBufferSize(&unused, &unused, &frames_, &unused), ASE_OK);
    }
    void TearDown() override { driver_.reset(); }

    uint8_t* region(size_t entry, LONG half = 0) { return pool() + entry * 8 * frames_ + size_t(half) * 4 * frames_; }

    com::Ref<IASIO> driver_;
    LONG frames_ = 0;
};

TEST_F(AsioBuffers, EntriesGetRegionsInTheOrderListedWhateverTheirDirectionOrChannel) {
    ASIOBufferInfo infos[] = {
        {ASIOFalse, 1, {}},
        {ASIOFalse, 0, {}},
        {ASIOTrue, 0, {}},
        {ASIOTrue, 1, {}},
    };
    ASSERT_EQ(driver_->createBuffers(infos, 4, frames_, host_.callbacks()), ASE_OK);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(infos[i].buffers[0], region(i, 0)) << "entry " << i;
        EXPECT_EQ(infos[i].buffers[1], region(i, 1)) << "entry " << i;
    }
    const std::vector<DeviceControlRecord> placed = requests(13);
    ASSERT_EQ(placed.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        const ASIOBufferInfo& info = infos[i / 2];
        EXPECT_EQ(placed[i].word8, info.isInput ? 1u : 0u) << i;
        EXPECT_EQ(placed[i].word12, uint32_t(info.channelNum)) << i;
        EXPECT_EQ(placed[i].word16, i % 2) << i;
        EXPECT_EQ(placed[i].word20, 1u) << "stride " << i;
        EXPECT_EQ(placed[i].address, reinterpret_cast<uint64_t>(info.buffers[i % 2])) << i;
    }
    EXPECT_EQ(host_.messages(), (std::vector<LONG>{kAsioEngineVersion, kAsioSupportsTimeInfo}));
}

TEST_F(AsioBuffers, ListsTheDriverCannotServeAreRefusedOrCutShort) {
    struct Case {
        const char* name;
        std::vector<ASIOBufferInfo> infos;
        LONG bufferSize;  // 0: the preferred size
        ASIOError expected;
        size_t placed;  // entries that got buffers
    } const cases[] = {
        {"an output channel past the last ends the list", {{0, 0, {}}, {0, 5, {}}, {1, 0, {}}}, 0, ASE_OK, 1},
        {"a negative channel ends the list like one past the last", {{1, -1, {}}, {0, 0, {}}}, 0, ASE_OK, 0},
        {"a negative output channel", {{0, 1, {}}, {0, -32, {}}}, 0, ASE_OK, 1},
        {"more outputs than the device has", {{0, 0, {}}, {0, 1, {}}, {0, 0, {}}}, 0, ASE_InvalidParameter, 3},
        {"a size whose regions run past the pool",
         {{0, 0, {}}, {0, 1, {}}, {1, 0, {}}, {1, 1, {}}},
         8200,
         ASE_InvalidParameter,
         3},
        {"a size of zero", {{0, 0, {}}}, -1, ASE_InvalidParameter, 0},
    };
    for (const Case& c : cases) {
        std::vector<ASIOBufferInfo> infos = c.infos;
        const size_t placedBefore = requests(13).size();
        const LONG size = c.bufferSize == 0 ? frames_ : c.bufferSize < 0 ? 0 : c.bufferSize;
        EXPECT_EQ(driver_->createBuffers(infos.data(), LONG(infos.size()), size, host_.callbacks()), c.expected)
            << c.name;
        size_t withBuffers = 0;
        for (const ASIOBufferInfo& info : infos) withBuffers += info.buffers[0] != nullptr;
        EXPECT_EQ(withBuffers, c.placed) << c.name;
        EXPECT_EQ(requests(13).size() - placedBefore, 2 * c.placed) << c.name;
        // Whatever was placed lies inside the pool.
        for (const ASIOBufferInfo& info : infos) {
            if (info.buffers[1]) {
                EXPECT_LE(static_cast<uint8_t*>(info.buffers[1]) + 4 * size, pool() + kLentPool) << c.name;
            }
        }
    }
}

TEST_F(AsioBuffers, StartAndStopSendTheChannelsThatHaveBuffers) {
    const size_t before = requests(14).size();
    EXPECT_EQ(driver_->start(), ASE_OK) << "no buffers: nothing to run";
    EXPECT_EQ(requests(14).size(), before);
    EXPECT_EQ(driver_->stop(), ASE_OK);
    EXPECT_EQ(driver_->stop(), ASE_InvalidMode);

    ASIOBufferInfo infos[] = {{ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}, {ASIOTrue, -3, {}}};
    ASSERT_EQ(driver_->createBuffers(infos, 4, frames_, host_.callbacks()), ASE_OK);
    EXPECT_EQ(driver_->start(), ASE_OK);
    EXPECT_EQ(driver_->stop(), ASE_OK);
    EXPECT_EQ(driver_->stop(), ASE_InvalidMode);
    const std::vector<DeviceControlRecord> sent = requests(14);
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before].word8, 1u);
    EXPECT_EQ(sent[before].word12, 3u) << "outputs 0 and 1";
    EXPECT_EQ(sent[before].word16, 2u) << "input 1 only";
    EXPECT_EQ(sent[before + 1].word8, 0u);
    EXPECT_EQ(sent[before + 1].word12, 3u);
    EXPECT_EQ(sent[before + 1].word16, 2u);
    EXPECT_EQ(driver_->disposeBuffers(), ASE_OK);
}

TEST_F(AsioBuffers, AHostWithoutTimeInfoHearsBufferSwitchesThatAlternateHalves) {
    host_.supportsTimeInfo = 0;
    ASIOBufferInfo infos[] = {{ASIOFalse, 0, {}}, {ASIOTrue, 0, {}}};
    ASSERT_EQ(driver_->createBuffers(infos, 2, frames_, host_.callbacks()), ASE_OK);
    ASSERT_EQ(driver_->start(), ASE_OK);
    for (size_t n = 1; n <= 3; ++n) {
        signalBufferEvent();
        ASSERT_TRUE(host_.awaitSwitches(n));
    }
    const std::vector<HostRecorder::Switch> heard = host_.switches();
    ASSERT_EQ(heard.size(), 3u);
    for (size_t i = 0; i < heard.size(); ++i) {
        EXPECT_FALSE(heard[i].timeInfo);
        EXPECT_EQ(heard[i].half, LONG(i % 2));
    }
    EXPECT_EQ(driver_->stop(), ASE_OK);
}

TEST_F(AsioBuffers, PositionsRunOneSwitchBehindAndTheRateChangeIsFlaggedOnce) {
    host_.supportsTimeInfo = 1;
    ASIOBufferInfo infos[] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    ASSERT_EQ(driver_->createBuffers(infos, 2, frames_, host_.callbacks()), ASE_OK);
    ASSERT_EQ(driver_->start(), ASE_OK);

    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    std::vector<int64_t> reported;
    for (size_t n = 1; n <= 3; ++n) {
        signalBufferEvent();
        ASSERT_TRUE(host_.awaitSwitches(n));
        ASSERT_EQ(driver_->getSamplePosition(&position, &stamp), ASE_OK);
        reported.push_back(ToInt64(position));
    }
    EXPECT_EQ(reported, (std::vector<int64_t>{0, 0, frames_}));
    EXPECT_EQ(ToInt64(stamp) % 1000000, 0) << "milliseconds as nanoseconds";

    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver_->getSampleRate(&rate), ASE_OK);
    const ASIOSampleRate other = rate == 96000.0 ? 48000.0 : 96000.0;
    // While running, as a host's own rate change comes: the host rebuilds on the reset it is asked for.
    ASSERT_EQ(driver_->setSampleRate(other), ASE_OK);
    for (size_t n = 4; n <= 5; ++n) {
        signalBufferEvent();
        ASSERT_TRUE(host_.awaitSwitches(n));
    }
    const std::vector<HostRecorder::Switch> heard = host_.switches();
    ASSERT_EQ(heard.size(), 5u);
    const ULONG valid = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    const struct {
        ULONG flags;
        int64_t position;
        double rate;
    } expected[] = {
        {valid, 0, rate},
        {valid, frames_, rate},
        {valid, 2 * int64_t(frames_), rate},
        {valid | kSampleRateChanged, 3 * int64_t(frames_), other},
        {valid, 4 * int64_t(frames_), other},
    };
    for (size_t i = 0; i < heard.size(); ++i) {
        EXPECT_TRUE(heard[i].timeInfo) << i;
        EXPECT_EQ(heard[i].flags, expected[i].flags) << i;
        EXPECT_EQ(heard[i].position, expected[i].position) << i;
        EXPECT_EQ(heard[i].rate, expected[i].rate) << i;
    }
    EXPECT_EQ(expected[3].flags, 23u);
    EXPECT_EQ(driver_->stop(), ASE_OK);
}

TEST_F(AsioBuffers, ADriverReleasedWhileRunningStopsItsChannels) {
    ASIOBufferInfo infos[] = {{ASIOFalse, 0, {}}};
    ASSERT_EQ(driver_->createBuffers(infos, 1, frames_, host_.callbacks()), ASE_OK);
    ASSERT_EQ(driver_->start(), ASE_OK);
    driver_.reset();
    const std::vector<DeviceControlRecord> sent = requests(14);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].word8, 0u);
    const std::vector<DeviceControlRecord> events = requests(6);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].word8, 0u) << "the event is unregistered";
    EXPECT_EQ(requests(15).size(), 2u) << "mapped at creation, unmapped at release";
}

}  // namespace
}  // namespace velmo::testing
