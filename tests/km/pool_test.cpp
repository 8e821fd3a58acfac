// The pool's books and its failure switch: other tests lean on both to prove
// that paths free what they take and survive every allocation failure.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/km/pool.h"

namespace {

// Checks the pool's counters against allocations and frees, then the switch that makes one chosen
// allocation fail, then objects whose operator new draws on the pool. The counters and the switch
// are shared by the whole test process, so totals are compared with a snapshot taken first. Counts
// for kTag are compared with fixed numbers instead, so a test has to free its kTag blocks or a
// later one fails.
constexpr ULONG kTag = km::tag("KmTs");

class Pool : public ::testing::Test {
protected:
    // Runs even when an ASSERT leaves a test early, so an armed failure cannot hit an allocation
    // of the next test.
    ~Pool() override { km::pool::failAllocation(0); }
};

// Collects what the forEachLive callback finds; the callback captures nothing and reaches this
// through its context pointer.
struct Seen {
    SIZE_T count = 0;
    SIZE_T size = 0;
    POOL_TYPE type = NonPagedPool;
};

TEST_F(Pool, BooksCountLiveBlocksBytesAndTagsUntilFreed) {
    const km::pool::Books before = km::pool::books();
    PVOID small = ExAllocatePoolWithTag(NonPagedPool, 24, kTag);
    PVOID paged = ExAllocatePoolWithTag(PagedPool, 1000, kTag);
    // A request for 0 bytes still yields a block, which counts as a live allocation but adds
    // nothing to the live bytes.
    PVOID other = ExAllocatePool(NonPagedPoolNx, 0);
    ASSERT_TRUE(small && paged && other);

    const km::pool::Books during = km::pool::books();
    EXPECT_EQ(during.liveAllocations, before.liveAllocations + 3);
    // The books count the bytes asked for: 24 + 1000 + 0 = 1024.
    EXPECT_EQ(during.liveBytes, before.liveBytes + 1024);
    EXPECT_EQ(during.allocationsMade, before.allocationsMade + 3);
    EXPECT_EQ(km::pool::liveAllocationsWithTag(kTag), 2u);

    Seen seen;
    km::pool::forEachLive(
        [](ULONG tag, SIZE_T size, POOL_TYPE type, void* context) {
            if (tag != kTag || type != PagedPool) return;
            auto& s = *static_cast<Seen*>(context);
            ++s.count;
            s.size = size;
            s.type = type;
        },
        &seen);
    EXPECT_EQ(seen.count, 1u);
    EXPECT_EQ(seen.size, 1000u);

    ExFreePoolWithTag(small, kTag);
    ExFreePool(paged);
    ExFreePool(other);
    const km::pool::Books after = km::pool::books();
    EXPECT_EQ(after.liveAllocations, before.liveAllocations);
    EXPECT_EQ(after.liveBytes, before.liveBytes);
    // Frees lower the live counts but not allocationsMade, which is a running total.
    EXPECT_EQ(after.allocationsMade, before.allocationsMade + 3);
    EXPECT_EQ(km::pool::liveAllocationsWithTag(kTag), 0u);
}

TEST_F(Pool, BlocksAreUsableAndDistinct) {
    std::vector<UCHAR*> blocks;
    for (UCHAR fill = 1; fill <= 8; ++fill) {
        auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 64, kTag));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
        std::memset(block, fill, 64);
        blocks.push_back(block);
    }
    // Checked only after all eight blocks are filled, so an overlap would show as a later block's
    // fill value in an earlier one.
    for (size_t i = 0; i < blocks.size(); ++i)
        for (int b = 0; b < 64; ++b) ASSERT_EQ(blocks[i][b], UCHAR(i + 1));
    for (UCHAR* block : blocks) ExFreePoolWithTag(block, kTag);
}

class FailNth : public Pool, public ::testing::WithParamInterface<int> {};

TEST_P(FailNth, FailsExactlyThatAllocationAndOnlyOnce) {
    const int nth = GetParam();
    const km::pool::Books before = km::pool::books();
    km::pool::failAllocation(uint64_t(nth));
    EXPECT_FALSE(km::pool::failureFired());

    std::vector<PVOID> blocks;
    // With nth = 2 this makes 5 requests: the second returns null and the other 4 succeed, so
    // allocationsMade grows by nth + 2 and allocationsFailed by 1.
    for (int i = 1; i <= nth + 3; ++i) {
        blocks.push_back(ExAllocatePoolWithTag(NonPagedPool, 16, kTag));
        EXPECT_EQ(blocks.back() == nullptr, i == nth) << "allocation " << i;
        EXPECT_EQ(km::pool::failureFired(), i >= nth) << "allocation " << i;
    }

    const km::pool::Books after = km::pool::books();
    EXPECT_EQ(after.allocationsFailed, before.allocationsFailed + 1);
    EXPECT_EQ(after.allocationsMade, before.allocationsMade + uint64_t(nth) + 2);
    for (PVOID block : blocks)
        if (block) ExFreePool(block);
}

INSTANTIATE_TEST_SUITE_P(Positions, FailNth, ::testing::Values(1, 2, 5));

TEST_F(Pool, ZeroDisarmsTheFailureSwitch) {
    km::pool::failAllocation(2);
    km::pool::failAllocation(0);
    // Goes past position 2, where the first call had armed the failure, to show that the later 0
    // cancelled it.
    for (int i = 0; i < 4; ++i) {
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
        EXPECT_NE(block, nullptr);
        if (block) ExFreePool(block);
    }
    EXPECT_FALSE(km::pool::failureFired());
}

TEST_F(Pool, FailedPagedAllocationReturnsNullAndRecordsItsTag) {
    constexpr ULONG kFailingTag = km::tag("KmFl");
    km::pool::failAllocation(2);
    // Uses up position 1 under another tag, so failedTag must come from the request that failed.
    PVOID first = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 16, kFailingTag), nullptr);
    EXPECT_TRUE(km::pool::failureFired());
    EXPECT_EQ(km::pool::failedTag(), kFailingTag);
    ExFreePool(first);
}

struct Widget : km::PoolObject {
    Widget() : constructed(true) { ++constructions; }
    ~Widget() { ++destructions; }

    bool constructed;
    char payload[40];

    static inline int constructions = 0;
    static inline int destructions = 0;
};

TEST_F(Pool, PoolObjectNewReturnsNullAndSkipsTheConstructorWhenAllocationFails) {
    Widget::constructions = 0;
    km::pool::failAllocation(1);
    // A new expression skips the constructor on a null result only if the chosen operator new is
    // declared non-throwing, so this check depends on that declaration in PoolObject.
    Widget* widget = new (NonPagedPool, kTag) Widget;
    EXPECT_EQ(widget, nullptr);
    EXPECT_EQ(Widget::constructions, 0);
    EXPECT_EQ(km::pool::liveAllocationsWithTag(kTag), 0u);
}

TEST_F(Pool, PoolObjectComesZeroedFromThePoolAndDeleteReturnsIt) {
    // Dirty more blocks of this size than the pool holds back after a free,
    // so the heap is likely to hand one of them out again.
    std::vector<PVOID> dirty;
    for (int i = 0; i < 200; ++i) {
        dirty.push_back(ExAllocatePoolWithTag(NonPagedPool, sizeof(Widget), kTag));
        ASSERT_NE(dirty.back(), nullptr);
        std::memset(dirty.back(), 0xA5, sizeof(Widget));
    }
    for (PVOID block : dirty) ExFreePool(block);

    // Calls operator new directly, so no constructor has written to the bytes before they are
    // checked for zero.
    void* raw = Widget::operator new(sizeof(Widget), NonPagedPool, kTag);
    ASSERT_NE(raw, nullptr);
    const auto* bytes = static_cast<const UCHAR*>(raw);
    for (size_t i = 0; i < sizeof(Widget); ++i) ASSERT_EQ(bytes[i], 0u) << "byte " << i;
    Widget::operator delete(raw);

    // The counters are static and keep their values between tests, so both are reset before use.
    Widget::constructions = Widget::destructions = 0;
    Widget* widget = new (NonPagedPool, kTag) Widget;
    ASSERT_NE(widget, nullptr);
    EXPECT_TRUE(widget->constructed);
    EXPECT_EQ(Widget::constructions, 1);
    EXPECT_EQ(km::pool::liveAllocationsWithTag(kTag), 1u);
    delete widget;
    EXPECT_EQ(Widget::destructions, 1);
    EXPECT_EQ(km::pool::liveAllocationsWithTag(kTag), 0u);
}

}  // namespace
