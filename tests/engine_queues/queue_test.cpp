// Queue: the two-block carrier of ASIO output from a capture half to the next
// playback half. Priming, order, overflow refusal, flush zeroing, allocation
// failures and the promise that Put, Get and Flush never allocate.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/common/queue.h"
#include "platform/km/irql.h"
#include "platform/km/pool.h"
#include "platform/km/spin_lock.h"
#include "tests/support/sample_text.h"

namespace {

using velmo::Channel;
using velmo::kQueueBlockBytes;
using velmo::kQueueBlockFrames;
using velmo::Queue;
using velmo::QueueBlock;
using velmo::testing::hexSamples;

// Follows the view's stride, so planar and interleaved buffers compare alike. A null view gives an
// empty vector, which turns into a failed comparison rather than a crash.
std::vector<LONG> Read(Channel view, ULONG frames) {
    std::vector<LONG> samples;
    for (ULONG i = 0; i < frames && view.samples; ++i) samples.push_back(view.samples[size_t(i) * view.stride]);
    return samples;
}

// A stereo source whose every sample says which put and which frame it is.
class Source {
public:
    // The mark sits above the low 16 bits and the frame index within them: mark 2, frame 5 gives
    // 0x20005 on the left and its negative on the right. Marks start at 1, so no sample is zero
    // and audio cannot be mistaken for silence.
    explicit Source(LONG mark, ULONG frames = kQueueBlockFrames) : left_(frames), right_(frames) {
        for (ULONG i = 0; i < frames; ++i) {
            left_[i] = mark * 0x10000 + LONG(i);
            right_[i] = -left_[i];
        }
    }
    // The view points into this object's vector, so the source has to outlive the call that reads
    // it.
    Channel left() { return {left_.data(), 1}; }
    Channel right() { return {right_.data(), 1}; }
    // frames must not exceed the count given to the constructor; the iterators are not checked.
    std::vector<LONG> Left(ULONG frames) const { return {left_.begin(), left_.begin() + frames}; }
    std::vector<LONG> Right(ULONG frames) const { return {right_.begin(), right_.begin() + frames}; }

private:
    std::vector<LONG> left_;
    std::vector<LONG> right_;
};

class QueueTest : public ::testing::Test {
protected:
    // Disarms a failure a test may have left pending, so it cannot hit an allocation in a later
    // test.
    ~QueueTest() override { km::pool::failAllocation(0); }

    // Made is compared to show that nothing was allocated, Live to show that nothing leaked. Tests
    // compare differences, since other allocations may exist.
    static uint64_t Made() { return km::pool::books().allocationsMade; }
    static SIZE_T Live() { return km::pool::books().liveAllocations; }

    bool Put(Source& source, ULONG frames) { return queue_.Put(source.left(), source.right(), frames); }
    // Turns a refusal into nullptr. The block still belongs to the queue: the caller must not free
    // it, and has to read it before later puts reuse it.
    QueueBlock* Get() {
        QueueBlock* block = nullptr;
        return queue_.Get(&block) ? block : nullptr;
    }
    // The block holds exactly `source`'s first frames, silence after them.
    static void ExpectHolds(QueueBlock* block, const Source& source, ULONG frames) {
        // A fatal assertion returns from this helper only, so the calling test carries on after a
        // null block.
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(hexSamples(Read(block->View(0), frames)), hexSamples(source.Left(frames)));
        EXPECT_EQ(hexSamples(Read(block->View(1), frames)), hexSamples(source.Right(frames)));
        ExpectSilentFrom(block, frames);
    }
    // Checks both channels from the given frame to the end of the block, whatever length was put.
    // At kQueueBlockFrames the tail is empty and the check passes.
    static void ExpectSilentFrom(QueueBlock* block, ULONG frame) {
        for (ULONG channel = 0; channel < 2; ++channel) {
            const std::vector<LONG> rest = Read(block->View(channel), kQueueBlockFrames);
            const std::vector<LONG> tail(rest.begin() + frame, rest.end());
            ASSERT_EQ(hexSamples(tail), hexSamples(std::vector<LONG>(tail.size(), 0)))
                << "channel " << channel << " from frame " << frame;
        }
    }

    Queue queue_;
};

TEST_F(QueueTest, OfTwoBlocksIsPrimedByTheFirstPut) {
    ASSERT_TRUE(queue_.Allocate(2));
    EXPECT_EQ(Get(), nullptr) << "nothing queued yet";
    Source first(1);
    ASSERT_TRUE(Put(first, 256));
    ExpectHolds(Get(), first, 256);
    EXPECT_EQ(Get(), nullptr) << "the only block was handed out already";
}

TEST_F(QueueTest, RefusesAPutWhenFullAndKeepsWhatIsQueued) {
    ASSERT_TRUE(queue_.Allocate(2));
    Source first(1), second(2), third(3);
    EXPECT_TRUE(Put(first, 100));
    EXPECT_TRUE(Put(second, 100));
    // Both blocks are waiting, so the put fails instead of overwriting the oldest. The two gets
    // below show the order and content untouched.
    EXPECT_FALSE(Put(third, 100));
    ExpectHolds(Get(), first, 100);
    ExpectHolds(Get(), second, 100);
    EXPECT_EQ(Get(), nullptr);
}

TEST_F(QueueTest, BlocksComeBackInOrderRoundAndRound) {
    ASSERT_TRUE(queue_.Allocate(3));
    std::vector<Source> sources;
    for (LONG mark = 1; mark <= 7; ++mark) sources.emplace_back(mark, 64);
    ASSERT_TRUE(Put(sources[0], 64));
    ASSERT_TRUE(Put(sources[1], 64));
    // Two blocks are waiting before each pass, so the put takes the third and last one. From the
    // second pass on, that is the block the previous Get handed out, which is why its content is
    // checked before the next put.
    for (size_t next = 2; next < sources.size(); ++next) {
        ASSERT_TRUE(Put(sources[next], 64));
        ExpectHolds(Get(), sources[next - 2], 64);
    }
}

// Get refuses until capacity − 1 blocks were queued once; from then on it
// hands out whatever is queued.
class Priming : public ::testing::TestWithParam<ULONG> {
protected:
    Queue queue_;
};

TEST_P(Priming, TakesCapacityMinusOnePutsThenLasts) {
    const ULONG capacity = GetParam();
    ASSERT_TRUE(queue_.Allocate(capacity));
    // Capacity 1 would give zero puts, but it too needs one before Get succeeds. Capacity 4 needs
    // three.
    const ULONG puts = capacity > 1 ? capacity - 1 : 1;
    LONG samples[4] = {1, 2, 3, 4};
    QueueBlock* block = nullptr;
    for (ULONG i = 0; i < puts; ++i) {
        EXPECT_FALSE(queue_.IsPrimed());
        // At capacity 3 and i = 1 a block is already queued and Get still refuses it: priming, not
        // emptiness, decides here.
        EXPECT_FALSE(queue_.Get(&block)) << "after " << i << " puts";
        ASSERT_TRUE(queue_.Put({samples, 1}, {samples, 1}, 4));
    }
    EXPECT_TRUE(queue_.IsPrimed());
    for (ULONG i = 0; i < puts; ++i) EXPECT_TRUE(queue_.Get(&block));
    EXPECT_FALSE(queue_.Get(&block));
    // A single block is enough now, even at capacity 4, because draining does not undo priming.
    ASSERT_TRUE(queue_.Put({samples, 1}, {samples, 1}, 4));
    EXPECT_TRUE(queue_.Get(&block)) << "still primed after draining";

    ASSERT_TRUE(queue_.Allocate(capacity));
    ASSERT_TRUE(queue_.Put({samples, 1}, {samples, 1}, 4));
    // One put primes capacities 1 and 2, while 3 and 4 need two and three.
    EXPECT_EQ(queue_.IsPrimed(), capacity <= 2) << "a new Allocate primes again from scratch";
}

INSTANTIATE_TEST_SUITE_P(Capacities, Priming, ::testing::Values(1u, 2u, 3u, 4u));

TEST_F(QueueTest, PutRefusesAbsentViewsAndOversizedCountsWithoutUsingABlock) {
    ASSERT_TRUE(queue_.Allocate(2));
    Source source(1);
    EXPECT_FALSE(queue_.Put({nullptr, 1}, source.right(), 16));
    EXPECT_FALSE(queue_.Put(source.left(), {nullptr, 1}, 16));
    // The source holds exactly kQueueBlockFrames frames, so the count has to be refused before
    // anything is copied; one frame more would be read past its end.
    EXPECT_FALSE(Put(source, kQueueBlockFrames + 1));
    EXPECT_EQ(Get(), nullptr);
    EXPECT_TRUE(Put(source, kQueueBlockFrames)) << "a whole block is allowed";
    // Together with the put above, this needs both blocks free, so a refusal that kept one would
    // fail here.
    EXPECT_TRUE(Put(source, 16)) << "the refusals must not have used up a block";
    ExpectHolds(Get(), source, kQueueBlockFrames);
    ExpectHolds(Get(), source, 16);
}

TEST_F(QueueTest, GetRefusesANullOutPointerWithoutTakingTheBlock) {
    ASSERT_TRUE(queue_.Allocate(2));
    Source source(1);
    ASSERT_TRUE(Put(source, 8));
    EXPECT_FALSE(queue_.Get(nullptr));
    ExpectHolds(Get(), source, 8);
}

TEST_F(QueueTest, BlocksAreInterleavedStereoWithTwoViews) {
    ASSERT_TRUE(queue_.Allocate(2));
    // An interleaved source: views of stride 2 into one buffer.
    LONG frames[] = {1, -1, 2, -2, 3, -3};
    // Left starts at index 0 and right at index 1, each stepping by 2, so frame 1 reads as 2 and
    // -2.
    ASSERT_TRUE(queue_.Put({frames, 2}, {frames + 1, 2}, 3));
    QueueBlock* block = Get();
    ASSERT_NE(block, nullptr);
    const Channel left = block->View(0), right = block->View(1);
    EXPECT_EQ(left.stride, 2u);
    EXPECT_EQ(right.stride, 2u);
    EXPECT_EQ(right.samples, left.samples + 1);
    // Reads the six samples in memory order through the left pointer, which proves the
    // interleaving itself and not just the strides.
    EXPECT_EQ(hexSamples({left.samples, left.samples + 6}), hexSamples({1, -1, 2, -2, 3, -3}));
    // Only channels 0 and 1 exist. Any higher index gives a null view, which callers have to check
    // for.
    EXPECT_EQ(block->View(2).samples, nullptr);
    EXPECT_EQ(block->View(~0u).samples, nullptr);
}

TEST_F(QueueTest, FlushZeroesSoNoStaleSampleIsHeardAfterIt) {
    ASSERT_TRUE(queue_.Allocate(2));
    Source before1(1), before2(2), after(3);
    ASSERT_TRUE(Put(before1, 1000));
    ASSERT_TRUE(Put(before2, 1000));
    queue_.Flush();
    EXPECT_EQ(Get(), nullptr) << "flushed blocks are not handed out";
    EXPECT_TRUE(queue_.IsPrimed()) << "a flush leaves priming alone";

    // Both blocks that held audio come round again, each holding only the new,
    // shorter put and silence where the old audio was.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Frames 10 to 999 held audio before the flush. ExpectHolds checks past the ten new
        // frames, so leftovers there would be caught.
        ASSERT_TRUE(Put(after, 10));
        ExpectHolds(Get(), after, 10);
    }
}

TEST_F(QueueTest, AllocateCreatesZeroedBlocksFromThePool) {
    const SIZE_T live = Live();
    const SIZE_T bytes = km::pool::books().liveBytes;
    ASSERT_TRUE(queue_.Allocate(2));
    EXPECT_EQ(Live(), live + 4) << "two blocks, each with its buffer";
    // A lower bound, because the block objects themselves count towards the live bytes on top of
    // the two sample buffers.
    EXPECT_GE(km::pool::books().liveBytes, bytes + 2 * kQueueBlockBytes);
    EXPECT_EQ(km::pool::liveAllocationsWithTag(km::tag("rGoJ")), 2u);
    EXPECT_EQ(queue_.Capacity(), 2u);

    Source source(1);
    // Zero frames is a valid put: it uses a block and queues silence, which lets the whole block
    // be checked for zeros.
    ASSERT_TRUE(Put(source, 0));
    QueueBlock* block = Get();
    ASSERT_NE(block, nullptr);
    ExpectSilentFrom(block, 0);

    ASSERT_TRUE(queue_.Allocate(3));
    // Three blocks make six allocations. Keeping the old four would give ten, and the block
    // already handed out by Get is freed with the rest.
    EXPECT_EQ(Live(), live + 6) << "the old blocks are freed first";
    // Unlike Flush, this gives the blocks back to the pool, so capacity and priming are gone and
    // puts fail until the next Allocate.
    queue_.Clear();
    EXPECT_EQ(Live(), live);
    EXPECT_EQ(queue_.Capacity(), 0u);
    EXPECT_FALSE(queue_.IsPrimed());
    EXPECT_FALSE(Put(source, 1));
}

TEST_F(QueueTest, DestructorFreesEveryBlock) {
    const SIZE_T live = Live();
    {
        Queue scoped;
        ASSERT_TRUE(scoped.Allocate(2));
        Source source(1);
        // Leaves a block queued, so the destructor has to free waiting blocks as well as spare
        // ones.
        ASSERT_TRUE(scoped.Put(source.left(), source.right(), 4));
    }
    EXPECT_EQ(Live(), live);
}

// Allocate makes four allocations for two blocks: block, buffer, block, buffer.
class AllocationFailure : public QueueTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(AllocationFailure, LeavesNoBlockAndAQueueThatWorksAgain) {
    ASSERT_TRUE(queue_.Allocate(2));
    Source source(1);
    ASSERT_TRUE(Put(source, 4));
    // The count without the queue's own four allocations. A failed Allocate has to come back to
    // exactly this, having freed both the old blocks and the partly built new ones.
    const SIZE_T live = Live() - 4;

    // The parameter picks which of the coming allocations fails. With 3, the first block and its
    // buffer already exist when the second block fails, and both have to be released.
    km::pool::failAllocation(GetParam());
    EXPECT_FALSE(queue_.Allocate(2));
    EXPECT_TRUE(km::pool::failureFired());
    EXPECT_EQ(Live(), live);
    // Capacity keeps the requested number even though no block exists, so it does not tell whether
    // the queue is usable.
    EXPECT_EQ(queue_.Capacity(), 2u);
    EXPECT_FALSE(queue_.IsPrimed());
    EXPECT_FALSE(Put(source, 4));
    EXPECT_EQ(Get(), nullptr);
    // Has to cope with a queue that holds no blocks at all.
    queue_.Flush();

    // Succeeds without disarming anything, as the failure fires only once.
    ASSERT_TRUE(queue_.Allocate(2));
    ASSERT_TRUE(Put(source, 4));
    ExpectHolds(Get(), source, 4);
}

INSTANTIATE_TEST_SUITE_P(EachAllocation, AllocationFailure, ::testing::Values(1u, 2u, 3u, 4u));

TEST_F(QueueTest, AtDispatchLevelPutGetAndFlushNeverAllocate) {
    ASSERT_TRUE(queue_.Allocate(2));
    Source source(1);
    const uint64_t made = Made();
    // Raised only after Allocate and the source are done, and lowered at the end of the test,
    // before the fixture frees the queue.
    km::AtDispatchLevel raised;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(Put(source, 8192));
        ASSERT_NE(Get(), nullptr);
        // Every tenth round flushes a waiting block, so 1100 puts get by on two blocks only if
        // Flush returns them for reuse.
        if (i % 10 == 0) {
            ASSERT_TRUE(Put(source, 16));
            queue_.Flush();
        }
    }
    EXPECT_EQ(Made(), made);
}

// The engine calls the queue while holding the adapter's buffer lock; the
// queue's lock is ranked above it, and taking it under a lock of the same rank
// is the out-of-order acquisition the platform stops.
TEST_F(QueueTest, LockIsRankedAboveTheAdapterBufferLock) {
    ASSERT_TRUE(queue_.Allocate(2));
    Source source(1);
    KSPIN_LOCK buffers;
    KeInitializeSpinLock(&buffers);
    km::setLockRank(&buffers, km::LockRank::AdapterBuffers);
    {
        // Put and Get each take the queue's lock inside this one, the nesting the engine uses. The
        // guard ends with the scope, so the death test starts with no lock held.
        km::SpinLockGuard held(buffers);
        ASSERT_TRUE(Put(source, 4));
        ASSERT_NE(Get(), nullptr);
    }

    // This style runs the test binary again for the child process, so the setup above is repeated
    // there before the fatal statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The peer lock has the queue's own rank, so Put has to stop at its lock. Matching the message
    // ensures that the process died for this reason and no other.
    EXPECT_DEATH(
        {
            KSPIN_LOCK peer;
            KeInitializeSpinLock(&peer);
            km::setLockRank(&peer, km::LockRank::Queue);
            km::SpinLockGuard held(peer);
            Put(source, 4);
        },
        "spin lock taken out of order");
}

}  // namespace
