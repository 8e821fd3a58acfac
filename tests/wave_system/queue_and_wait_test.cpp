// The two pieces under a wave pin: the frame ring between one producer and
// one consumer, and the bounded wait that lets a manual clock's time pass.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "platform/km/pool.h"
#include "platform/km/bounded_wait.h"
#include "platform/portcls/frame_ring.h"

namespace wavetest {
namespace {

constexpr ULONG kTag = km::tag("Test");

std::vector<UCHAR> frames(ULONG first, ULONG count, ULONG frameBytes) {
    std::vector<UCHAR> bytes(size_t(count) * frameBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = UCHAR(first * frameBytes + i);
    return bytes;
}

struct Step {
    ULONG put;
    ULONG take;
};

// Sizes that run the indices across the end of a ring of 10 in every way:
// whole, split on the way in, split on the way out, full, empty.
const Step kSteps[] = {{7, 5}, {6, 6}, {10, 3}, {4, 10}, {9, 9}, {3, 1}, {12, 12}};

TEST(FrameRing, FramesComeOutInOrderAcrossTheEnd) {
    pc::FrameRing ring;
    ASSERT_EQ(ring.allocate(10, 3, kTag), STATUS_SUCCESS);
    ULONG produced = 0, consumed = 0;
    for (const Step& step : kSteps) {
        SCOPED_TRACE(testing::Message() << "put " << step.put << ", take " << step.take);
        const ULONG room = ring.writable();
        const ULONG put = ring.put(frames(produced, step.put, 3).data(), step.put);
        EXPECT_EQ(put, std::min(step.put, room));
        produced += put;
        EXPECT_EQ(ring.readable(), produced - consumed);

        std::vector<UCHAR> out(size_t(step.take) * 3);
        const ULONG taken = ring.take(out.data(), step.take);
        EXPECT_EQ(taken, std::min(step.take, produced - consumed));
        out.resize(size_t(taken) * 3);
        EXPECT_EQ(out, frames(consumed, taken, 3));
        consumed += taken;
    }
}

TEST(FrameRing, ItsStorageComesFromThePoolAndGoesBack) {
    {
        pc::FrameRing ring;
        EXPECT_EQ(ring.allocate(0, 4, kTag), STATUS_INVALID_PARAMETER);
        km::pool::failAllocation(1);
        EXPECT_EQ(ring.allocate(100, 4, kTag), STATUS_INSUFFICIENT_RESOURCES);
        km::pool::failAllocation(0);
        EXPECT_EQ(ring.capacity(), 0u);
        ASSERT_EQ(ring.allocate(100, 4, kTag), STATUS_SUCCESS);
        EXPECT_EQ(km::pool::liveAllocationsWithTag(kTag), 1u);
    }
    EXPECT_EQ(km::pool::liveAllocationsWithTag(kTag), 0u);
}

TEST(FrameRing, AProducerAndAConsumerOnTwoThreadsLoseNothing) {
    pc::FrameRing ring;
    ASSERT_EQ(ring.allocate(61, 4, kTag), STATUS_SUCCESS);
    constexpr uint32_t kTotal = 200000;
    // A side that finds the ring full (or empty) gives up its processor: on a
    // machine with fewer free processors than threads the other side may be
    // waiting for it, and spinning out the time slice only delays both.
    std::thread producer([&] {
        for (uint32_t next = 0; next < kTotal;) {
            uint32_t batch[7];
            const uint32_t count = std::min<uint32_t>(7, kTotal - next);
            std::iota(batch, batch + count, next);
            const ULONG put = ring.put(reinterpret_cast<const UCHAR*>(batch), count);
            if (put == 0) std::this_thread::yield();
            next += put;
        }
    });
    uint32_t expected = 0;
    bool inOrder = true;
    while (expected < kTotal) {
        uint32_t batch[5];
        const ULONG taken = ring.take(reinterpret_cast<UCHAR*>(batch), 5);
        if (taken == 0) std::this_thread::yield();
        for (ULONG i = 0; i < taken; ++i) inOrder = inOrder && batch[i] == expected++;
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(ring.readable(), 0u);
}

class ManualWait : public ::testing::Test {
protected:
    km::ManualClock clock;
    km::ClockScope scope{clock};
};

TEST_F(ManualWait, TimePassesForAWaiterUntilItsDeadline) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    EXPECT_EQ(km::waitForEventUntil(event, km::deadlineAfter(25)), STATUS_TIMEOUT);
    EXPECT_EQ(clock.now(), 25 * km::kMillisecond);
}

TEST_F(ManualWait, TheClocksEventsRunUntilOneSignalsTheWaiter) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    km::ClockEvent signal;
    signal.routine = [](km::ClockEvent&, void* context) {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    };
    signal.context = &event;
    clock.schedule(signal, 7 * km::kMillisecond);
    EXPECT_EQ(km::waitForEventUntil(event, km::deadlineAfter(1000)), STATUS_SUCCESS);
    EXPECT_EQ(clock.now(), 7 * km::kMillisecond) << "no further than the event that signalled";
    EXPECT_EQ(KeReadStateEvent(&event), 0) << "the wait took the synchronization event";
}

TEST(RealWait, ASignalledEventIsTakenAndAnUnsignalledOneTimesOut) {
    km::RealClock real;
    km::ClockScope scope(real);
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, TRUE);
    EXPECT_EQ(km::waitForEventUntil(event, km::deadlineAfter(1000)), STATUS_SUCCESS);
    EXPECT_EQ(km::waitForEventUntil(event, km::deadlineAfter(5)), STATUS_TIMEOUT);
}

}  // namespace
}  // namespace wavetest
