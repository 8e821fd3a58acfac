// A host that misses its deadlines shows in the device's status words: the
// driver's resubmissions of one direction held back for a while - as they
// are when the thread that completes that direction is not run in time -
// leave the device microframes without a packet once the transfers still
// queued have gone, and it counts them: capture overruns for the IN pipe,
// playback underruns for the OUT pipe once its FIFO has run dry. The same
// stretch with the host on time counts nothing.
//
// The resubmissions are held by a stand-in for the bus's dispatch routine
// and handed on, unchanged and in order, by an event on the manual clock.
#include <gtest/gtest.h>

#include <iterator>

#include "device/status_words.h"
#include "platform/km/io.h"
#include "platform/usb/urb.h"
#include "tests/streaming/streaming_rig.h"

namespace velmo::testing {
namespace {

// The transfers being held, and the bus's own dispatch routine.
struct Holder {
    PDRIVER_DISPATCH bus = nullptr;
    bool armed = false;  // from the first resubmission held until the release
    bool in = false;     // which pipe's resubmissions to hold
    km::Nanoseconds hold = 0;
    PDEVICE_OBJECT device = nullptr;
    PIRP held[8] = {};
    size_t count = 0;
    size_t released = 0;
    km::ClockEvent release;
};
Holder holder;

NTSTATUS holdingDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto* urb = static_cast<const URB*>(stack->Parameters.Others.Argument1);
    if (holder.armed && stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB && urb &&
        urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER &&
        ((urb->UrbIsochronousTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) == holder.in) {
        if (holder.count == 0) km::clock().schedule(holder.release, km::clock().now() + holder.hold);
        holder.device = device;
        if (holder.count < std::size(holder.held)) {
            holder.held[holder.count++] = irp;
            return STATUS_PENDING;
        }
    }
    return holder.bus(device, irp);
}

void releaseHeld(km::ClockEvent&, void*) {
    holder.armed = false;
    for (; holder.released < holder.count; ++holder.released)
        (void)holder.bus(holder.device, holder.held[holder.released]);
}

struct LateCase {
    const char* name;
    bool in;
    km::Nanoseconds hold;
    device::StatusWord counted;
};

TEST(LateHost, TheDeviceCountsTheMicroframesAHeldBackResubmissionLeftEmpty) {
    // 48 kHz at latency code 2: 8-packet (1 ms) transfers, three in flight,
    // so a resubmission has a little over 2 ms before its pipe runs dry.
    const LateCase cases[] = {
        {"capture, 8 ms late", true, 8 * km::kMillisecond, device::StatusWord::CaptureOverruns},
        {"playback, 8 ms late", false, 8 * km::kMillisecond, device::StatusWord::PlaybackUnderruns},
    };
    for (const LateCase& c : cases) {
        SCOPED_TRACE(c.name);
        RigOptions options;
        options.device.analog.capture = device::CaptureSource::Loopback;
        StreamingRig rig(std::move(options));
        ASSERT_EQ(rig.start(), STATUS_SUCCESS);
        ASSERT_EQ(rig.adapter()->ChangeSampleRate(48000, 0), 1u);
        ASSERT_EQ(rig.adapter()->SetLatencyCode(2, 0), 1u);
        PDEVICE_OBJECT physical = rig.machine().bus().physicalDeviceOf(rig.tap());
        PDRIVER_DISPATCH& dispatch = physical->DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL];
        holder = Holder{};
        holder.bus = dispatch;
        holder.release.routine = releaseHeld;
        dispatch = holdingDispatch;

        RampClient client(*rig.adapter());
        client.start();
        rig.advance(200 * km::kMillisecond);  // past the start
        device::StatusWords& words = rig.device().statusWords();
        const uint32_t before = words.get(c.counted);
        rig.advance(100 * km::kMillisecond);
        EXPECT_EQ(words.get(c.counted), before) << "a host on time leaves the counter alone";

        holder.in = c.in;
        holder.hold = c.hold;
        holder.armed = true;
        rig.advance(100 * km::kMillisecond);
        EXPECT_GT(holder.count, 0u) << "no resubmission came to hold";
        EXPECT_EQ(holder.released, holder.count) << "every held resubmission was handed on";
        EXPECT_GT(words.get(c.counted), before) << "the device did not count the microframes left empty";

        client.stop(rig);
        dispatch = holder.bus;
    }
}

}  // namespace
}  // namespace velmo::testing
