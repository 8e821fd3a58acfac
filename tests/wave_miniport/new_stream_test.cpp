// Opening streams: which pins take one, one stream per pin, a device that
// shows only its firmware-update interface, what NewStream hands out and what
// each interface id of a stream gives, and every allocation failure ending
// with the described status and nothing left allocated.
#include <gtest/gtest.h>

#include <string>

#include "device/variants.h"
#include "driver/wave/miniport_wave_stream.h"
#include "platform/km/pool.h"
#include "tests/wave_miniport/wave_fixture.h"

namespace wavetest {
namespace {

// Each test asks the miniport for a stream, through the fixture's open or by calling NewStream
// directly, and checks the status together with the stream, DMA channel and service group that
// came back. An open stream occupies its pin until its references are gone, so a test calls
// release, or lets the OpenStream leave scope, before it opens that pin again. The allocation
// tests arm the pool to fail one chosen allocation, disarm it right after the call under test, and
// compare snapshots of the pool's counters to find anything left behind.
class NewStream : public WaveTest {};

// Two 16-bit channels make 4 bytes a frame. Pins 0 and 2 both accept this format, so a refusal in
// a test that uses it comes from the pin, the slot or an allocation, not from the format.
const KSDATAFORMAT_WAVEFORMATEX kFormat = pcmFormat(2, 48000, 16);

TEST_F(NewStream, OnlyThePlaybackAndCapturePinsTakeStreams) {
    struct Case {
        ULONG pin;
        NTSTATUS status;
    };
    // 0xFFFFFFFF is the largest ULONG; a range check done in signed arithmetic would read it as -1
    // and let it through.
    const Case cases[] = {{0, STATUS_SUCCESS},           {1, STATUS_INVALID_PARAMETER},
                          {2, STATUS_SUCCESS},           {3, STATUS_INVALID_PARAMETER},
                          {4, STATUS_INVALID_PARAMETER}, {0xFFFFFFFF, STATUS_INVALID_PARAMETER}};
    for (const Case& c : cases) {
        // The stream closes when s leaves scope at the end of each turn, so pin 2 is tried with
        // pin 0 already free.
        OpenStream s = open(c.pin, &kFormat);
        EXPECT_EQ(s.status, c.status) << "pin " << c.pin << ": " << km::statusName(s.status);
        EXPECT_EQ(bool(s), c.status == STATUS_SUCCESS) << "pin " << c.pin;
    }
}

TEST_F(NewStream, ACaptureFlagThatContradictsThePinIsRefused) {
    OpenStream s;
    // NewStream is called directly because open takes no capture flag. Pin 0 is the playback pin,
    // so TRUE contradicts it; the second call turns the contradiction round with pin 2 and FALSE.
    s.status = miniport().NewStream(&s.stream, nullptr, NonPagedPool, 0, TRUE, &kFormat.DataFormat, &s.dma, &s.group);
    EXPECT_EQ(s.status, STATUS_INVALID_PARAMETER);
    s.status = miniport().NewStream(&s.stream, nullptr, NonPagedPool, 2, FALSE, &kFormat.DataFormat, &s.dma, &s.group);
    EXPECT_EQ(s.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(s.stream, nullptr);
}

TEST_F(NewStream, ASecondStreamOnAPinIsRefusedUntilTheFirstCloses) {
    OpenStream first = open(0, &kFormat);
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    // A busy pin answers STATUS_UNSUCCESSFUL, which a caller can tell from the
    // STATUS_INVALID_PARAMETER of a wrong pin, and all three outputs stay null.
    OpenStream second = open(0, &kFormat);
    EXPECT_EQ(second.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(second.stream, nullptr);
    EXPECT_EQ(second.dma, nullptr);
    EXPECT_EQ(second.group, nullptr);

    OpenStream capture = open(2, &kFormat);
    EXPECT_EQ(capture.status, STATUS_SUCCESS) << "the capture pin has a slot of its own";
    EXPECT_EQ(open(2, &kFormat).status, STATUS_UNSUCCESSFUL);

    // Released by hand, since first would otherwise keep the slot until the end of the test. The
    // refused second holds nothing and needs no release.
    first.release();
    EXPECT_EQ(open(0, &kFormat).status, STATUS_SUCCESS) << "a closed stream gives its slot back";
}

// A paused stream has no channels active, so the adapter alone would let a
// stream in the other direction move the device's clock under it.
TEST_F(NewStream, TheOtherDirectionOpensOnlyAtTheRateOfAnOpenStream) {
    OpenStream playback = openPlayback(16, 48000);
    ASSERT_EQ(playback.status, STATUS_SUCCESS);
    // Only the rate differs from what the device supports alone: 96000 against the 48000 of the
    // open playback stream. The check after it shows that the refused call did not move the
    // adapter first.
    EXPECT_EQ(openCapture(16, 96000).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(adapter().GetCurrentRate(), 48000u);
    OpenStream capture = openCapture(24, 48000);
    EXPECT_EQ(capture.status, STATUS_SUCCESS) << "the same rate in another width is fine";
    // Both streams must close before the last attempt, because either of them still open would
    // hold the rate at 48000.
    capture.release();
    playback.release();
    EXPECT_EQ(openCapture(16, 96000).status, STATUS_SUCCESS) << "alone, a stream may move the rate";
    EXPECT_EQ(adapter().GetCurrentRate(), 96000u);
}

TEST_F(NewStream, TheSlotIsHeldWhileAnyInterfaceOfTheStreamIs) {
    OpenStream first = open(0, &kFormat);
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    // The port lets go of the stream interface first; the DMA channel keeps it open.
    std::exchange(first.stream, nullptr)->Release();
    EXPECT_EQ(open(0, &kFormat).status, STATUS_UNSUCCESSFUL);
    // std::exchange has already set the stream pointer to null, so release drops the remaining
    // references without releasing the stream interface twice.
    first.release();
    EXPECT_EQ(open(0, &kFormat).status, STATUS_SUCCESS);
}

TEST_F(NewStream, MissingOutputsAreAnInvalidParameter) {
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    const KSDATAFORMAT* format = &kFormat.DataFormat;
    // Each of the three calls leaves out one output and passes the other two, so every null check
    // is exercised separately.
    EXPECT_EQ(miniport().NewStream(nullptr, nullptr, NonPagedPool, 0, FALSE, format, &dma, &group),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(miniport().NewStream(&stream, nullptr, NonPagedPool, 0, FALSE, format, nullptr, &group),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(miniport().NewStream(&stream, nullptr, NonPagedPool, 0, FALSE, format, &dma, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(open(0, &kFormat).status, STATUS_SUCCESS) << "nothing was left occupied";
}

// A plain TEST with its own rig, because the device variant has to be chosen before the rig
// starts.
TEST(NewStreamDfuOnly, AFirmwareUpdateOnlyDeviceOpensNoStream) {
    velmo::testing::Rig rig(*device::variantByName("dfu-only"));
    ASSERT_EQ(rig.start(), STATUS_SUCCESS);
    ASSERT_EQ(rig.adapter()->IsDfuOnly(), 1u);
    IMiniportWaveCyclic* miniport = waveMiniportOf(rig);
    ASSERT_NE(miniport, nullptr);
    OpenStream s;
    // Pin, flag and format are the ones that succeed on the fixture's device, which leaves the
    // kind of device as the only reason to refuse.
    s.status = miniport->NewStream(&s.stream, nullptr, NonPagedPool, 0, FALSE, &kFormat.DataFormat, &s.dma, &s.group);
    EXPECT_EQ(s.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(s.stream, nullptr);
    EXPECT_EQ(s.dma, nullptr);
    EXPECT_EQ(s.group, nullptr);
    // The test owns the reference it got from waveMiniportOf and gives it back while the rig still
    // exists.
    miniport->Release();
}

TEST_F(NewStream, HandsOutTheStreamItsDmaChannelAndItsServiceGroup) {
    OpenStream s = open(0, &kFormat);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    ASSERT_NE(s.dma, nullptr);
    ASSERT_NE(s.group, nullptr);
    IServiceGroup* group = nullptr;
    EXPECT_EQ(s.group->QueryInterface(IID_IServiceGroup, reinterpret_cast<PVOID*>(&group)), STATUS_SUCCESS);
    EXPECT_EQ(group, s.group);
    // A successful QueryInterface added a reference, which must be returned here or the group
    // would outlive the stream.
    group->Release();
    // One reference each: the stream's count is the stream's and the DMA channel's.
    s.stream->AddRef();
    // Release returns the count that remains: AddRef raises 2 to 3 and Release brings it back to
    // 2, so the count is read without being changed.
    EXPECT_EQ(s.stream->Release(), 2u);
}

// Each interface id of a stream, asked through each of its interfaces.
TEST_F(NewStream, AStreamAnswersItsThreeInterfacesAndNothingElse) {
    OpenStream s = open(2, &kFormat);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    // Kept as raw addresses, because an object with several interface bases can have a different
    // address for each of them. IUnknown must give the stream's address whichever interface is
    // asked, since callers compare that pointer to identify the object.
    const PVOID streamFace = s.stream;
    const PVOID dmaFace = s.dma;
    const PVOID sinkFace = s.sink();
    ASSERT_NE(sinkFace, nullptr);
    struct Case {
        const char* name;
        const IID* iid;
        PVOID expected;  // null: refused
    };
    const Case cases[] = {
        {"IUnknown", &IID_IUnknown, streamFace},
        {"IMiniportWaveCyclicStream", &IID_IMiniportWaveCyclicStream, streamFace},
        {"IDmaChannel", &IID_IDmaChannel, dmaFace},
        {"IStreamBufferSink", &IID_IStreamBufferSink, sinkFace},
        {"IMiniport", &IID_IMiniport, nullptr},
        {"IMiniportWaveCyclic", &IID_IMiniportWaveCyclic, nullptr},
        {"IServiceSink", &IID_IServiceSink, nullptr},
        {"IAdapterCommon", &IID_IAdapterCommon, nullptr},
    };
    IUnknown* faces[] = {s.stream, s.dma, s.sink()};
    for (IUnknown* face : faces) {
        for (const Case& c : cases) {
            // A non-null start value shows that a refused query writes null instead of leaving the
            // output untouched.
            PVOID object = reinterpret_cast<PVOID>(1);
            const NTSTATUS status = face->QueryInterface(*c.iid, &object);
            EXPECT_EQ(object, c.expected) << c.name;
            if (c.expected) {
                EXPECT_EQ(status, STATUS_SUCCESS) << c.name;
                // Gives back the reference the query added; otherwise the stream would stay open
                // after s is gone.
                static_cast<IUnknown*>(object)->Release();
            } else {
                EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << c.name;
            }
        }
    }
    EXPECT_EQ(s.stream->QueryInterface(IID_IUnknown, nullptr), STATUS_INVALID_PARAMETER);
}

// Allocation failures --------------------------------------------------------------------------

std::string tagText(ULONG tag) { return {char(tag), char(tag >> 8), char(tag >> 16), char(tag >> 24)}; }

// The pool's books by the tags a stream allocates with.
struct Books {
    // live counts every allocation in the pool, the other three only those under one tag. A leak
    // under some other tag therefore still shows in live.
    SIZE_T live, objects, buffers, groups;
    static Books now() {
        return {km::pool::books().liveAllocations, km::pool::liveAllocationsWithTag(km::tag("PcCr")),
                km::pool::liveAllocationsWithTag(km::tag("rGoJ")), km::pool::liveAllocationsWithTag(km::tag("PcSg"))};
    }
    bool operator==(const Books&) const = default;
};

std::string describe(const Books& b) {
    return std::to_string(b.live) + " live (" + std::to_string(b.objects) + " PcCr, " + std::to_string(b.buffers) +
           " rGoJ, " + std::to_string(b.groups) + " PcSg)";
}

// The stream object and its service group are needed; its buffer is not: a
// stream without one opens, with size 0 and a null address.
TEST_F(NewStream, EachAllocationFailureEndsAsDescribedAndLeavesNothingAllocated) {
    // One stream through its whole life first, so that what the adapter and
    // the bus keep from a first start (the selected interfaces' tables, the
    // transfer sizes at the stream's rate) is in the books before they count.
    {
        OpenStream warmUp = open(0, &kFormat);
        ASSERT_EQ(warmUp.status, STATUS_SUCCESS);
        ASSERT_EQ(warmUp.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(warmUp.stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    }
    // Taken after warmUp has left its scope and closed, so no stream is included in the count.
    const Books before = Books::now();
    // Records which of the three allocations were really failed, so that the loop cannot pass by
    // missing one.
    bool failed[3] = {};  // object, buffer, group
    // Fails the first allocation, then the second, and so on, until an open finishes without
    // reaching the nth. If an open made three allocations, turns 1 to 3 would each fail one and
    // turn 4 would end the loop.
    for (uint64_t nth = 1;; ++nth) {
        km::pool::failAllocation(nth);
        OpenStream s = open(0, &kFormat);
        // The outcome is read first and the pool then disarmed, so that SetState, service and
        // release below run with a working pool.
        const bool fired = km::pool::failureFired();
        const ULONG tag = km::pool::failedTag();
        km::pool::failAllocation(0);
        if (!fired) {
            EXPECT_EQ(s.status, STATUS_SUCCESS);
            // Leaving the loop also destroys s and closes this last stream, which the comparison
            // of the books after the loop relies on.
            break;
        }
        SCOPED_TRACE("allocation " + std::to_string(nth) + " (tag " + tagText(tag) + ")");
        if (tag == km::tag("rGoJ")) {
            failed[1] = true;
            ASSERT_EQ(s.status, STATUS_SUCCESS);
            EXPECT_EQ(s.dma->BufferSize(), 0u);
            EXPECT_EQ(s.dma->AllocatedBufferSize(), 0u);
            EXPECT_EQ(s.dma->SystemAddress(), nullptr);
            // A stream without buffer is still serviced safely.
            ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
            service(s);
            // One half is 256 frames of 4 bytes, so the position moves to 1024 although the buffer
            // size is 0.
            EXPECT_EQ(s.position(), 1024u);
            EXPECT_EQ(s.stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        } else {
            // The |= keeps what earlier turns recorded; a plain assignment would clear the flag on
            // the next failure with another tag.
            failed[0] |= tag == km::tag("PcCr");
            failed[2] |= tag == km::tag("PcSg");
            EXPECT_EQ(s.status, STATUS_INSUFFICIENT_RESOURCES) << km::statusName(s.status);
            EXPECT_EQ(s.stream, nullptr);
            EXPECT_EQ(s.dma, nullptr);
            EXPECT_EQ(s.group, nullptr);
        }
        // A stream that opened without its buffer still holds its object and group, so it must
        // close before the books are compared.
        s.release();
        EXPECT_EQ(Books::now(), before) << describe(Books::now()) << " where " << describe(before) << " were";
        // The loop has no condition of its own; this bound ends it if the armed failure fires on
        // every turn.
        ASSERT_LT(nth, 100u) << "NewStream never stopped allocating";
    }
    EXPECT_TRUE(failed[0]) << "the stream object's allocation was failed";
    EXPECT_TRUE(failed[1]) << "the buffer's allocation was failed";
    EXPECT_TRUE(failed[2]) << "the service group's allocation was failed";
    EXPECT_EQ(Books::now(), before) << describe(Books::now());
    EXPECT_EQ(open(0, &kFormat).status, STATUS_SUCCESS) << "every failure gave the slot back";
}

TEST_F(NewStream, AFailedReallocationLeavesTheStreamWithoutBuffer) {
    OpenStream s = open(0, &kFormat);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    const Books held = Books::now();
    km::pool::failAllocation(1);
    // The old buffer is freed before the new one is requested, so a failure leaves the channel
    // with none rather than with the old one. The later request for 4096 bytes shows that the
    // channel can still recover.
    EXPECT_EQ(s.dma->AllocateBuffer(4096, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    km::pool::failAllocation(0);
    EXPECT_EQ(s.dma->BufferSize(), 0u);
    EXPECT_EQ(s.dma->SystemAddress(), nullptr);
    EXPECT_EQ(Books::now().buffers, held.buffers - 1) << "the old buffer went first";
    EXPECT_EQ(s.dma->AllocateBuffer(4096, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(s.dma->BufferSize(), 4096u);
}

}  // namespace
}  // namespace wavetest
