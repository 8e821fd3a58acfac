// How transfers end other than by finishing: IoCancelIrp, the device leaving
// the bus or being unplugged, and a new alternate setting replacing the pipe.
// Each ends with the terminal status a driver retires on.
#include <gtest/gtest.h>

#include "tests/usb_iso/iso_test_support.h"

namespace isotest {
namespace {

using TransferEnd = ScheduleTest;

// The first transfer books microframes 1 to 4 and the second 5 to 8. Cancelling the second before
// any time has passed shows both halves of the rule: the request completes inside the cancel call,
// and the microframes it held go back to the pipe for whoever submits next.
TEST_F(TransferEnd, CancellingAQueuedTransferCompletesItAndFreesItsMicroframes) {
    const USBD_PIPE_HANDLE in = select(2, 1);
    Transfer& first = transfer(1);
    first.isochronous(in, true, std::vector<ULONG>(4, 1024));
    Transfer& second = transfer(2);
    second.isochronous(in, true, std::vector<ULONG>(4, 1024));
    ASSERT_EQ(first.submit(), STATUS_PENDING);
    ASSERT_EQ(second.submit(), STATUS_PENDING);

    // The completion runs before IoCancelIrp returns, so the log is checked with no step in
    // between. The first transfer has to stay out of the log, hence exactly one entry.
    EXPECT_TRUE(IoCancelIrp(second.irp()));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].id, 2);
    EXPECT_EQ(log[0].status, STATUS_CANCELLED);
    EXPECT_EQ(log[0].usbd, USBD_STATUS_CANCELED);
    EXPECT_EQ(log[0].irql, DISPATCH_LEVEL);
    // None of this transfer's microframes had come, so each packet reports that the hardware never
    // touched it, with a length of 0 instead of the 1024 bytes offered.
    for (ULONG i = 0; i < 4; ++i) {
        EXPECT_EQ(second.packet(i).Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
        EXPECT_EQ(second.packet(i).Length, 0u);
    }
    EXPECT_FALSE(IoCancelIrp(second.irp())) << "nothing left to cancel";

    // Its microframes are free again: the next transfer follows the first.
    IoReuseIrp(second.irp(), STATUS_SUCCESS);  // a cancelled packet keeps its Cancel flag until reused
    // Reusing the IRP reinitialises it, so the request has to be described again before it is
    // submitted a second time.
    second.isochronous(in, true, std::vector<ULONG>(4, 1024));
    ASSERT_EQ(second.submit(), STATUS_PENDING);
    // Twelve steps run microframes 0 to 11. A booking that was not released would push the new
    // transfer to microframes 9 to 12, and its completion would be missing from the log here.
    step(12);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].microframe, 4u);
    EXPECT_EQ(log[2].microframe, 8u);
}

// Eight packets are booked in microframes 1 to 8 and the cancel falls after the third. The
// transfer must report a mixed result, and the transfer queued behind it must not move forward
// into the gap.
TEST_F(TransferEnd, CancellingMidTransferKeepsThePacketsAlreadyCarried) {
    const USBD_PIPE_HANDLE in = select(2, 1);
    Transfer& running = transfer(1);
    running.isochronous(in, true, std::vector<ULONG>(8, 1024));
    Transfer& behind = transfer(2);
    behind.isochronous(in, true, std::vector<ULONG>(2, 1024));
    ASSERT_EQ(running.submit(), STATUS_PENDING);
    ASSERT_EQ(behind.submit(), STATUS_PENDING);
    step(4);  // packets in microframes 1, 2, 3
    EXPECT_TRUE(IoCancelIrp(running.irp()));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, STATUS_CANCELLED);
    // Three of the eight packets were carried, so the five that never ran are counted as errors.
    EXPECT_EQ(running.iso().ErrorCount, 5u);
    for (ULONG i = 0; i < 8; ++i) {
        // The carried packets keep their own success status and the 48 bytes the device sent,
        // although the request as a whole is cancelled. A driver can therefore still use the data
        // at the front of the buffer.
        EXPECT_EQ(running.packet(i).Status, i < 3 ? USBD_STATUS_SUCCESS : USBD_STATUS_ISO_NOT_ACCESSED_BY_HW) << i;
        EXPECT_EQ(running.packet(i).Length, i < 3 ? 48u : 0u) << i;
    }
    // These steps run microframes 4 to 13, past the end of the second booking. Had that transfer
    // moved up when the first was cancelled, it would complete earlier than microframe 10.
    step(10);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].microframe, 10u) << "the transfer behind keeps its booking (microframes 9 and 10)";
}

// IoCancelIrp returns FALSE when no cancel routine is set, but it still leaves the Cancel flag on
// the packet. The submit must notice that flag, since no later cancel call will come to end the
// transfer.
TEST_F(TransferEnd, APacketCancelledBeforeItWasSentCompletesAtOnce) {
    const USBD_PIPE_HANDLE in = select(2, 1);
    Transfer& t = transfer(1);
    t.isochronous(in, true, {1024});
    EXPECT_FALSE(IoCancelIrp(t.irp())) << "not with the bus yet";
    // The submit still answers STATUS_PENDING, and the cancelled status arrives through the
    // completion, which has already run when the call returns.
    EXPECT_EQ(t.submit(), STATUS_PENDING);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, STATUS_CANCELLED);
    // Three steps go past microframe 1, where the packet would have been carried, so an empty
    // device log shows that it was never scheduled.
    step(3);
    EXPECT_TRUE(device.in.empty());
}

// Two isochronous pipes and a bulk pipe are all busy when the device goes, so the rule is checked
// for both kinds of transfer. The completions must come first, because a listener told of the
// removal may count on nothing being outstanding.
TEST_F(TransferEnd, UnplugCompletesEveryOutstandingTransferBeforeTheRemovalIsTold) {
    const USBD_PIPE_HANDLE out = select(1, 1);
    const USBD_PIPE_HANDLE in = select(2, 1);
    Transfer& capture = transfer(1);
    capture.isochronous(in, true, std::vector<ULONG>(40, 1024));
    Transfer& playback = transfer(2);
    playback.isochronous(out, false, std::vector<ULONG>(40, 48));
    Transfer& midiIn = transfer(3);
    midiIn.bulk(bulkIn, true, 64);
    // The engine's way: resubmit unless the status says the device is gone.
    for (auto& t : transfers)
        t->onComplete = [](Transfer& self) {
            // This makes a wrong status visible: a transfer ended with anything but
            // STATUS_DEVICE_NOT_CONNECTED would submit itself again, and could then complete more
            // than once.
            if (self.irp()->IoStatus.Status != STATUS_DEVICE_NOT_CONNECTED) self.submit();
        };
    for (auto& t : transfers) ASSERT_EQ(t->submit(), STATUS_PENDING);
    // Microframes 0 to 4 run, so the capture has carried packets 0 to 3 and packet 4 is the first
    // one left over.
    step(5);
    size_t completedWhenRemoved = 0;
    // The size of the log is sampled inside the removal callback, because reading it after
    // unplug() returns could not tell which of the two came first.
    listener.onRemoved = [&](PDEVICE_OBJECT) { completedWhenRemoved = log.size(); };

    bus->unplug(device);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(completedWhenRemoved, 3u);
    for (const Completion& c : log) {
        EXPECT_EQ(c.status, STATUS_DEVICE_NOT_CONNECTED) << c.id;
        EXPECT_EQ(c.usbd, USBD_STATUS_DEVICE_GONE) << c.id;
        EXPECT_EQ(c.irql, DISPATCH_LEVEL);
    }
    EXPECT_EQ(capture.packet(3).Length, 48u) << "carried before the unplug";
    EXPECT_EQ(capture.packet(4).Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
    EXPECT_EQ(listener.events, (std::vector<std::string>{"arrived 1", "removed 1"}));
}

TEST_F(TransferEnd, ADeviceThatLeavesTheBusEndsItsTransfersInTheNextMicroframe) {
    const USBD_PIPE_HANDLE in = select(2, 1);
    Transfer& t = transfer(1);
    t.isochronous(in, true, std::vector<ULONG>(40, 1024));
    ASSERT_EQ(t.submit(), STATUS_PENDING);
    step(3);
    // The count is taken before the disconnect and compared after the next step, in which the
    // transfer still had a packet booked.
    const size_t packets = device.in.size();
    {
        // From the clock's thread, as a device might: the removal itself is
        // handled at the next passive-level bus call.
        km::AtDispatchLevel level;
        // The disconnect is reported at dispatch level, and the inner scope restores the level
        // before step() is called. The transfer has to end in that one step, without waiting for
        // the removal to be handled.
        device.endpointZero.port->deviceDisconnected();
    }
    step();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(device.in.size(), packets) << "nothing reaches a device that has left";

    Transfer& late = transfer(2);
    late.isochronous(in, true, {1024});
    EXPECT_EQ(late.submit(), STATUS_DEVICE_NOT_CONNECTED);
}

// Playback runs on interface 1 and capture on interface 2, both booked in microframes 1 to 8.
// Changing the setting of interface 1 must end only the playback, before the select call returns.
TEST_F(TransferEnd, ANewAlternateSettingCancelsThePipesItReplaces) {
    const USBD_PIPE_HANDLE out = select(1, 1);
    const USBD_PIPE_HANDLE in = select(2, 1);
    Transfer& playback = transfer(1);
    playback.isochronous(out, false, std::vector<ULONG>(8, 48));
    Transfer& capture = transfer(2);
    capture.isochronous(in, true, std::vector<ULONG>(8, 1024));
    ASSERT_EQ(playback.submit(), STATUS_PENDING);
    ASSERT_EQ(capture.submit(), STATUS_PENDING);
    step(2);

    select(1, 0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].id, 1);
    EXPECT_EQ(log[0].status, STATUS_CANCELLED);
    playback.isochronous(out, false, {48});
    EXPECT_EQ(playback.submit(), STATUS_INVALID_HANDLE) << "the old pipe handle is gone";

    step(8);
    // The three entries are the cancelled playback, its refused resubmission and the capture. The
    // steps reach microframe 9, one past the capture's last packet.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].id, 2);
    EXPECT_EQ(log[2].status, STATUS_SUCCESS) << "the other interface streams on";
}

// Selecting no configuration removes the pipes of every interface at once, so the isochronous and
// the bulk transfer must both be cancelled by the time that request returns.
TEST_F(TransferEnd, UnconfiguringCancelsEverything) {
    const USBD_PIPE_HANDLE in = select(2, 1);
    Transfer& capture = transfer(1);
    capture.isochronous(in, true, std::vector<ULONG>(8, 1024));
    Transfer& midiIn = transfer(2);
    midiIn.bulk(bulkIn, true, 64);
    ASSERT_EQ(capture.submit(), STATUS_PENDING);
    ASSERT_EQ(midiIn.submit(), STATUS_PENDING);
    _URB_SELECT_CONFIGURATION unconfigure = usbtest::unconfigureRequest();
    ASSERT_EQ(usbtest::submit(pdo, &unconfigure), STATUS_SUCCESS);
    ASSERT_EQ(log.size(), 2u);
    for (const Completion& c : log) EXPECT_EQ(c.status, STATUS_CANCELLED);
    // Twenty steps go well past microframes 1 to 8, which the capture had booked.
    step(20);
    EXPECT_LE(device.microframes.size(), 1u) << "nothing left to schedule";
}

}  // namespace
}  // namespace isotest
