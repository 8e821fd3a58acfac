// Isochronous transfers on the manual clock: which microframe each packet
// goes in, when a transfer completes, what IN and OUT packets carry, the
// order of completions, resubmission from the completion routine, refusals,
// an idle bus, and no allocation once streaming.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/km/pool.h"
#include "tests/usb_iso/iso_test_support.h"

namespace isotest {
namespace {

std::vector<uint64_t> microframesOf(const std::vector<StreamingFake::Packet>& packets) {
    std::vector<uint64_t> out;
    for (const auto& p : packets) out.push_back(p.microframe);
    return out;
}

// The second argument is a count, not an end: range(1, 7) gives 1 to 7.
std::vector<uint64_t> range(uint64_t first, uint64_t count) {
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < count; ++i) out.push_back(first + i);
    return out;
}

using IsoSchedule = ScheduleTest;

TEST_F(IsoSchedule, AnInTransferTakesOnePacketPerMicroframeAndCompletesAfterItsLast) {
    // Alternate setting 1 of interface 2 provides the streaming IN pipe. Its handle comes from
    // this selection, so it has to happen before a transfer is built.
    const USBD_PIPE_HANDLE in = select(2, 1);
    // The length depends on the microframe, so the lengths in the URB tell when each packet went:
    // 41 means microframe 1, 48 means microframe 8.
    device.inLength = [](uint64_t m, size_t) { return uint32_t(40 + m); };
    Transfer& t = transfer(1);
    t.isochronous(in, true, std::vector<ULONG>(8, 1024));
    EXPECT_EQ(t.submit(), STATUS_PENDING);
    EXPECT_EQ(t.urb().UrbHeader.Status, USBD_STATUS_PENDING);

    // Submitted in microframe 0, the transfer starts in microframe 1, so eight steps carry seven
    // of its eight packets and it must still be pending.
    step(8);  // microframes 0..7 have ended; the last packet goes in microframe 8
    EXPECT_EQ(microframesOf(device.in), range(1, 7));
    EXPECT_TRUE(log.empty());
    step();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].microframe, 8u);
    EXPECT_EQ(log[0].status, STATUS_SUCCESS);
    EXPECT_EQ(log[0].usbd, USBD_STATUS_SUCCESS);
    // Completion routines run at DISPATCH_LEVEL here, as they may on a real bus, so they must not
    // wait or touch pageable memory.
    EXPECT_EQ(log[0].irql, DISPATCH_LEVEL);
    EXPECT_EQ(t.iso().StartFrame, 0u) << "microframe 1 lies in frame 0";
    EXPECT_EQ(t.iso().ErrorCount, 0u);
    for (ULONG i = 0; i < 8; ++i) {
        EXPECT_EQ(t.packet(i).Length, 41 + i) << "packet " << i;
        EXPECT_EQ(t.packet(i).Status, USBD_STATUS_SUCCESS);
        // Each packet keeps its own offset of 1024 * i even though the device sent far less; the
        // data is not packed together.
        EXPECT_EQ(t.buffer()[1024 * i], uint8_t(1 + i)) << "the device's bytes at the packet's offset";
    }
}

TEST_F(IsoSchedule, TransfersOnOnePipeBookConsecutiveMicroframesAndAnIdlePipeStartsInTheNext) {
    const USBD_PIPE_HANDLE in = select(2, 1);
    // All three are queued before the clock moves. With four packets each they take microframes 1
    // to 4, 5 to 8 and 9 to 12, and complete in the last of each span.
    for (int id = 0; id < 3; ++id) {
        Transfer& t = transfer(id);
        t.isochronous(in, true, std::vector<ULONG>(4, 1024));
        ASSERT_EQ(t.submit(), STATUS_PENDING);
    }
    step(20);
    EXPECT_EQ(microframesOf(device.in), range(1, 12));
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].microframe, 4u);
    EXPECT_EQ(log[1].microframe, 8u);
    EXPECT_EQ(log[2].microframe, 12u);

    // Idle since microframe 12: the next one starts right after the current.
    step(3);
    // Read before submitting, because the expected start is counted from the microframe the
    // submission falls in.
    const uint64_t now = microframe();
    transfers[0]->isochronous(in, true, {1024, 1024});
    ASSERT_EQ(transfers[0]->submit(), STATUS_PENDING);
    // One step for the current microframe, two for the packets and one to spare. The last two IN
    // records are then those of this transfer.
    step(4);
    const std::vector<StreamingFake::Packet> last(device.in.end() - 2, device.in.end());
    EXPECT_EQ(microframesOf(last), range(now + 1, 2)) << "submitted in microframe " << now;
}

TEST_F(IsoSchedule, OutPacketsReachTheDeviceAsSentAndOversizedOnesFail) {
    const USBD_PIPE_HANDLE out = select(1, 1);
    Transfer& t = transfer(1);
    // A normal packet, a shorter one, one above the maximum, an empty one and a normal one again.
    // The last two show that the transfer goes on after a failed packet and that an empty packet
    // still takes its microframe.
    t.isochronous(out, false, {48, 40, kIsoMaxPacket + 8, 0, 48});
    for (size_t i = 0; i < t.buffer().size(); ++i) t.buffer()[i] = uint8_t(i);
    ASSERT_EQ(t.submit(), STATUS_PENDING);
    step(7);
    ASSERT_EQ(log.size(), 1u);
    ASSERT_EQ(device.out.size(), 5u);
    ULONG offset = 0;
    for (ULONG i = 0; i < 5; ++i) {
        const ULONG length = t.packet(i).Length;
        // OUT packets lie back to back, so the running offset finds each one's bytes. The
        // oversized packet is compared in full too: it reaches the device and still gets an error
        // status.
        EXPECT_EQ(device.out[i].data, Bytes(t.buffer().begin() + offset, t.buffer().begin() + offset + length)) << i;
        EXPECT_EQ(t.packet(i).Status, i == 2 ? USBD_STATUS_BUFFER_OVERRUN : USBD_STATUS_SUCCESS) << i;
        offset += length;
    }
    EXPECT_EQ(t.iso().ErrorCount, 1u);
    EXPECT_EQ(log[0].usbd, USBD_STATUS_SUCCESS) << "one failed packet does not fail the transfer";

    // Now both packets are too long. With none successful, the transfer as a whole fails, in
    // contrast to the single failure above.
    t.isochronous(out, false, {kIsoMaxPacket + 1, kIsoMaxPacket + 1});
    ASSERT_EQ(t.submit(), STATUS_PENDING);
    step(3);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].usbd, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(log[1].status, STATUS_DEVICE_DATA_ERROR);
}

TEST_F(IsoSchedule, InPacketsOfferAtMostAMaximumPacketAndADeviceSendingMoreIsCut) {
    const USBD_PIPE_HANDLE in = select(2, 1);
    std::vector<size_t> rooms;
    // Runs once for each packet. The second call sees a room of 16 and answers 20, four more than
    // fit; the other answers 8.
    device.inLength = [&](uint64_t, size_t room) {
        rooms.push_back(room);
        return rooms.size() == 2 ? uint32_t(room + 4) : uint32_t(8);
    };
    Transfer& t = transfer(1);
    // The first packet has room for two maximum packets, yet the device must be offered one. The
    // second offers its own 16 bytes, which is below the maximum.
    t.isochronous(in, true, {2 * kIsoMaxPacket, 16});
    ASSERT_EQ(t.submit(), STATUS_PENDING);
    step(3);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(rooms, (std::vector<size_t>{kIsoMaxPacket, 16}));
    EXPECT_EQ(t.packet(0).Length, 8u);
    EXPECT_EQ(t.packet(1).Status, USBD_STATUS_BUFFER_OVERRUN);
    // The length is cut to the room, so the driver never sees a count larger than the space it
    // gave.
    EXPECT_EQ(t.packet(1).Length, 16u);
}

TEST_F(IsoSchedule, InCompletesBeforeOutInTheSameMicroframe) {
    const USBD_PIPE_HANDLE out = select(1, 1);
    const USBD_PIPE_HANDLE in = select(2, 1);
    // Playback is submitted first and both transfers have four packets, so they end in the same
    // microframe. Capture first in the log therefore comes from direction, not from the order of
    // submission.
    Transfer& playback = transfer(1);
    playback.isochronous(out, false, std::vector<ULONG>(4, 48));
    Transfer& capture = transfer(2);
    capture.isochronous(in, true, std::vector<ULONG>(4, 1024));
    ASSERT_EQ(playback.submit(), STATUS_PENDING);
    ASSERT_EQ(capture.submit(), STATUS_PENDING);
    step(6);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].id, 2);
    EXPECT_EQ(log[1].id, 1);
    EXPECT_EQ(log[0].microframe, log[1].microframe);
}

// The engine's way: three transfers in flight, each resubmitted from its own
// completion routine, playback sized by the last capture transfer.
TEST_F(IsoSchedule, ResubmittingFromTheCompletionRoutineKeepsEveryMicroframeBusy) {
    const USBD_PIPE_HANDLE out = select(1, 1);
    const USBD_PIPE_HANDLE in = select(2, 1);
    // Seven packets of 40 and one of 48 in every eight microframes: a pattern that can be
    // recognised when playback repeats it.
    device.inLength = [](uint64_t m, size_t) { return uint32_t(m % 8 == 0 ? 48 : 40); };
    // Playback starts with 44, a size capture never delivers, so packets sized before the first
    // feedback can be told from those sized after it.
    std::vector<ULONG> feedback(8, 44);
    for (int id = 0; id < 3; ++id) {
        Transfer& capture = transfer(id);
        capture.isochronous(in, true, std::vector<ULONG>(8, 1024));
        capture.onComplete = [&, in](Transfer& t) {
            // The lengths are read out before the transfer is built again, since building it sets
            // up its packets for the next round. Capture completes before playback in the same
            // microframe, so playback finds the new values.
            for (ULONG i = 0; i < 8; ++i) feedback[i] = t.packet(i).Length;
            t.isochronous(in, true, std::vector<ULONG>(8, 1024));
            EXPECT_EQ(t.submit(), STATUS_PENDING);
        };
        // Ids from 10 up mark playback, which lets the order check below pick out capture by id <
        // 10.
        Transfer& playback = transfer(10 + id);
        playback.isochronous(out, false, feedback);
        playback.onComplete = [&, out](Transfer& t) {
            t.isochronous(out, false, feedback);
            EXPECT_EQ(t.submit(), STATUS_PENDING);
        };
    }
    for (auto& t : transfers) ASSERT_EQ(t->submit(), STATUS_PENDING);
    step(800);  // 100 ms

    // Stop resubmitting before looking: a failed ASSERT must not leave the
    // routines running on this frame's locals.
    for (auto& t : transfers) t->onComplete = nullptr;
    // Up to three transfers of eight packets are queued on each pipe, 24 microframes in all, so 30
    // let them run out.
    step(30);

    // The 800 steps cover microframes 0 to 799, and 1 is the first that can carry a packet. The
    // comparison looks at these 799 alone, because the run-out adds more.
    const std::vector<uint64_t> busy = range(1, 799);
    EXPECT_TRUE(std::equal(busy.begin(), busy.end(), microframesOf(device.in).begin()));
    EXPECT_TRUE(std::equal(busy.begin(), busy.end(), microframesOf(device.out).begin()));
    // Eight packets a transfer give about 100 completions in each direction over 800 microframes;
    // the bound leaves some slack.
    ASSERT_GE(log.size(), 190u);
    std::vector<int> captureOrder;
    for (const Completion& c : log) {
        // A depth of 2 would mean that submit() completed a transfer while its routine was still
        // running, which could recurse without end.
        EXPECT_EQ(c.depth, 1) << "a resubmission never completes inside its own completion";
        EXPECT_EQ(c.status, STATUS_SUCCESS);
        if (c.id < 10) captureOrder.push_back(c.id);
    }
    for (size_t i = 0; i < captureOrder.size(); ++i) ASSERT_EQ(captureOrder[i], int(i % 3)) << i;
    // Playback after the first capture transfers went out with capture's sizes.
    for (const auto& p : device.out) {
        // The first three playback transfers were sized with 44 and fill microframes 1 to 24. The
        // one resubmitted in microframe 8 carries the sizes captured in 1 to 8 and goes out in 25
        // to 32, so 32 must carry 48 bytes, as 8 did.
        if (p.microframe > 24) {
            ASSERT_EQ(p.data.size(), p.microframe % 8 == 0 ? 48u : 40u) << p.microframe;
        }
    }
}

TEST_F(IsoSchedule, ALoneTransferResubmittedFromItsCompletionGoesOnInTheVeryNextMicroframe) {
    const USBD_PIPE_HANDLE in = select(2, 1);
    Transfer& t = transfer(1);
    t.isochronous(in, true, std::vector<ULONG>(4, 1024));
    int rounds = 0;
    t.onComplete = [&](Transfer& self) {
        // True for the first three completions, so the transfer runs four times: 4 x 4 packets
        // fill microframes 1 to 16. The pipe is empty at each completion, and a start counted one
        // microframe later would leave a gap.
        if (++rounds < 4) {
            EXPECT_EQ(self.submit(), STATUS_PENDING);
        }
    };
    ASSERT_EQ(t.submit(), STATUS_PENDING);
    step(30);
    EXPECT_EQ(microframesOf(device.in), range(1, 16));
}

TEST_F(IsoSchedule, TheBusStopsAllocatingOnceStreaming) {
    const USBD_PIPE_HANDLE in = select(2, 1);
    const USBD_PIPE_HANDLE out = select(1, 1);
    for (int id = 0; id < 6; ++id) {
        Transfer& t = transfer(id);
        // Ids 0 to 2 capture and 3 to 5 play back, so both directions are busy while allocations
        // are counted.
        const bool capture = id < 3;
        // Three transfers of 40 packets make a round of 120 microframes, so the 400 warm-up steps
        // cover three rounds.
        t.isochronous(capture ? in : out, capture, std::vector<ULONG>(40, capture ? 1024 : 48));
        t.onComplete = [](Transfer& self) { EXPECT_EQ(self.submit(), STATUS_PENDING); };
    }
    for (auto& t : transfers) ASSERT_EQ(t->submit(), STATUS_PENDING);
    step(400);  // warm-up: every transfer has gone round a few times
    const uint64_t before = km::pool::books().allocationsMade;
    step(8000);
    // Read before the transfers wind down, so the count covers steady streaming alone.
    const uint64_t after = km::pool::books().allocationsMade;
    // Resubmission stops before the checks, and the 200 steps after it outlast the 120 microframes
    // that can still be queued.
    for (auto& t : transfers) t->onComplete = nullptr;
    step(200);
    EXPECT_EQ(after, before);
    // Guards against an empty success: the count would also stay the same if nothing had been
    // streaming. 8400 microframes at 40 packets a transfer give 210 completions in each direction.
    EXPECT_GE(log.size(), 400u);
}

TEST_F(IsoSchedule, AnIdleBusSchedulesNothingAndAStreamingSettingKeepsTheClockRunning) {
    step(100);
    EXPECT_TRUE(device.microframes.empty()) << "configured, nothing selected for streaming";

    select(2, 1);
    step(10);
    EXPECT_EQ(device.microframes.size(), 10u) << "the device's clock runs with no transfer queued";
    // Alternate setting 0 ends streaming on this interface, and with it the need to run the
    // schedule.
    select(2, 0);
    const size_t seen = device.microframes.size();
    step(100);
    // One more microframe is allowed for the step under way when the setting changed.
    EXPECT_LE(device.microframes.size(), seen + 1);
    select(1, 1);
    step(3);
    // The last microframe the device saw is the one before the current. Had numbering stopped
    // during the pause, it would be about a hundred behind.
    EXPECT_EQ(device.microframes.back() + 1, microframe()) << "numbering follows the clock across the pause";
}

TEST_F(IsoSchedule, MalformedTransfersAreRefusedAtOnceAndNeverReachTheDevice) {
    const USBD_PIPE_HANDLE in = select(2, 1);
    const USBD_PIPE_HANDLE out = select(1, 1);
    const struct {
        const char* name;
        // Each builder makes a usable transfer for the pipe and then breaks one rule. The pipes
        // are captured by reference, which works because the table does not outlive them.
        std::function<void(Transfer&)> build;
        USBD_STATUS usbd;
        NTSTATUS status;
    } cases[] = {
        {"UnknownPipe", [](Transfer& t) { t.isochronous(reinterpret_cast<USBD_PIPE_HANDLE>(0x1234), true, {1024}); },
         USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_HANDLE},
        {"InOnAnOutPipe", [&](Transfer& t) { t.isochronous(out, true, {1024}); }, USBD_STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        {"NoPackets",
         [&](Transfer& t) {
             t.isochronous(in, true, {1024});
             t.iso().NumberOfPackets = 0;
         },
         USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"MorePacketsThanTheUrbHolds",
         [&](Transfer& t) {
             t.isochronous(in, true, {1024, 1024});
             // The URB was built with room for two packet entries, so a count of 3 would read
             // behind it.
             t.iso().NumberOfPackets = 3;
         },
         USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"PacketBeyondTheBuffer",
         [&](Transfer& t) {
             t.isochronous(in, true, {1024, 1024});
             // One byte too far: 1025 + 1024 = 2049 in a buffer of 2048.
             t.packet(1).Offset = 1025;
         },
         USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"StartFrameChosenByTheDriver",
         [&](Transfer& t) {
             t.isochronous(in, true, {1024});
             // Without this flag the driver asks for its own StartFrame, which this bus refuses
             // instead of starting as soon as it can.
             t.iso().TransferFlags &= ~USBD_START_ISO_TRANSFER_ASAP;
         },
         USBD_STATUS_BAD_START_FRAME, STATUS_INVALID_PARAMETER},
        {"MemoryDescriptorList",
         [&](Transfer& t) {
             t.isochronous(in, true, {1024});
             // Any non-null value will do. This one points at plain buffer bytes, so the bus must
             // refuse it without looking inside.
             t.iso().TransferBufferMDL = reinterpret_cast<PMDL>(t.buffer().data());
         },
         USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"BulkTransferOnAnIsochronousPipe", [&](Transfer& t) { t.bulk(in, true, 64); }, USBD_STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        {"IsochronousTransferOnABulkPipe", [&](Transfer& t) { t.isochronous(bulkIn, true, {512}); },
         USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
    };
    // Compared as a difference, so failures counted before this point do not matter.
    const uint64_t failedBefore = bus->counters().urbsFailed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Transfer& t = transfer(0);
        c.build(t);
        EXPECT_EQ(t.submit(), c.status) << km::statusName(c.status);
        EXPECT_FALSE(t.pending()) << "completed before IoCallDriver returned";
        EXPECT_EQ(t.urb().UrbHeader.Status, c.usbd);
    }
    // Give a transfer that was wrongly queued the time to reach the device before checking that
    // none did.
    step(5);
    EXPECT_TRUE(device.in.empty());
    EXPECT_TRUE(device.out.empty());
    // Each refusal must count as exactly one failed URB.
    EXPECT_EQ(bus->counters().urbsFailed - failedBefore, std::size(cases));
}

TEST_F(IsoSchedule, ARefusalFromInsideACompletionRoutineWaitsForTheNextMicroframe) {
    const USBD_PIPE_HANDLE in = select(2, 1);
    Transfer& t = transfer(1);
    t.isochronous(in, true, {1024});
    int resubmissions = 0;
    t.onComplete = [&](Transfer& self) {
        // A driver that keeps resubmitting a transfer the bus refuses.
        if (++resubmissions > 5) return;
        self.iso().NumberOfPackets = 0;
        // The same fault submitted from outside a completion routine fails at once. From inside it
        // returns STATUS_PENDING and completes later, so the routine is not entered again while it
        // still runs.
        EXPECT_EQ(self.submit(), STATUS_PENDING);
    };
    ASSERT_EQ(t.submit(), STATUS_PENDING);
    // The good transfer ends in microframe 1 and the refusals follow in 2 to 6, so ten steps are
    // enough.
    step(10);
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].usbd, USBD_STATUS_SUCCESS);
    for (size_t i = 1; i < log.size(); ++i) {
        EXPECT_EQ(log[i].usbd, USBD_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(log[i].depth, 1);
        // Spreading the refusals over time keeps a driver that resubmits for ever from holding up
        // the clock.
        EXPECT_EQ(log[i].microframe, log[i - 1].microframe + 1) << "one refusal per microframe";
    }
}

}  // namespace
}  // namespace isotest
