// Where the host's double buffers lie, what the kernel driver is told of
// them, and what starting and stopping send. The pool is lent by the test
// (see host_fixture.h), so the layout is checked against memory the test
// knows, whatever the kernel's pool is.
#include <cstring>

#include "tests/asio/host_fixture.h"

namespace velmo::testing {
namespace {

// The 8200-frame case below is sized against this figure. An entry there takes 8 * 8200 = 65600
// bytes, so three end at 196800 and fit, while a fourth would end at 262400, 128 bytes past the
// pool.
constexpr size_t kLentPool = 262272;

class AsioBuffers : public AsioHost {
protected:
    void SetUp() override {
        // The pool is lent before the driver object exists, so every address the driver hands out
        // can be compared with pool().
        lendPool(kLentPool);
        driver_ = createDriver();
        ASSERT_TRUE(driver_);
        ASSERT_EQ(driver_->init(nullptr), ASIOTrue);
        LONG unused = 0;
        // Only the preferred size is kept. The other three results share one variable because the
        // driver refuses a null output pointer.
        ASSERT_EQ(driver_->getBufferSize(&unused, &unused, &frames_, &unused), ASE_OK);
    }
    void TearDown() override { driver_.reset(); }

    // An entry takes 8 * frames_ bytes: two halves of frames_ samples, 4 bytes each. With 64
    // frames, entry 1 starts at byte 512 and its second half at 512 + 256 = 768.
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
    // One request goes out per half, so four entries make eight records, in list order with half 0
    // before half 1.
    const std::vector<DeviceControlRecord> placed = requests(13);
    ASSERT_EQ(placed.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        // Record 5, for example, belongs to entry 5 / 2 = 2 and half 5 % 2 = 1.
        const ASIOBufferInfo& info = infos[i / 2];
        EXPECT_EQ(placed[i].word8, info.isInput ? 1u : 0u) << i;
        EXPECT_EQ(placed[i].word12, uint32_t(info.channelNum)) << i;
        EXPECT_EQ(placed[i].word16, i % 2) << i;
        EXPECT_EQ(placed[i].word20, 1u) << "stride " << i;
        // The kernel driver is given the same address that the host got in its buffer pair.
        EXPECT_EQ(placed[i].address, reinterpret_cast<uint64_t>(info.buffers[i % 2])) << i;
    }
    EXPECT_EQ(host_.messages(), (std::vector<LONG>{kAsioEngineVersion, kAsioSupportsTimeInfo}));
}

// A bad channel number ends the list quietly: createBuffers still returns ASE_OK and later
// entries, valid or not, get nothing. Too many outputs, too large a size or a size of zero return
// an error, yet entries placed before the failure keep their buffers.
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
        // Records pile up over the cases, which share one driver object, so each case counts only
        // what it added.
        const size_t placedBefore = requests(13).size();
        // Zero in the table stands for the preferred size, so a real size of zero is written as -1
        // and turned back here.
        const LONG size = c.bufferSize == 0 ? frames_ : c.bufferSize < 0 ? 0 : c.bufferSize;
        EXPECT_EQ(driver_->createBuffers(infos.data(), LONG(infos.size()), size, host_.callbacks()), c.expected)
            << c.name;
        size_t withBuffers = 0;
        for (const ASIOBufferInfo& info : infos) withBuffers += info.buffers[0] != nullptr;
        EXPECT_EQ(withBuffers, c.placed) << c.name;
        EXPECT_EQ(requests(13).size() - placedBefore, 2 * c.placed) << c.name;
        // Whatever was placed lies inside the pool.
        for (const ASIOBufferInfo& info : infos) {
            // Entries that were not placed hold null and are skipped. The second half ends an
            // entry's region, so checking its end covers the first half too.
            if (info.buffers[1]) {
                EXPECT_LE(static_cast<uint8_t*>(info.buffers[1]) + 4 * size, pool() + kLentPool) << c.name;
            }
        }
    }
}

TEST_F(AsioBuffers, StartAndStopSendTheChannelsThatHaveBuffers) {
    const size_t before = requests(14).size();
    // Starting without buffers sends no request but still counts as started: the first stop
    // succeeds and only the second is refused.
    EXPECT_EQ(driver_->start(), ASE_OK) << "no buffers: nothing to run";
    EXPECT_EQ(requests(14).size(), before);
    EXPECT_EQ(driver_->stop(), ASE_OK);
    EXPECT_EQ(driver_->stop(), ASE_InvalidMode);

    // Input -3 ends the list without an error and must leave no bit in the input mask.
    ASIOBufferInfo infos[] = {{ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}, {ASIOTrue, -3, {}}};
    ASSERT_EQ(driver_->createBuffers(infos, 4, frames_, host_.callbacks()), ASE_OK);
    EXPECT_EQ(driver_->start(), ASE_OK);
    EXPECT_EQ(driver_->stop(), ASE_OK);
    EXPECT_EQ(driver_->stop(), ASE_InvalidMode);
    const std::vector<DeviceControlRecord> sent = requests(14);
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before].word8, 1u);
    // Bit n of a mask stands for channel n: outputs 0 and 1 give 1 + 2 = 3, and input 1 alone
    // gives 2.
    EXPECT_EQ(sent[before].word12, 3u) << "outputs 0 and 1";
    EXPECT_EQ(sent[before].word16, 2u) << "input 1 only";
    // Stopping repeats both masks of the start, with word8 at 0 instead of 1.
    EXPECT_EQ(sent[before + 1].word8, 0u);
    EXPECT_EQ(sent[before + 1].word12, 3u);
    EXPECT_EQ(sent[before + 1].word16, 2u);
    EXPECT_EQ(driver_->disposeBuffers(), ASE_OK);
}

TEST_F(AsioBuffers, ADriverReleasedWhileRunningStopsItsChannels) {
    ASIOBufferInfo infos[] = {{ASIOFalse, 0, {}}};
    ASSERT_EQ(driver_->createBuffers(infos, 1, frames_, host_.callbacks()), ASE_OK);
    ASSERT_EQ(driver_->start(), ASE_OK);
    // This drops the last reference without a stop before it, so the requests checked below come
    // from the release itself.
    driver_.reset();
    const std::vector<DeviceControlRecord> sent = requests(14);
    // The first record is the start, the second the stop sent on release.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].word8, 0u);
    const std::vector<DeviceControlRecord> events = requests(6);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].word8, 0u) << "the event is unregistered";
    EXPECT_EQ(requests(15).size(), 2u) << "mapped at creation, unmapped at release";
}

}  // namespace
}  // namespace velmo::testing
