// Test support for the microframe schedule; see iso_test_support.h.
#include "tests/usb_iso/iso_test_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace isotest {

namespace {

// Supplies the fake device, the reusable transfer and the fixture that the microframe schedule
// tests run on. The fake records the calls the bus makes and answers from hooks and queues the
// test fills; bulk records take their microframe number from the latest microframe() call. A
// Transfer is built, submitted and logged by its completion routine, whose onComplete hook may
// build and submit it again. SetUp notes the allocation counts before anything exists, and
// TearDown destroys the bus, then the transfers, before comparing them. This counter is per
// thread, so it measures only completions nested on the same stack.
thread_local int completionDepth = 0;

std::vector<Bytes> streamingDescriptors() {
    using usbtest::endpointDescriptor;
    using usbtest::interfaceDescriptor;
    // Interfaces 1 and 2 have no endpoint until alternate setting 1 is selected, while interface 3
    // has its bulk pair at setting 0. SetUp depends on this order, OUT before IN.
    return {
        interfaceDescriptor(0, 0, 0, 0x01, 0x01, 0x20),        interfaceDescriptor(1, 0, 0, 0x01, 0x02, 0x20),
        interfaceDescriptor(1, 1, 1, 0x01, 0x02, 0x20),        endpointDescriptor(kOut, 0x05, kIsoMaxPacket, 1),
        interfaceDescriptor(2, 0, 0, 0x01, 0x02, 0x20),        interfaceDescriptor(2, 1, 1, 0x01, 0x02, 0x20),
        endpointDescriptor(kIn, 0x25, kIsoMaxPacket, 1),       interfaceDescriptor(3, 0, 2, 0x01, 0x03, 0x00),
        endpointDescriptor(kBulkOut, 0x02, kBulkMaxPacket, 0), endpointDescriptor(kBulkIn, 0x02, kBulkMaxPacket, 0),
    };
}

}  // namespace

StreamingFake::StreamingFake() { endpointZero.config = usbtest::configuration(streamingDescriptors()); }

usb::ControlOutcome StreamingFake::control(const usb::SetupPacket& setup, std::span<uint8_t> data) {
    return endpointZero.control(setup, data);
}

void StreamingFake::microframe(uint64_t number) {
    microframes.push_back(number);
    microframeTimes.push_back(km::clock().now());
    if (onMicroframe) onMicroframe(number);
}

usb::PacketOutcome StreamingFake::isochronousIn(uint8_t endpoint, uint64_t number, std::span<uint8_t> data) {
    // The hook's length is reported unclamped, but only what fits is filled and recorded: 1100
    // with room for 1024 records 1024 bytes and still returns 1100.
    const uint32_t length = inLength ? inLength(number, data.size()) : 48;
    std::fill_n(data.begin(), std::min<size_t>(length, data.size()), uint8_t(number));
    in.push_back({endpoint, number, Bytes(data.begin(), data.begin() + std::min<size_t>(length, data.size()))});
    return {usb::PacketResult::Ok, length};
}

void StreamingFake::isochronousOut(uint8_t endpoint, uint64_t number, std::span<const uint8_t> data) {
    out.push_back({endpoint, number, Bytes(data.begin(), data.end())});
}

uint64_t StreamingFake::bulkInQuietUntil(uint8_t, uint64_t number) {
    return bulkInQuietBefore ? std::max(number, *bulkInQuietBefore) : number;
}

usb::PacketOutcome StreamingFake::bulkIn(uint8_t endpoint, std::span<uint8_t> data) {
    const uint64_t now = microframes.empty() ? 0 : microframes.back();
    // A NAK given here leaves the queue untouched, so the scripted answer waits for a later poll.
    if (bulkAnswers.empty() || (bulkInQuietBefore && now < *bulkInQuietBefore)) return {usb::PacketResult::Nak, 0};
    const usb::PacketOutcome answer = bulkAnswers.front();
    bulkAnswers.pop_front();
    const size_t sent = std::min<size_t>(answer.length, data.size());
    // The fill byte counts earlier bulk records of both directions: the first is 0xB0, the next
    // 0xB1, wrapping to 0 at the 81st.
    std::fill_n(data.begin(), sent, uint8_t(0xB0 + bulk.size()));
    bulk.push_back({endpoint, microframes.empty() ? 0 : microframes.back(), Bytes(data.begin(), data.begin() + sent)});
    return answer;
}

usb::PacketOutcome StreamingFake::bulkOut(uint8_t endpoint, std::span<const uint8_t> data) {
    usb::PacketOutcome answer{usb::PacketResult::Ok, uint32_t(data.size())};
    // Takes from the same queue as bulkIn, so scripted answers go to whichever direction asks
    // first. A packet answered with anything but Ok is not recorded.
    if (!bulkAnswers.empty()) {
        answer = bulkAnswers.front();
        bulkAnswers.pop_front();
    }
    if (answer.result == usb::PacketResult::Ok)
        bulk.push_back({endpoint, microframes.empty() ? 0 : microframes.back(), Bytes(data.begin(), data.end())});
    return answer;
}

// Transfers ---------------------------------------------------------------------

Transfer::Transfer(PDEVICE_OBJECT target, int id, std::vector<Completion>& log)
    : target_(target), id_(id), log_(log), irp_(IoAllocateIrp(target->StackSize, FALSE)) {}

Transfer::~Transfer() {
    // Never free what the bus may still complete, even in a test that has
    // already failed: cancel it and wait for it to come back.
    if (pending_.load()) {
        ADD_FAILURE() << "transfer " << id_ << " still with the bus";
        IoCancelIrp(irp_);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pending_.load() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Aborting beats freeing here: a late completion would write into a destroyed object.
        if (pending_.load()) {
            std::fprintf(stderr, "transfer %d never came back from the bus\n", id_);
            std::abort();
        }
    }
    IoFreeIrp(irp_);
}

void Transfer::isochronous(USBD_PIPE_HANDLE pipe, bool in, const std::vector<ULONG>& lengths) {
    const size_t bytes = offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + lengths.size() * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
    // Rounds up to whole 64-bit words plus a spare, so 100 bytes take 14 words. Assigning zeros
    // also clears what the previous use left in the URB.
    storage_.assign((bytes + 7) / 8 + 1, 0);
    ULONG total = 0;
    for (ULONG length : lengths) total += length;
    // At least one byte, so data() is a real pointer even when the total is zero; the URB still
    // carries the true total.
    buffer_.assign(std::max<ULONG>(total, 1), 0);
    _URB_ISOCH_TRANSFER& r = iso();
    r.Hdr.Length = USHORT(bytes);
    r.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    r.PipeHandle = pipe;
    r.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | (in ? USBD_TRANSFER_DIRECTION_IN : USBD_SHORT_TRANSFER_OK);
    r.TransferBuffer = buffer_.data();
    r.TransferBufferLength = total;
    r.NumberOfPackets = ULONG(lengths.size());
    ULONG offset = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        // Lengths 48, 40, 48 give offsets 0, 48, 88.
        packet(ULONG(i)).Offset = offset;
        packet(ULONG(i)).Length = lengths[i];
        offset += lengths[i];
    }
}

void Transfer::bulk(USBD_PIPE_HANDLE pipe, bool in, ULONG length, bool shortOk) {
    storage_.assign(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) / 8, 0);
    buffer_.assign(std::max<ULONG>(length, 1), 0);
    _URB_BULK_OR_INTERRUPT_TRANSFER& r = urb().UrbBulkOrInterruptTransfer;
    r.Hdr.Length = sizeof r;
    r.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    r.PipeHandle = pipe;
    // shortOk matters only for IN; an OUT transfer has no flags.
    r.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN | (shortOk ? USBD_SHORT_TRANSFER_OK : 0) : 0;
    r.TransferBuffer = buffer_.data();
    r.TransferBufferLength = length;
}

NTSTATUS Transfer::submit() {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &urb();
    // The three TRUEs run the routine on success, error and cancellation alike. The context is
    // this object, so it must not move or die while pending.
    IoSetCompletionRoutine(irp_, completed, this, TRUE, TRUE, TRUE);
    // Set before the call, because the completion may run before IoCallDriver returns and its
    // false must be the last write.
    pending_ = true;
    return IoCallDriver(target_, irp_);
}

NTSTATUS Transfer::completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto& self = *static_cast<Transfer*>(context);
    ++completionDepth;
    // Cleared before onComplete, which may resubmit and set it again.
    self.pending_ = false;
    // The clock already stands at the end of the finished microframe: at 625 us it reads 5, and 4
    // is logged.
    self.log_.push_back({self.id_, microframeAt(km::clock().now()) - 1, irp->IoStatus.Status,
                         self.urb().UrbHeader.Status, KeGetCurrentIrql(), completionDepth, std::this_thread::get_id()});
    if (self.onComplete) self.onComplete(self);
    --completionDepth;
    // Keeps the request packet with this object, which reuses it and frees it in the destructor.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Fixture -----------------------------------------------------------------------

void ScheduleTest::SetUp() {
    start_ = usbtest::Books::now();
    bus.emplace();
    bus->setListener(&listener);
    pdo = bus->plug(device);
    ASSERT_NE(pdo, nullptr);
    usbtest::PoolUrb urb =
        usbtest::selectConfigurationRequest(device.endpointZero.config, {{0, 0}, {1, 0}, {2, 0}, {3, 0}});
    ASSERT_EQ(usbtest::submit(pdo, urb.get()), STATUS_SUCCESS);
    configuration = urb->UrbSelectConfiguration.ConfigurationHandle;
    // Records follow the order of the interfaces requested above, so index 3 is the bulk
    // interface.
    const USBD_INTERFACE_INFORMATION* bulkRecord = usbtest::recordsOf(*urb)[3];
    bulkOut = bulkRecord->Pipes[0].PipeHandle;
    bulkIn = bulkRecord->Pipes[1].PipeHandle;
}

void ScheduleTest::TearDown() {
    bus.reset();  // completes whatever is still queued
    // Each transfer holds an IRP, so they must go before the count, but after the bus has returned
    // them.
    transfers.clear();
    const usbtest::Books end = usbtest::Books::now();
    EXPECT_EQ(end.liveAllocations, start_.liveAllocations) << usbtest::liveBlocksByTag();
    EXPECT_EQ(end.liveIrps, start_.liveIrps);
}

USBD_PIPE_HANDLE ScheduleTest::select(UCHAR interfaceNumber, UCHAR alternate) {
    usbtest::SelectInterfaceRequest request(configuration, interfaceNumber, alternate, 1);
    EXPECT_EQ(usbtest::submit(pdo, request.urb()), STATUS_SUCCESS);
    return alternate ? request.pipe(0).PipeHandle : nullptr;
}

Transfer& ScheduleTest::transfer(int id) {
    // Held by pointer so that references and completion contexts stay valid as the vector grows.
    transfers.push_back(std::make_unique<Transfer>(pdo, id, log));
    return *transfers.back();
}

}  // namespace isotest
