// The requester's side of the control-surface tests: request packets built
// as the I/O manager builds them for a handle, sent down the device stack and
// waited for; request headers; the topology filter opened on a started rig.
// Test code, one thread.
#include "tests/control_kernel/control_filter.h"

#include <gtest/gtest.h>

#include "device/request_match.h"

namespace velmo::testing {

namespace {

// Runs when the driver completes the packet: it wakes the waiting sendDeviceControl through the
// event passed as context. STATUS_MORE_PROCESSING_REQUIRED stops completion there, so the packet
// stays with the sender, which still has to read its status and free it.
NTSTATUS signalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

Reply sendDeviceControl(PDEVICE_OBJECT device, FILE_OBJECT& file, const void* input, ULONG inputLength, void* value,
                        ULONG valueLength, ULONG ioControlCode) {
    // One stack location more than the device needs: IoSetNextIrpStackLocation makes the first the
    // sender's own, and the next is filled in for the driver.
    PIRP irp = IoAllocateIrp(CCHAR(device->StackSize + 1), FALSE);
    if (!irp) return {STATUS_INSUFFICIENT_RESOURCES, 0};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->FileObject = &file;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    // The driver gets the caller's own addresses, not copies, so both buffers must stay valid
    // until the wait below ends.
    next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = valueLength;
    irp->UserBuffer = value;
    // Anything but what the driver reports would show as these.
    irp->IoStatus.Status = STATUS_PENDING;
    irp->IoStatus.Information = 0xBAD;
    // The three TRUEs ask for the routine on success, error and cancel; an outcome left out would
    // leave the wait below without its signal.
    IoSetCompletionRoutine(irp, signalDone, &done, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    // Waits without a timeout. The event and the packet's buffers belong to this call, so it must
    // not return before completion.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const Reply reply{irp->IoStatus.Status, irp->IoStatus.Information};
    IoFreeIrp(irp);
    return reply;
}

std::vector<uint8_t> filterProperty(const GUID& set, ULONG id, ULONG verb) {
    return bytesOf(KSPROPERTY{set, id, verb});
}

// The topology flag in the verb marks the request as addressed to a node rather than to the
// filter.
std::vector<uint8_t> nodeProperty(const GUID& set, ULONG id, ULONG verb, ULONG node) {
    return bytesOf(KSNODEPROPERTY{{set, id, verb | KSPROPERTY_TYPE_TOPOLOGY}, node, 0});
}

std::vector<uint8_t> channelProperty(const GUID& set, ULONG id, ULONG verb, ULONG node, LONG channel) {
    return bytesOf(KSNODEPROPERTY_AUDIO_CHANNEL{{{set, id, verb | KSPROPERTY_TYPE_TOPOLOGY}, node, 0}, channel, 0});
}

// Copies four bytes, so `offset` need not be aligned, but offset + 4 must lie within `bytes`.
uint32_t wordAt(std::span<const uint8_t> bytes, size_t offset) {
    uint32_t word = 0;
    std::memcpy(&word, bytes.data() + offset, sizeof word);
    return word;
}

void putWord(std::span<uint8_t> bytes, size_t offset, uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

TopologyFilter::TopologyFilter(device::Config config) : rig_(std::move(config)) {}

// Closes only what open() opened. The body runs before rig_ is destroyed, so the device is still
// there to take the close.
TopologyFilter::~TopologyFilter() {
    if (opened_ && rig_.functionDevice()) sendClose(rig_.functionDevice(), file_);
}

NTSTATUS TopologyFilter::open() {
    NTSTATUS status = rig_.start();
    if (NT_SUCCESS(status)) status = sendCreate(rig_.functionDevice(), file_, u"Topology");
    opened_ = NT_SUCCESS(status);
    return status;
}

// Pointer and length travel separately, so a test can send a length with a null buffer.
Reply TopologyFilter::send(const std::vector<uint8_t>& input, void* value, ULONG valueLength) {
    return sendDeviceControl(rig_.functionDevice(), file_, input.data(), ULONG(input.size()), value, valueLength);
}

Reply TopologyFilter::control(ULONG id, ULONG verb, std::vector<uint8_t>& value) {
    return send(filterProperty(KSPROPSETID_DeviceControl, id, verb), value.empty() ? nullptr : value.data(),
                ULONG(value.size()));
}

// EXPECT rather than ASSERT, since the method returns a value: a failed get marks the test failed
// and still returns a block.
DeviceSettingsBlock TopologyFilter::settings() {
    std::vector<uint8_t> value(sizeof(DeviceSettingsBlock), kFill);
    EXPECT_EQ(control(kPropGetSettings, KSPROPERTY_TYPE_GET, value).status, STATUS_SUCCESS);
    return recordOf<DeviceSettingsBlock>(value);
}

DeviceStatusBlock TopologyFilter::status() {
    std::vector<uint8_t> value(sizeof(DeviceStatusBlock), kFill);
    EXPECT_EQ(control(kPropStatus, KSPROPERTY_TYPE_GET, value).status, STATUS_SUCCESS);
    return recordOf<DeviceStatusBlock>(value);
}

std::vector<std::string> requestsSeen(const device::SimulatedDevice& device) {
    std::vector<std::string> lines;
    for (const device::TransferRecord& record : device.transcript().all()) {
        std::string line = device::describe(record.setup);
        if (!record.setup.isIn() && !record.data.empty()) line += " : " + device::hex(record.data);
        lines.push_back(line);
    }
    return lines;
}

}  // namespace velmo::testing
