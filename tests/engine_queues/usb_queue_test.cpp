// UsbQueue: words come out in the order they went in, nodes are reused from
// the free list so a warmed-up queue never allocates, and an allocation
// failure is only a false result, never a broken queue.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "driver/common/usb_queue.h"
#include "platform/km/irql.h"
#include "platform/km/pool.h"

namespace {

using velmo::UsbQueue;

// The pool's counters cover the whole pool and not just queue_, so the tests take a reading first
// and compare later readings with it instead of expecting absolute numbers.
class UsbQueueTest : public ::testing::Test {
protected:
    // An armed failure belongs to the pool, not to the fixture, so a test that stops early would
    // otherwise hand it on to the next one.
    ~UsbQueueTest() override { km::pool::failAllocation(0); }

    static uint64_t Made() { return km::pool::books().allocationsMade; }
    static SIZE_T Live() { return km::pool::books().liveAllocations; }

    // Get returning false is the only end mark, so a stored word of 0 does not stop the loop.
    std::vector<ULONG> Drain() {
        std::vector<ULONG> words;
        ULONG word = 0;
        while (queue_.Get(&word)) words.push_back(word);
        return words;
    }
    // ASSERT_TRUE returns from this helper only: after a failed Put the remaining words are
    // skipped, but the calling test carries on.
    void PutAll(std::initializer_list<ULONG> words) {
        for (ULONG word : words) ASSERT_TRUE(queue_.Put(&word));
    }

    UsbQueue queue_;
};

TEST_F(UsbQueueTest, GivesWordsBackInOrderThenReusesTheirNodes) {
    PutAll({0x11, 0x22, 0x33});
    EXPECT_FALSE(queue_.IsEmpty());
    ULONG word = 0;
    for (ULONG expected : {0x11u, 0x22u, 0x33u}) {
        ASSERT_TRUE(queue_.Get(&word));
        EXPECT_EQ(word, expected);
    }
    EXPECT_FALSE(queue_.Get(&word));
    EXPECT_TRUE(queue_.IsEmpty());

    // Read after the first batch has passed through, so its three allocations are already in the
    // baseline.
    const uint64_t made = Made();
    PutAll({0x44, 0x55, 0x66});
    EXPECT_EQ(Made(), made) << "the three spare nodes should have been reused";
    EXPECT_EQ(Drain(), (std::vector<ULONG>{0x44, 0x55, 0x66}));
}

TEST_F(UsbQueueTest, RefusesNullPointers) {
    EXPECT_FALSE(queue_.Put(nullptr));
    EXPECT_TRUE(queue_.IsEmpty());
    // A word has to be waiting here, because Get on an empty queue returns false whatever pointer
    // it is given.
    PutAll({7});
    EXPECT_FALSE(queue_.Get(nullptr));
    EXPECT_EQ(Drain(), (std::vector<ULONG>{7})) << "a refused Get must not consume the word";
}

TEST_F(UsbQueueTest, PreallocatedNodesServePutsWithoutAllocating) {
    const SIZE_T live = Live();
    ASSERT_TRUE(queue_.Preallocate(4));
    EXPECT_EQ(Live(), live + 4);
    EXPECT_TRUE(queue_.IsEmpty());

    const uint64_t made = Made();
    PutAll({1, 2, 3, 4});
    EXPECT_EQ(Made(), made);
    PutAll({5});
    EXPECT_EQ(Made(), made + 1) << "a fifth word needs a node of its own";
    EXPECT_EQ(Drain(), (std::vector<ULONG>{1, 2, 3, 4, 5}));
}

TEST_F(UsbQueueTest, PreallocateEmptiesTheQueueFirst) {
    PutAll({1, 2, 3});
    const SIZE_T live = Live();
    ASSERT_TRUE(queue_.Preallocate(2));
    EXPECT_TRUE(queue_.IsEmpty());
    EXPECT_EQ(Live(), live - 1) << "three nodes destroyed, two created";
}

TEST_F(UsbQueueTest, FailedPreallocateLeavesNoNodeAndAWorkingQueue) {
    for (uint64_t nth : {1u, 2u, 5u}) {
        SCOPED_TRACE(testing::Message() << "allocation " << nth << " fails");
        PutAll({9});
        const SIZE_T live = Live() - 1;  // the node holding 9 goes too
        // Armed after PutAll, so that the count starts at Preallocate's own allocations: 1 fails
        // its first node, 5 its last, with four already made.
        km::pool::failAllocation(nth);
        EXPECT_FALSE(queue_.Preallocate(5));
        EXPECT_TRUE(km::pool::failureFired());
        EXPECT_EQ(Live(), live);
        EXPECT_TRUE(queue_.IsEmpty());

        PutAll({10, 11});
        EXPECT_EQ(Drain(), (std::vector<ULONG>{10, 11}));
        // Frees the two spare nodes. If they stayed, the next round's Live() - 1 would still count
        // one of them, which Preallocate also destroys.
        queue_.Destroy();
    }
}

TEST_F(UsbQueueTest, FailedNodeAllocationRefusesOnlyThatWord) {
    PutAll({1});
    km::pool::failAllocation(1);
    ULONG refused = 2;
    EXPECT_FALSE(queue_.Put(&refused));
    EXPECT_TRUE(km::pool::failureFired());
    PutAll({3});
    EXPECT_EQ(Drain(), (std::vector<ULONG>{1, 3}));
}

TEST_F(UsbQueueTest, FlushDropsTheWordsAndKeepsTheNodes) {
    PutAll({1, 2, 3});
    const SIZE_T live = Live();
    queue_.Flush();
    EXPECT_TRUE(queue_.IsEmpty());
    EXPECT_EQ(Drain(), std::vector<ULONG>{});
    EXPECT_EQ(Live(), live);

    const uint64_t made = Made();
    PutAll({4, 5, 6});
    EXPECT_EQ(Made(), made);
    EXPECT_EQ(Drain(), (std::vector<ULONG>{4, 5, 6}));
}

TEST_F(UsbQueueTest, DestroyAndTheDestructorFreeEveryNode) {
    const SIZE_T live = Live();
    {
        UsbQueue scoped;
        ASSERT_TRUE(scoped.Preallocate(3));
        ULONG word = 1;
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(scoped.Put(&word));
        // Three preallocated nodes serve the first three words and the last two words allocate
        // their own.
        EXPECT_EQ(Live(), live + 5);
        scoped.Destroy();
        EXPECT_EQ(Live(), live);
        EXPECT_TRUE(scoped.IsEmpty());
        EXPECT_TRUE(scoped.Put(&word)) << "usable after Destroy";
        // The word put after Destroy still holds a node, which Preallocate destroys first, hence
        // live + 2 and not live + 3.
        ASSERT_TRUE(scoped.Preallocate(2));
        EXPECT_EQ(Live(), live + 2);
    }
    EXPECT_EQ(Live(), live);
}

TEST_F(UsbQueueTest, AtDispatchLevelAWarmQueueNeverAllocates) {
    // Two nodes are enough because the loop never has more than two words queued.
    ASSERT_TRUE(queue_.Preallocate(2));
    const uint64_t made = Made();
    km::AtDispatchLevel raised;
    for (ULONG i = 0; i < 1000; ++i) {
        // A word and its complement always differ, so a swapped pair cannot pass unnoticed.
        const ULONG a = i, b = ~i;
        ASSERT_TRUE(queue_.Put(&a));
        ASSERT_TRUE(queue_.Put(&b));
        ULONG word = 0;
        ASSERT_TRUE(queue_.Get(&word));
        ASSERT_EQ(word, a);
        ASSERT_TRUE(queue_.Get(&word));
        ASSERT_EQ(word, b);
        if (i % 100 == 0) queue_.Flush();
    }
    EXPECT_EQ(Made(), made);
}

// One producer and one consumer on two processors: every word arrives once,
// in order, however the lock-free emptiness check races with Put.
TEST_F(UsbQueueTest, ProducerAndConsumerOnTwoThreadsKeepOrder) {
    constexpr ULONG kWords = 20000;
    ASSERT_TRUE(queue_.Preallocate(16));
    std::atomic<bool> producing{true};
    std::vector<ULONG> received;
    received.reserve(kWords);
    std::thread consumer([&] {
        ULONG word = 0;
        for (;;) {
            // The flag must be read before IsEmpty. Once it is false the last Put has finished, so
            // an empty queue stays empty; in the other order a word put between the two checks
            // could be lost.
            if (queue_.Get(&word))
                received.push_back(word);
            else if (!producing.load() && queue_.IsEmpty())
                break;
        }
    });
    // Refusals are counted, not asserted, since returning early would destroy a thread that is
    // still joinable and terminate the program.
    ULONG refused = 0;
    for (ULONG i = 0; i < kWords; ++i) refused += !queue_.Put(&i);
    producing.store(false);
    consumer.join();
    EXPECT_EQ(refused, 0u);
    ASSERT_EQ(received.size(), kWords);
    for (ULONG i = 0; i < kWords; ++i) ASSERT_EQ(received[i], i);
}

}  // namespace
