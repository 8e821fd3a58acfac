// The URB functions a PDO carries, each turned into standard USB 2.0 control
// transfers on endpoint 0, and the other dispatch routines of the bus driver.
//
// The synchronous functions run at passive level: they wait for the device's
// transfer lock and complete before IoCallDriver returns. Isochronous and
// bulk transfers are handed to the schedule at the caller's level (up to
// DISPATCH_LEVEL) without waiting. Selections publish their new pipes to the
// schedule and withdraw the old ones first (their transfers are cancelled). Every field a URB
// carries is checked against the URB's own Length before it is read; buffers
// are used only as far as their stated lengths. Pipes are built from the bus's
// configuration copy, never from the caller's descriptor.
#include "platform/usb/urb_dispatch.h"

#include <span>
#include <utility>

#include "platform/usb/bus.h"
#include "platform/usb/device_state.h"
#include "platform/usb/requests.h"

namespace usb::detail {

namespace {

constexpr size_t kSelectConfigurationRecords = offsetof(_URB_SELECT_CONFIGURATION, Interface);
constexpr size_t kSelectInterfaceRecord = offsetof(_URB_SELECT_INTERFACE, Interface);
constexpr size_t kRecordHeader = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
constexpr ULONG kMaximumControlData = 0xFFFF;  // wLength is 16 bits

// How many pipes an interface record has room for, or -1 when its Length is
// not a record size at all.
long pipeCapacity(USHORT length) {
    if (length < kRecordHeader || (length - kRecordHeader) % sizeof(USBD_PIPE_INFORMATION) != 0) return -1;
    return long((length - kRecordHeader) / sizeof(USBD_PIPE_INFORMATION));
}

// A data stage the bus can carry: no chained URBs or memory descriptor lists
// (nothing here builds them), a buffer wherever there are bytes.
bool isCarriableBuffer(PVOID buffer, ULONG length, PMDL mdl, URB* link) {
    return !mdl && !link && length <= kMaximumControlData && (buffer || length == 0);
}

std::span<uint8_t> dataOf(PVOID buffer, ULONG length) { return {static_cast<uint8_t*>(buffer), length}; }

USBD_STATUS getDescriptor(DeviceState& device, URB& urb, uint8_t recipient) {
    _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb.UrbControlDescriptorRequest;
    if (!isCarriableBuffer(request.TransferBuffer, request.TransferBufferLength, request.TransferBufferMDL,
                           request.UrbLink))
        return USBD_STATUS_INVALID_PARAMETER;
    const Transfer done =
        device.control(requests::getDescriptor(recipient, request.DescriptorType, request.Index, request.LanguageId,
                                               uint16_t(request.TransferBufferLength)),
                       dataOf(request.TransferBuffer, request.TransferBufferLength));
    request.TransferBufferLength = done.length;
    return done.status;
}

USBD_STATUS getDeviceDescriptor(DeviceState& device, URB& urb) {
    return getDescriptor(device, urb, requests::kRecipientDevice);
}
USBD_STATUS getInterfaceDescriptor(DeviceState& device, URB& urb) {
    return getDescriptor(device, urb, requests::kRecipientInterface);
}
USBD_STATUS getEndpointDescriptor(DeviceState& device, URB& urb) {
    return getDescriptor(device, urb, requests::kRecipientEndpoint);
}

USBD_STATUS classInterface(DeviceState& device, URB& urb) {
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& request = urb.UrbControlVendorClassRequest;
    if (!isCarriableBuffer(request.TransferBuffer, request.TransferBufferLength, request.TransferBufferMDL,
                           request.UrbLink))
        return USBD_STATUS_INVALID_PARAMETER;
    const bool in = (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    // A short reply ends a control read normally (a class request often asks
    // for more than the device has); the length tells the caller.
    const Transfer done = device.control(requests::classInterface(in, request.Request, request.Value, request.Index,
                                                                  uint16_t(request.TransferBufferLength)),
                                         dataOf(request.TransferBuffer, request.TransferBufferLength));
    request.TransferBufferLength = done.length;
    return done.status;
}

USBD_STATUS resetPipe(DeviceState& device, URB& urb) {
    const Pipe* pipe = device.active.findPipe(urb.UrbPipeRequest.PipeHandle);
    if (!pipe) return USBD_STATUS_INVALID_PIPE_HANDLE;
    return device.control(requests::clearEndpointHalt(pipe->endpointAddress), {}).status;
}

// The interface records of a select-configuration URB, walked by their own
// Length fields within the URB's Length.
class ConfigurationRecords {
public:
    explicit ConfigurationRecords(URB& urb) : urb_(reinterpret_cast<UCHAR*>(&urb)), length_(urb.UrbHeader.Length) {}

    // Every record lies within the URB, has a record size that agrees with its
    // NumberOfPipes, and the records fill the URB exactly.
    bool wellFormed(size_t& count) const {
        count = 0;
        for (size_t offset = kSelectConfigurationRecords; offset < length_; ++count) {
            if (length_ - offset < kRecordHeader) return false;
            const auto& record = *reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(urb_ + offset);
            const long capacity = pipeCapacity(record.Length);
            if (capacity < 0 || record.Length > length_ - offset || ULONG(capacity) != record.NumberOfPipes)
                return false;
            offset += record.Length;
        }
        return count > 0;
    }

    // Calls visit(index, record) for each record of a well-formed URB.
    template <class Visit>
    USBD_STATUS forEach(Visit&& visit) const {
        size_t index = 0;
        for (size_t offset = kSelectConfigurationRecords; offset < length_; ++index) {
            auto& record = *reinterpret_cast<USBD_INTERFACE_INFORMATION*>(urb_ + offset);
            offset += record.Length;
            if (const USBD_STATUS status = visit(index, record); !USBD_SUCCESS(status)) return status;
        }
        return USBD_STATUS_SUCCESS;
    }

private:
    UCHAR* urb_;
    size_t length_;
};

// SET_CONFIGURATION(0): the device goes back to its address state and every
// pipe of the old configuration is gone.
USBD_STATUS unconfigure(DeviceState& device) {
    const Transfer done = device.control(requests::setConfiguration(0), {});
    if (!USBD_SUCCESS(done.status)) return done.status;
    device.bus.schedule.withdrawAll(device);
    device.active.clear();
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS selectConfiguration(DeviceState& device, URB& urb) {
    _URB_SELECT_CONFIGURATION& request = urb.UrbSelectConfiguration;
    if (!request.ConfigurationDescriptor) return unconfigure(device);

    const ConfigurationRecords records(urb);
    size_t count = 0;
    if (!records.wellFormed(count)) return USBD_STATUS_INVALID_PARAMETER;
    if (const USBD_STATUS status = device.ensureConfiguration(); !USBD_SUCCESS(status)) return status;
    // The caller's descriptor names the configuration; the bus builds from its own copy.
    const UCHAR value = request.ConfigurationDescriptor->bConfigurationValue;
    if (value != device.configuration.configurationValue()) return USBD_STATUS_INVALID_PARAMETER;

    // Everything is checked and allocated before the device hears anything,
    // so a refusal changes nothing.
    ActiveConfiguration fresh;
    if (!fresh.prepare(count)) return USBD_STATUS_INSUFFICIENT_RESOURCES;
    const USBD_STATUS built = records.forEach([&](size_t index, USBD_INTERFACE_INFORMATION& record) {
        AlternateSetting setting;
        if (!device.configuration.find(record.InterfaceNumber, record.AlternateSetting, setting) ||
            record.NumberOfPipes < setting.endpointCount())
            return USBD_STATUS_INVALID_PARAMETER;
        for (size_t earlier = 0; earlier < index; ++earlier)
            if (fresh.at(earlier).number == record.InterfaceNumber) return USBD_STATUS_INVALID_PARAMETER;
        if (!fresh.at(index).build(setting, device.bus.handles.issue(), device.bus.handles))
            return USBD_STATUS_INSUFFICIENT_RESOURCES;
        return USBD_STATUS_SUCCESS;
    });
    if (!USBD_SUCCESS(built)) return built;

    const Transfer configured = device.control(requests::setConfiguration(value), {});
    if (!USBD_SUCCESS(configured.status)) return configured.status;
    // The device has dropped its old configuration whatever follows.
    device.bus.schedule.withdrawAll(device);
    device.active.clear();
    const USBD_STATUS alternates = records.forEach([&](size_t, USBD_INTERFACE_INFORMATION& record) {
        if (record.AlternateSetting == 0) return USBD_STATUS_SUCCESS;  // where SET_CONFIGURATION leaves it
        return device.control(requests::setInterface(record.InterfaceNumber, record.AlternateSetting), {}).status;
    });
    if (!USBD_SUCCESS(alternates)) return alternates;

    fresh.setHandle(device.bus.handles.issue());
    device.active.swap(fresh);
    records.forEach([&](size_t index, USBD_INTERFACE_INFORMATION& record) {
        AlternateSetting setting;
        device.configuration.find(record.InterfaceNumber, record.AlternateSetting, setting);
        device.active.at(index).describe(setting, record);
        device.bus.schedule.publish(device, device.active.at(index).pipes);
        return USBD_STATUS_SUCCESS;
    });
    request.ConfigurationHandle = device.active.handle();
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS selectInterface(DeviceState& device, URB& urb) {
    _URB_SELECT_INTERFACE& request = urb.UrbSelectInterface;
    USBD_INTERFACE_INFORMATION& record = request.Interface;
    const long capacity = pipeCapacity(record.Length);
    if (capacity < 0 || record.Length > urb.UrbHeader.Length - kSelectInterfaceRecord)
        return USBD_STATUS_INVALID_PARAMETER;
    if (!device.active.configured() || request.ConfigurationHandle != device.active.handle())
        return USBD_STATUS_INVALID_PARAMETER;
    InterfaceSetting* current = device.active.find(record.InterfaceNumber);
    AlternateSetting setting;
    if (!current || !device.configuration.find(record.InterfaceNumber, record.AlternateSetting, setting) ||
        ULONG(capacity) < setting.endpointCount())
        return USBD_STATUS_INVALID_PARAMETER;

    InterfaceSetting fresh;
    if (!fresh.build(setting, current->handle, device.bus.handles)) return USBD_STATUS_INSUFFICIENT_RESOURCES;
    const Transfer done = device.control(requests::setInterface(record.InterfaceNumber, record.AlternateSetting), {});
    // A refused setting leaves the old one, and its pipes, in force.
    if (!USBD_SUCCESS(done.status)) return done.status;
    device.bus.schedule.withdraw(device, current->pipes);
    *current = std::move(fresh);
    current->describe(setting, record);
    device.bus.schedule.publish(device, current->pipes);
    return USBD_STATUS_SUCCESS;
}

struct Function {
    USHORT code;
    size_t minimumLength;
    USBD_STATUS (*carry)(DeviceState&, URB&);
};

constexpr Function kFunctions[] = {
    {URB_FUNCTION_SELECT_CONFIGURATION, kSelectConfigurationRecords, selectConfiguration},
    {URB_FUNCTION_SELECT_INTERFACE, kSelectInterfaceRecord + kRecordHeader, selectInterface},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), getDeviceDescriptor},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), getInterfaceDescriptor},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), getEndpointDescriptor},
    {URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), classInterface},
    {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, sizeof(_URB_PIPE_REQUEST), resetPipe},
};

const Function* functionFor(USHORT code) {
    for (const Function& function : kFunctions)
        if (function.code == code) return &function;
    return nullptr;
}

// The URB's outcome: its USBD status, and the packet's status (normally the
// mapping of the former).
std::pair<USBD_STATUS, NTSTATUS> carry(DeviceState& device, URB& urb) {
    if (device.gone.load()) return {USBD_STATUS_DEVICE_GONE, statusForUsbd(USBD_STATUS_DEVICE_GONE)};
    const Function* function = functionFor(urb.UrbHeader.Function);
    if (!function) return {USBD_STATUS_INVALID_URB_FUNCTION, statusForUsbd(USBD_STATUS_INVALID_URB_FUNCTION)};
    if (urb.UrbHeader.Length < function->minimumLength)
        return {USBD_STATUS_INVALID_PARAMETER, statusForUsbd(USBD_STATUS_INVALID_PARAMETER)};

    km::requireCanWait("IOCTL_INTERNAL_USB_SUBMIT_URB");
    km::MutexGuard serialized(device.transferLock);
    // Checked again under the lock: the device may have left while this waited.
    const USBD_STATUS status = device.gone.load() ? USBD_STATUS_DEVICE_GONE : function->carry(device, urb);
    return {status, statusForUsbd(status)};
}

NTSTATUS complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS dispatchInternalDeviceControl(PDEVICE_OBJECT physicalDevice, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB)
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    auto* urb = static_cast<URB*>(stack->Parameters.Others.Argument1);
    if (!urb) return complete(irp, STATUS_INVALID_PARAMETER);

    DeviceState& device = DeviceState::of(physicalDevice);
    BusCore& bus = device.bus;
    if (Schedule::carries(urb->UrbHeader.Function)) {
        // Queued, or refused by the schedule itself (which also keeps a refusal
        // from inside a completion routine from recursing).
        BusWork work(bus);
        bus.urbsSubmitted.fetch_add(1);
        return bus.schedule.submit(device, irp, *urb);
    }
    NTSTATUS status;
    {
        // Device events noticed while this URB is carried are handled when the
        // scope ends - after the packet completed; this PDO may be gone by then.
        BusWork work(bus);
        bus.urbsSubmitted.fetch_add(1);
        const auto [usbd, packet] = carry(device, *urb);
        urb->UrbHeader.Status = usbd;
        if (!USBD_SUCCESS(usbd)) bus.urbsFailed.fetch_add(1);
        status = complete(irp, packet);
    }
    return status;
}

NTSTATUS dispatchPlugAndPlayOrPower(PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); }

NTSTATUS dispatchUnsupported(PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_INVALID_DEVICE_REQUEST); }

}  // namespace

void installDispatch(DRIVER_OBJECT& driver) {
    for (PDRIVER_DISPATCH& routine : driver.MajorFunction) routine = dispatchUnsupported;
    driver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatchInternalDeviceControl;
    driver.MajorFunction[IRP_MJ_PNP] = dispatchPlugAndPlayOrPower;
    driver.MajorFunction[IRP_MJ_POWER] = dispatchPlugAndPlayOrPower;
}

}  // namespace usb::detail
