// Bulk transfers on the schedule: one packet per microframe, OUT split into
// maximum packets, IN ended by a short packet or a full buffer, NAKs retried,
// and the errors a device can answer with.
#include <gtest/gtest.h>

#include "tests/usb_iso/iso_test_support.h"

namespace isotest {
namespace {

using BulkSchedule = ScheduleTest;

// Four tries are needed: one packet taken, one NAKed, that one again, then the last 100 bytes.
// Three microframes cannot finish this and five can, which is what the two steps check.
TEST_F(BulkSchedule, OutGoesOutInMaximumPacketsAndCompletesWhenAllIsTaken) {
    Transfer& t = transfer(1);
    t.bulk(bulkOut, false, 2 * kBulkMaxPacket + 100);
    // The low byte of i * 7 takes 256 different values before it repeats, so a lost or doubled
    // byte shows up in the comparison.
    for (size_t i = 0; i < t.buffer().size(); ++i) t.buffer()[i] = uint8_t(i * 7);
    device.bulkAnswers = {{usb::PacketResult::Ok, 0}, {usb::PacketResult::Nak, 0}};
    ASSERT_EQ(t.submit(), STATUS_PENDING);
    step(3);
    EXPECT_TRUE(log.empty()) << "the second packet was NAKed once";
    step(2);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, STATUS_SUCCESS);
    EXPECT_EQ(t.urb().UrbBulkOrInterruptTransfer.TransferBufferLength, 2u * kBulkMaxPacket + 100);
    // Four tries but three entries: the NAKed try is not recorded, and its data must appear once
    // in the joined bytes.
    ASSERT_EQ(device.bulk.size(), 3u);
    Bytes joined;
    for (const auto& p : device.bulk) {
        EXPECT_EQ(p.endpoint, kBulkOut);
        joined.insert(joined.end(), p.data.begin(), p.data.end());
    }
    EXPECT_EQ(device.bulk[2].data.size(), 100u);
    EXPECT_EQ(joined, t.buffer());
}

TEST_F(BulkSchedule, InWaitsThroughNaksAndEndsAtAShortPacketOrAFullBuffer) {
    const struct {
        const char* name;
        ULONG length;
        // When false, a short packet ends the transfer with an error, yet the bytes that arrived
        // are still counted, as the 4 in ShortNotAllowed shows.
        bool shortOk;
        std::deque<usb::PacketOutcome> answers;
        NTSTATUS status;
        USBD_STATUS usbd;
        // What TransferBufferLength must hold afterwards. In MoreThanRoom the device answers 100
        // bytes to a 64-byte buffer, and the count stops at 64.
        ULONG received;
    } cases[] = {
        {"ShortPacket",
         1024,
         true,
         {{usb::PacketResult::Nak, 0}, {usb::PacketResult::Ok, 4}},
         STATUS_SUCCESS,
         USBD_STATUS_SUCCESS,
         4},
        {"FullPacketsThenShort",
         2048,
         true,
         {{usb::PacketResult::Ok, kBulkMaxPacket}, {usb::PacketResult::Ok, 8}},
         STATUS_SUCCESS,
         USBD_STATUS_SUCCESS,
         kBulkMaxPacket + 8},
        {"BufferFilled", 64, true, {{usb::PacketResult::Ok, 64}}, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 64},
        {"ShortNotAllowed",
         1024,
         false,
         {{usb::PacketResult::Ok, 4}},
         STATUS_DEVICE_DATA_ERROR,
         USBD_STATUS_ERROR_SHORT_TRANSFER,
         4},
        {"Stalled", 1024, true, {{usb::PacketResult::Stall, 0}}, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
        {"NoAnswer",
         1024,
         true,
         {{usb::PacketResult::NoResponse, 0}},
         STATUS_DEVICE_DATA_ERROR,
         USBD_STATUS_DEV_NOT_RESPONDING,
         0},
        {"MoreThanRoom",
         64,
         true,
         {{usb::PacketResult::Ok, 100}},
         STATUS_DEVICE_DATA_ERROR,
         USBD_STATUS_BUFFER_OVERRUN,
         64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reads log[0], so the previous completion has to go first.
        log.clear();
        device.bulkAnswers = c.answers;
        Transfer& t = transfer(1);
        t.bulk(bulkIn, true, c.length, c.shortOk);
        ASSERT_EQ(t.submit(), STATUS_PENDING);
        // The longest cases use up two answers, so four microframes leave time for the start and
        // for both.
        step(4);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].status, c.status) << km::statusName(log[0].status);
        EXPECT_EQ(log[0].usbd, c.usbd);
        EXPECT_EQ(t.urb().UrbBulkOrInterruptTransfer.TransferBufferLength, c.received);
    }
}

TEST_F(BulkSchedule, AnInTransferToADeviceWithNothingToSayStaysPendingUntilCancelled) {
    // Both transfers share one pipe. The first stays at the head through every NAK and keeps the
    // second waiting.
    Transfer& first = transfer(1);
    first.bulk(bulkIn, true, 64);
    Transfer& second = transfer(2);
    second.bulk(bulkIn, true, 64);
    ASSERT_EQ(first.submit(), STATUS_PENDING);
    ASSERT_EQ(second.submit(), STATUS_PENDING);
    // 800 microframes are 100 ms, so neither transfer may be ended by a timeout in that span.
    step(800);
    EXPECT_TRUE(log.empty());
    // IoCancelIrp returns TRUE when the IRP had a cancel routine set, so the waiting transfer
    // could still be cancelled.
    EXPECT_TRUE(IoCancelIrp(first.irp()));
    // Set after the cancel, so the one answer can go only to the second transfer. Its 3 bytes end
    // that transfer as a short packet.
    device.bulkAnswers = {{usb::PacketResult::Ok, 3}};
    step();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].status, STATUS_CANCELLED);
    EXPECT_EQ(log[1].id, 2) << "the next in the queue is served";
    EXPECT_EQ(second.urb().UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
}

// Each builder starts from a usable transfer and spoils one thing, so the expected status belongs
// to that one fault.
TEST_F(BulkSchedule, MalformedBulkTransfersAreRefused) {
    const struct {
        const char* name;
        std::function<void(Transfer&)> build;
        USBD_STATUS usbd;
    } cases[] = {
        {"InOnTheOutPipe", [&](Transfer& t) { t.bulk(bulkOut, true, 64); }, USBD_STATUS_INVALID_PARAMETER},
        {"LengthWithoutBuffer",
         [&](Transfer& t) {
             t.bulk(bulkIn, true, 64);
             // The length stays at 64, so the URB now promises bytes that have no place to go.
             t.urb().UrbBulkOrInterruptTransfer.TransferBuffer = nullptr;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"LinkedToAnotherUrb",
         [&](Transfer& t) {
             t.bulk(bulkOut, false, 4);
             // Linking the URB to itself is enough, since the field just has to be non-null.
             t.urb().UrbBulkOrInterruptTransfer.UrbLink = &t.urb();
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"NoPipe", [](Transfer& t) { t.bulk(nullptr, false, 4); }, USBD_STATUS_INVALID_PIPE_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Transfer& t = transfer(0);
        c.build(t);
        EXPECT_NE(t.submit(), STATUS_PENDING);
        EXPECT_EQ(t.urb().UrbHeader.Status, c.usbd);
    }
    // Run the clock after the refusals: a transfer that was refused and queued all the same would
    // reach the device now.
    step(3);
    EXPECT_TRUE(device.bulk.empty());
}

}  // namespace
}  // namespace isotest
