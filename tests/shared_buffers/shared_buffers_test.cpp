// The ASIO client's side of the driver as the client meets it through
// CDeviceInterface: the shared pool mapped into this process at an address of
// its own (a second view of the pool's pages), the channel addresses it names
// in that view, the event the driver sets once per half, and what a close
// takes back. The pool's books, the views and the kernel objects return to
// where they were once the client is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devclient/device_interface.h"
#include "device/config.h"
#include "driver/adapter/channel_table.h"
#include "driver/adapter/mixing_engine.h"
#include "platform/km/object.h"
#include "platform/km/pool.h"
#include "platform/km/process.h"
#include "platform/win/windows.h"
#include "tests/support/case_name.h"
#include "tests/support/client_rig.h"
#include "tests/support/time_passing.h"

namespace velmo::testing {
namespace {

constexpr ULONG kAsioSlot = 2;
constexpr ULONG kStride = 1;  // the ASIO driver's buffers hold one channel each
// The extent a channel address must leave inside the view: the largest half.
constexpr uintptr_t kExtent = 4 + 4 * 8191;
constexpr ULONG kMdlTag = km::tag("Mdl ");

// What the client can leave behind.
struct Held {
    size_t views = km::liveViews();
    SIZE_T mdls = km::pool::liveAllocationsWithTag(kMdlTag);
    SIZE_T poolBlocks = km::pool::books().liveAllocations;
    size_t objects = km::ob::liveObjects();
    friend bool operator==(const Held&, const Held&) = default;
};

std::string describe(const Held& h) {
    return "views " + std::to_string(h.views) + ", MDLs " + std::to_string(h.mdls) + ", pool blocks " +
           std::to_string(h.poolBlocks) + ", objects " + std::to_string(h.objects);
}

class SharedBuffers : public ::testing::Test {
protected:
    explicit SharedBuffers(device::Config config = {}) : rig_(std::move(config)) {}
    void SetUp() override {
        ASSERT_EQ(rig_.startStatus(), STATUS_SUCCESS);
        before_ = Held{};
        ASSERT_TRUE(client_.OpenDevice("VELMODRV"));
        ASSERT_TRUE(other_.OpenDevice("VELMODRV"));
    }
    void TearDown() override {
        close(client_);
        close(other_);
        for (HANDLE event : events_) CloseHandle(event);
        const Held after;
        EXPECT_EQ(after, before_) << "before: " << describe(before_) << "; after: " << describe(after);
    }

    IAdapterCommon& adapter() { return *rig_.rig().adapter(); }
    MixingEngine& engine() { return *adapter().Engine(); }
    km::ManualClock& clock() { return rig_.rig().clock(); }

    // The view the client is given (null when refused).
    PUCHAR map(CDeviceInterface& device) {
        void* address = nullptr;
        ULONG size = 0;
        EXPECT_TRUE(device.MapSharedBuffer(&address, &size));
        if (address) {
            EXPECT_EQ(size, kPoolBytes);
        }
        return static_cast<PUCHAR>(address);
    }
    HANDLE newEvent() {
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        EXPECT_NE(event, nullptr);
        events_.push_back(event);
        return event;
    }
    // What property 11 reports.
    bool asioEventRegistered() {
        ULONG registered = 9;
        EXPECT_TRUE(client_.IsAsioClientActive(&registered));
        return registered == 1;
    }
    // A close may stop the ASIO client, and stopping streaming waits for the bus.
    void close(CDeviceInterface& device) {
        whileTimePasses(
            &clock(), [&] { device.CloseDevice(); }, "closing the client's file");
    }
    bool poolMapped() { return engine().ClientViewAttached(); }
    static bool signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

    ClientRig rig_;
    CDeviceInterface client_;
    CDeviceInterface other_;
    std::vector<HANDLE> events_;
    Held before_;
};

// Mapping ----------------------------------------------------------------------------------

TEST_F(SharedBuffers, TheViewIsASecondMappingOfThePool) {
    PUCHAR view = map(client_);
    ASSERT_NE(view, nullptr);
    EXPECT_NE(view, engine().SharedPool());
    EXPECT_EQ(km::liveViews(), before_.views + 1);
    // Both ends of the pool, written on one side, read on the other.
    view[0] = 0xA5;
    engine().SharedPool()[kPoolBytes - 1] = 0x5A;
    EXPECT_EQ(engine().SharedPool()[0], 0xA5);
    EXPECT_EQ(view[kPoolBytes - 1], 0x5A);

    EXPECT_TRUE(client_.UnmapSharedBuffer(view));
    EXPECT_FALSE(poolMapped());
    EXPECT_EQ(km::liveViews(), before_.views);
}

// One mapping at a time, and none lost: asking again gives the same view.
TEST_F(SharedBuffers, ASecondMapRequestGivesTheSameViewAgain) {
    PUCHAR first = map(client_);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(map(client_), first);
    EXPECT_EQ(map(other_), first);
    EXPECT_EQ(km::liveViews(), before_.views + 1);
    EXPECT_EQ(km::pool::liveAllocationsWithTag(kMdlTag), before_.mdls + 1);
}

TEST_F(SharedBuffers, UnmappingWithoutAMappingChangesNothing) {
    EXPECT_TRUE(client_.UnmapSharedBuffer(nullptr));
    EXPECT_FALSE(poolMapped());
    PUCHAR view = map(client_);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(client_.UnmapSharedBuffer(view));
    EXPECT_TRUE(client_.UnmapSharedBuffer(view));
    EXPECT_EQ(km::liveViews(), before_.views);
}

// Another process may neither map the pool a second time nor take down the
// mapping of the process that holds it.
TEST_F(SharedBuffers, AnotherProcessIsRefusedAndLeavesTheMappingAlone) {
    PUCHAR view = map(client_);
    ASSERT_NE(view, nullptr);

    class Stranger final : public km::Process {
    public:
        void* mapView(int, SIZE_T, SIZE_T) override {
            ++maps;
            return nullptr;
        }
        void unmapView(void*, SIZE_T) override {}
        NTSTATUS referenceObjectByHandle(HANDLE, PVOID*) override { return STATUS_INVALID_HANDLE; }
        int maps = 0;
    } stranger;
    IAdapterCommon& a = adapter();
    velmo::DeviceControlRecord record{};
    record.address = 0x1234;
    {
        km::AttachedProcess attached(stranger);
        EXPECT_EQ(a.MapSharedBuffer(1, &record, nullptr), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(a.MapSharedBuffer(0, &record, nullptr), STATUS_SUCCESS);
    }
    EXPECT_EQ(stranger.maps, 0);
    EXPECT_EQ(record.address, 0x1234u);
    EXPECT_TRUE(poolMapped());
    EXPECT_EQ(km::liveViews(), before_.views + 1);
}

// A failed mapping keeps nothing: no MDL, no view, no address for the engine,
// and the record as it came.
TEST_F(SharedBuffers, AFailedMappingKeepsNothing) {
    IAdapterCommon& a = adapter();
    velmo::DeviceControlRecord record{};
    record.word12 = 7;
    record.address = 0x4000;
    km::pool::failAllocation(1);
    EXPECT_EQ(a.MapSharedBuffer(1, &record, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    const bool fired = km::pool::failureFired();
    const ULONG tag = km::pool::failedTag();
    km::pool::failAllocation(0);
    ASSERT_TRUE(fired);
    EXPECT_EQ(tag, kMdlTag);
    EXPECT_EQ(record.word12, 7u);
    EXPECT_EQ(record.address, 0x4000u);
    EXPECT_FALSE(poolMapped());
    EXPECT_EQ(km::pool::liveAllocationsWithTag(kMdlTag), before_.mdls);
    // The next request maps as if nothing had happened.
    EXPECT_NE(map(client_), nullptr);
}

// Events ----------------------------------------------------------------------------------------

TEST_F(SharedBuffers, RegistrationTakesOnlyAnEventOfThisProcessIntoAValidSlot) {
    HANDLE event = newEvent();
    EXPECT_TRUE(client_.SetClientEvent(1, 3, event));
    EXPECT_FALSE(asioEventRegistered());
    EXPECT_TRUE(client_.SetClientEvent(1, kAsioSlot, nullptr));
    EXPECT_FALSE(asioEventRegistered());
    // A thread is an object too, but not an event.
    HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    EXPECT_TRUE(client_.SetClientEvent(1, kAsioSlot, thread));
    EXPECT_FALSE(asioEventRegistered());
    CloseHandle(thread);
    // A closed handle is no handle of this process.
    HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(closed);
    EXPECT_TRUE(client_.SetClientEvent(1, kAsioSlot, closed));
    EXPECT_FALSE(asioEventRegistered());

    EXPECT_TRUE(client_.SetClientEvent(1, kAsioSlot, event));
    EXPECT_TRUE(asioEventRegistered());
    EXPECT_TRUE(client_.SetClientEvent(0, kAsioSlot, event));
    EXPECT_FALSE(asioEventRegistered());
    // Unregistering an empty slot is refused and harmless.
    EXPECT_EQ(adapter().RegisterClientEvent(0, kAsioSlot, nullptr, nullptr), 0u);
}

// The slot keeps one reference: a new event replaces the old one, which is let
// go, and the client's handles own the rest.
TEST_F(SharedBuffers, RegisteringIntoAFilledSlotReleasesTheEventThatWasThere) {
    HANDLE first = newEvent();
    HANDLE second = newEvent();
    ASSERT_TRUE(client_.SetClientEvent(1, kAsioSlot, first));
    PKEVENT firstObject = adapter().GetClientEvent(kAsioSlot);
    ASSERT_NE(firstObject, nullptr);
    EXPECT_EQ(km::ob::referenceCount(firstObject), 2);

    ASSERT_TRUE(client_.SetClientEvent(1, kAsioSlot, second));
    PKEVENT secondObject = adapter().GetClientEvent(kAsioSlot);
    EXPECT_NE(secondObject, firstObject);
    EXPECT_EQ(km::ob::referenceCount(firstObject), 1);
    EXPECT_EQ(km::ob::referenceCount(secondObject), 2);

    // The same event again holds it once, not twice.
    ASSERT_TRUE(client_.SetClientEvent(1, kAsioSlot, second));
    EXPECT_EQ(km::ob::referenceCount(secondObject), 2);
}

// Closing --------------------------------------------------------------------------------------

struct CloseCase {
    const char* name;
    bool mapThroughOther;  // the mapping is made through the other file, else the client's
    bool registerEvent;    // the client registers the slot-2 event
    bool closeOther;       // the other file closes, else the client's
    bool mappingReleased;  // what the close takes back
    bool eventReleased;
};

class ClosingAFile : public SharedBuffers, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ClosingAFile, ReleasesWhatThatFileMadeAndNothingElse) {
    const CloseCase& c = GetParam();
    CDeviceInterface& mapper = c.mapThroughOther ? other_ : client_;
    ASSERT_NE(map(mapper), nullptr);
    HANDLE event = newEvent();
    if (c.registerEvent) {
        ASSERT_TRUE(client_.SetClientEvent(1, kAsioSlot, event));
    }

    close(c.closeOther ? other_ : client_);

    EXPECT_EQ(!poolMapped(), c.mappingReleased);
    EXPECT_EQ(km::liveViews(), before_.views + (c.mappingReleased ? 0 : 1));
    EXPECT_EQ(adapter().GetClientEvent(kAsioSlot) == nullptr, c.eventReleased || !c.registerEvent);
}

INSTANTIATE_TEST_SUITE_P(SharedBuffers, ClosingAFile,
                         ::testing::Values(
                             // The rule for the event owner: its close takes the event and the mapping.
                             CloseCase{"EventOwnerWithItsMapping", false, true, false, true, true},
                             CloseCase{"EventOwnerWithAnotherFilesMapping", true, true, false, true, true},
                             // A mapping's own file takes it back even with no event registered.
                             CloseCase{"MapperWithoutEvent", false, false, false, true, false},
                             CloseCase{"OtherMapperWhileTheClientHoldsTheEvent", true, true, true, true, false},
                             // Any other file's close changes nothing.
                             CloseCase{"UnrelatedFile", false, true, true, false, false},
                             CloseCase{"UnrelatedFileWithoutEvent", false, false, true, false, false}),
                         CaseName());

// Channel addresses -------------------------------------------------------------------------------

struct AddressCase {
    const char* name;
    intptr_t offset;  // from the view's start
    bool accepted;
};

class ChannelAddress : public SharedBuffers, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(ChannelAddress, IsTranslatedOnlyWhenTheLargestHalfFitsInTheView) {
    const AddressCase& c = GetParam();
    PUCHAR view = map(client_);
    ASSERT_NE(view, nullptr);
    const velmo::ChannelRecord* record = adapter().GetChannelRecord(kPlayback, kAsioClient, 1);
    const LONG* untouched = record->half[1].samples;

    ASSERT_TRUE(client_.SetAsioBuffer(0, 1, 1, kStride, view + c.offset));
    if (c.accepted) {
        EXPECT_EQ(reinterpret_cast<PUCHAR>(record->half[1].samples), engine().SharedPool() + c.offset);
    } else {
        EXPECT_EQ(record->half[1].samples, untouched);
    }
}

INSTANTIATE_TEST_SUITE_P(SharedBuffers, ChannelAddress,
                         ::testing::Values(AddressCase{"AtTheStart", 0, true},
                                           AddressCase{"EndingAtTheEnd", intptr_t(kPoolBytes - kExtent), true},
                                           AddressCase{"BelowTheView", -4, false},
                                           AddressCase{"OneSamplePastTheEnd", intptr_t(kPoolBytes - kExtent + 4),
                                                       false},
                                           AddressCase{"FarPastTheEnd", intptr_t(kPoolBytes) * 4, false},
                                           AddressCase{"BetweenSamples", 2, false}),
                         CaseName());

TEST_F(SharedBuffers, ChannelAddressesAreRefusedWithoutAMapping) {
    PUCHAR view = map(client_);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(client_.UnmapSharedBuffer(view));
    ASSERT_TRUE(client_.SetAsioBuffer(1, 0, 0, kStride, view));
    EXPECT_EQ(adapter().GetChannelRecord(kCapture, kAsioClient, 0)->half[0].samples, nullptr);
}

// The event paces the client: the capture half sets it, the playback half does not.
TEST_F(SharedBuffers, TheEventIsSetOnceForEachCaptureHalf) {
    HANDLE event = newEvent();
    ASSERT_TRUE(client_.SetClientEvent(1, kAsioSlot, event));
    MixingEngine& e = engine();
    // The test is the isochronous engine: each half under the buffer lock.
    auto half = [&e](void (MixingEngine::*operation)(ULONG), ULONG which) {
        e.LockBuffers();
        (e.*operation)(which);
        e.UnlockBuffers();
    };
    for (ULONG which : {0u, 1u, 0u}) {
        SCOPED_TRACE("half " + std::to_string(which));
        half(&MixingEngine::FillPlaybackBuffer, which);
        EXPECT_FALSE(signalled(event));
        half(&MixingEngine::ProcessCaptureBuffer, which);
        EXPECT_TRUE(signalled(event));
        EXPECT_FALSE(signalled(event));
    }
    ASSERT_TRUE(client_.SetClientEvent(0, kAsioSlot, event));
    half(&MixingEngine::ProcessCaptureBuffer, 1);
    EXPECT_FALSE(signalled(event));
}

// A release waits out a signal that read the slot just before: under the
// sanitizers a dropped reference under a running KeSetEvent shows at once.
TEST_F(SharedBuffers, AnEventReleasedWhileTheEngineSignalsItStaysValidForTheSignal) {
    std::atomic<bool> done{false};
    std::thread engineSide([&] {
        while (!done.load()) adapter().SignalClientEvent(kAsioSlot);
    });
    for (int round = 0; round < 200; ++round) {
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        ASSERT_TRUE(client_.SetClientEvent(1, kAsioSlot, event));
        // The handle goes first: the slot's reference is the last one.
        CloseHandle(event);
        ASSERT_TRUE(client_.SetClientEvent(0, kAsioSlot, nullptr));
    }
    done.store(true);
    engineSide.join();
}

// Streaming -----------------------------------------------------------------------------------

// The device plays its output back into its input, so what the client writes
// in its view comes out at the device and comes back into its capture buffers.
class StreamingThroughTheView : public SharedBuffers {
protected:
    static device::Config loopback() {
        device::Config config;
        config.analog.capture = device::CaptureSource::Loopback;
        return config;
    }
    StreamingThroughTheView() : SharedBuffers(loopback()) {}

    // Buffer b of the client's layout: one channel of one half, the largest
    // half apart; outputs 0 to 3 (left 0, 1, right 0, 1), inputs 4 to 7.
    static constexpr ULONG kBufferBytes = 8192 * 4;
    static LONG* buffer(PUCHAR view, ULONG b) { return reinterpret_cast<LONG*>(view + b * kBufferBytes); }
    void place(PUCHAR view) {
        for (ULONG input = 0; input < 2; ++input)
            for (ULONG channel = 0; channel < 2; ++channel)
                for (ULONG half = 0; half < 2; ++half)
                    ASSERT_TRUE(client_.SetAsioBuffer(input, channel, half, kStride,
                                                      buffer(view, input * 4 + channel * 2 + half)));
    }
    void fill(PUCHAR view, LONG left, LONG right) {
        for (ULONG half = 0; half < 2; ++half) {
            std::fill_n(buffer(view, half), 8192, left);
            std::fill_n(buffer(view, 2 + half), 8192, right);
        }
    }
    void setRunning(bool run) {
        whileTimePasses(
            &clock(), [&] { ASSERT_TRUE(client_.SetAsioRunState(run ? 1 : 0, 3, 3)); }, "ASIO run state");
    }
    // Whether the last `count` frames the device played are all (left, right).
    bool devicePlayed(LONG left, LONG right, size_t count) {
        const std::vector<device::Frame> played = rig_.device().recentPlayback();
        if (played.size() < count) return false;
        for (size_t i = played.size() - count; i < played.size(); ++i)
            if (played[i].left != left || played[i].right != right) return false;
        return true;
    }

    // The client's start as the ASIO driver makes it: map, event, buffers,
    // run, then its first output in both halves (the start cleared the pool).
    void startStreaming() {
        view_ = map(client_);
        ASSERT_NE(view_, nullptr);
        event_ = newEvent();
        ASSERT_TRUE(client_.SetClientEvent(1, kAsioSlot, event_));
        place(view_);
        setRunning(true);
        fill(view_, kLeft, kRight);
    }

    static constexpr LONG kLeft = 0x12345600;
    static constexpr LONG kRight = -0x6543ab00;
    PUCHAR view_ = nullptr;
    HANDLE event_ = nullptr;
};

TEST_F(StreamingThroughTheView, WhatTheClientWritesIsPlayedAndCaptureLandsInItsView) {
    ASSERT_NO_FATAL_FAILURE(startStreaming());

    ULONG frames = 0;
    ASSERT_TRUE(client_.GetBufferFrames(&frames));
    clock().advance(100 * km::kMillisecond);
    EXPECT_TRUE(devicePlayed(kLeft, kRight, frames)) << "the device did not play the client's samples";
    EXPECT_TRUE(signalled(event_));
    // Both capture halves were written by now; the loop-back brought the output home.
    for (ULONG half = 0; half < 2; ++half) {
        SCOPED_TRACE("capture half " + std::to_string(half));
        EXPECT_EQ(buffer(view_, 4 + half)[frames - 1], kLeft);
        EXPECT_EQ(buffer(view_, 6 + half)[frames - 1], kRight);
    }
    setRunning(false);
}

// A client whose file closes while it streams is stopped with it: the engine
// stops, nothing plays its samples, and the mapping and event are gone.
TEST_F(StreamingThroughTheView, ClosingTheClientsFileWhileItStreamsStopsIt) {
    ASSERT_NO_FATAL_FAILURE(startStreaming());
    clock().advance(50 * km::kMillisecond);
    ASSERT_TRUE(engine().Streaming());

    close(client_);
    EXPECT_FALSE(engine().Streaming());
    EXPECT_EQ(engine().AnyClientActive(), 0u);
    EXPECT_FALSE(poolMapped());
    EXPECT_EQ(adapter().GetClientEvent(kAsioSlot), nullptr);
}

}  // namespace
}  // namespace velmo::testing
