// The DirectMusic port's event pool: events and buffers come from what was
// made at creation and go back whole lists at a time, packages and buffers
// included; nothing else is taken in, and nothing is allocated on the way.
#include <gtest/gtest.h>

#include <vector>

#include "platform/km/pool.h"
#include "platform/portcls/midi_allocator.h"

namespace {

// Runs the event pool through a fixture that makes a fresh one of four events and two 64-byte
// buffers for each of its tests, so the point where a call is refused is exact. The tests take
// events and buffers, link them through pNextEvt or uData and hand them back with PutMessage, with
// eventsOut and the books of km::pool as witnesses. The last test does without the fixture and
// makes the allocations of create fail one after another.
class Allocator : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pc::MidiAllocator::create(4, 2, 64, &pool), STATUS_SUCCESS); }
    // The fixture still tears down when the assertion in SetUp fails, and pool is null then.
    void TearDown() override {
        if (pool) pool->Release();
    }
    PDMUS_KERNEL_EVENT take() {
        PDMUS_KERNEL_EVENT e = nullptr;
        EXPECT_EQ(pool->GetMessage(&e), STATUS_SUCCESS);
        return e;
    }
    pc::MidiAllocator* pool = nullptr;
};

TEST_F(Allocator, HandsOutZeroedEventsUntilEmptyAndAllocatesNothing) {
    // Read after SetUp, so the pool's own allocations are already counted and any difference at
    // the end comes from taking or returning events.
    const auto made = km::pool::books().allocationsMade;
    std::vector<PDMUS_KERNEL_EVENT> events;
    for (int k = 0; k < 4; ++k) {
        PDMUS_KERNEL_EVENT e = take();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->cbEvent, 0);
        EXPECT_EQ(e->pNextEvt, nullptr);
        EXPECT_EQ(e->cbStruct, sizeof(DMUS_KERNEL_EVENT));
        e->cbEvent = 3;
        e->ullPresTime100ns = 77;
        events.push_back(e);
    }
    // Starts from a non-null value, so the null check below shows that the refused call cleared
    // it.
    PDMUS_KERNEL_EVENT none = reinterpret_cast<PDMUS_KERNEL_EVENT>(1);
    EXPECT_EQ(pool->GetMessage(&none), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(pool->eventsOut(), 4u);
    // Back as one list: all of them free again, zeroed when handed out.
    for (size_t k = 0; k + 1 < events.size(); ++k) events[k]->pNextEvt = events[k + 1];
    EXPECT_EQ(pool->PutMessage(events[0]), STATUS_SUCCESS);
    EXPECT_EQ(pool->eventsOut(), 0u);
    PDMUS_KERNEL_EVENT again = take();
    EXPECT_EQ(again->cbEvent, 0);
    EXPECT_EQ(again->ullPresTime100ns, 0);
    pool->PutMessage(again);
    EXPECT_EQ(km::pool::books().allocationsMade, made);
}

// An event for a length: a buffer with it when the bytes are not inline,
// both or nothing, so a short pool keeps what it has.
TEST_F(Allocator, AnEventForALengthComesWithItsBufferOrNotAtAll) {
    struct Take {
        ULONG length;
        NTSTATUS status;
        bool buffer;
    };
    // The rows run in order against one pool: 12 and 64 use up both buffers and two events, 9 is
    // refused with two events left, 8 takes the third event, and 65 fails for its length, with a
    // status of its own.
    const Take takes[] = {
        {12, STATUS_SUCCESS, true},
        {64, STATUS_SUCCESS, true},
        {9, STATUS_INSUFFICIENT_RESOURCES, false},  // events left, no buffer
        {8, STATUS_SUCCESS, false},                 // inline still works
        {65, STATUS_INVALID_PARAMETER, false},      // longer than a buffer
    };
    std::vector<PDMUS_KERNEL_EVENT> taken;
    for (const Take& t : takes) {
        // A refused take must leave this count unchanged, so no event may stay out when only the
        // buffer was lacking.
        const ULONG out = pool->eventsOut();
        PDMUS_KERNEL_EVENT event = reinterpret_cast<PDMUS_KERNEL_EVENT>(1);
        UCHAR* buffer = reinterpret_cast<UCHAR*>(1);
        EXPECT_EQ(pool->takeEvent(t.length, &event, &buffer), t.status) << t.length;
        EXPECT_EQ(buffer != nullptr, t.buffer) << t.length;
        EXPECT_EQ(event != nullptr, NT_SUCCESS(t.status)) << t.length;
        EXPECT_EQ(pool->eventsOut(), out + (NT_SUCCESS(t.status) ? 1 : 0)) << t.length;
        if (!event) continue;
        event->cbEvent = USHORT(t.length);
        // From here the buffer travels with its event, and PutMessage returns both.
        if (buffer) event->uData.pbData = buffer;
        taken.push_back(event);
    }
    for (PDMUS_KERNEL_EVENT e : taken) pool->PutMessage(e);
    EXPECT_EQ(pool->eventsOut(), 0u);
    PDMUS_KERNEL_EVENT event = nullptr;
    UCHAR* buffer = nullptr;
    EXPECT_EQ(pool->takeEvent(12, &event, &buffer), STATUS_SUCCESS) << "the buffers came back with their events";
    event->cbEvent = 12;
    event->uData.pbData = buffer;
    pool->PutMessage(event);
}

TEST_F(Allocator, ALongEventsBufferAndAPackagesEventsComeBackWithIt) {
    UCHAR* first = nullptr;
    UCHAR* second = nullptr;
    ASSERT_EQ(pool->GetBuffer(&first), STATUS_SUCCESS);
    ASSERT_EQ(pool->GetBuffer(&second), STATUS_SUCCESS);
    UCHAR* none = nullptr;
    EXPECT_EQ(pool->GetBuffer(&none), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(pool->GetBufferSize(), 64);
    // One buffer is free again and the other goes into the long event, so both GetBuffer calls at
    // the end succeed only if that one came back too.
    EXPECT_EQ(pool->PutBuffer(second), STATUS_SUCCESS);

    PDMUS_KERNEL_EVENT inner = take();
    PDMUS_KERNEL_EVENT innerLong = take();
    inner->pNextEvt = innerLong;
    // Twenty bytes do not fit inline, so uData holds a buffer pointer here and not the bytes
    // themselves.
    innerLong->cbEvent = 20;
    innerLong->uData.pbData = first;
    PDMUS_KERNEL_EVENT package = take();
    package->usFlags = DMUS_KEF_PACKAGE_EVENT;
    package->uData.peMXF = inner;
    ASSERT_EQ(pool->eventsOut(), 3u);
    // One call has to return three events: the package itself, and inner and innerLong through the
    // list in peMXF.
    pool->PutMessage(package);
    EXPECT_EQ(pool->eventsOut(), 0u) << "the package's events stayed out";
    UCHAR* a = nullptr;
    UCHAR* b = nullptr;
    EXPECT_EQ(pool->GetBuffer(&a), STATUS_SUCCESS);
    EXPECT_EQ(pool->GetBuffer(&b), STATUS_SUCCESS) << "the long event's buffer did not come back";
    pool->PutBuffer(a);
    pool->PutBuffer(b);
}

TEST_F(Allocator, WhatIsNotThePoolsIsLeftAlone) {
    DMUS_KERNEL_EVENT foreign{};
    UCHAR outside[64];
    foreign.cbEvent = 20;
    foreign.uData.pbData = outside;
    // The status is success for a foreign event too, so only the count of four at the end shows
    // that it was not taken in.
    EXPECT_EQ(pool->PutMessage(&foreign), STATUS_SUCCESS);
    EXPECT_EQ(pool->PutBuffer(outside), STATUS_INVALID_PARAMETER);
    UCHAR* inside = nullptr;
    ASSERT_EQ(pool->GetBuffer(&inside), STATUS_SUCCESS);
    // This address lies within a buffer of the pool, so a mere range check would accept it.
    EXPECT_EQ(pool->PutBuffer(inside + 1), STATUS_INVALID_PARAMETER) << "not the start of a buffer";
    EXPECT_EQ(pool->PutBuffer(inside), STATUS_SUCCESS);
    // Still exactly four events to hand out.
    std::vector<PDMUS_KERNEL_EVENT> events;
    PDMUS_KERNEL_EVENT e = nullptr;
    while (NT_SUCCESS(pool->GetMessage(&e))) events.push_back(e);
    EXPECT_EQ(events.size(), 4u);
    for (PDMUS_KERNEL_EVENT event : events) pool->PutMessage(event);
}

TEST(AllocatorCreation, EachAllocationFailureLeavesNothing) {
    const auto before = km::pool::books().liveAllocations;
    // Fails the first allocation, then the second and so on, until nth is beyond what create makes
    // and the failure no longer fires; that round must succeed and ends the loop.
    for (uint64_t nth = 1;; ++nth) {
        pc::MidiAllocator* pool = nullptr;
        km::pool::failAllocation(nth);
        const NTSTATUS status = pc::MidiAllocator::create(8, 2, 64, &pool);
        const bool fired = km::pool::failureFired();
        km::pool::failAllocation(0);
        if (!fired) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            pool->Release();
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << nth;
        EXPECT_EQ(pool, nullptr);
        EXPECT_EQ(km::pool::books().liveAllocations, before) << nth;
    }
    EXPECT_EQ(km::pool::books().liveAllocations, before);
}

}  // namespace
