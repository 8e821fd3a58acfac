// UsbDevice configuration state: selecting the configuration (interface list,
// interface copies, pipe table, bulk pipes, firmware-update fields), selecting
// an alternate setting, and unconfiguring.
//
// Passive level, under the adapter's mutex. The pipe table only ever points
// into the current interface copies: every operation that replaces or frees a
// copy rebuilds or clears the table before it returns. The records the bus
// driver returns are read only within their own Length.
#include <cstddef>

#include "driver/usb/usb_device.h"
#include "driver/usb/usb_memory.h"
#include "platform/usb/usbdlib.h"

namespace {

constexpr LONG kAnyValue = -1;
constexpr LONG kHighestInterfaceNumber = 255;
constexpr ULONG kUnconfigureUrbBytes = offsetof(_URB_SELECT_CONFIGURATION, Interface);

// The device firmware upgrade interface, by its class and subclass (DFU 1.1).
bool isDfuInterface(const USBD_INTERFACE_INFORMATION& info) {
    return info.Class == velmo::kDfuClass && info.SubClass == velmo::kDfuSubclass;
}

// Pipes a record of `length` bytes can hold: never trust NumberOfPipes past it.
ULONG pipesHeld(const USBD_INTERFACE_INFORMATION& info, ULONG length) {
    const ULONG room = (length - interfaceInformationSize(0)) / sizeof(USBD_PIPE_INFORMATION);
    return info.NumberOfPipes < room ? info.NumberOfPipes : room;
}

}  // namespace

void UsbDevice::AppendPipe(PUSBD_PIPE_INFORMATION pipe) {
    if (pipes_.count < kPipeTableSize) {
        pipes_.entries[pipes_.count++] = pipe;
    }
}

void UsbDevice::ClearBulkPipes() {
    bulkInPipe_ = nullptr;
    bulkOutPipe_ = nullptr;
    bulkInMaxPacket_ = 0;
    bulkOutMaxPacket_ = 0;
}

void UsbDevice::ReleaseInterfaces() {
    pipes_ = PipeTable{};
    if (interfaces_) {
        for (ULONG i = 0; i < interfaceCount_; ++i) {
            velmo::freeUsbBuffer(interfaces_[i]);
        }
        velmo::freeUsbBuffer(interfaces_);
    }
    interfaceCount_ = 0;
}

NTSTATUS UsbDevice::SelectConfiguration() {
    if (!configuration_) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // A new configuration makes every pipe of the previous one void.
    ReleaseInterfaces();
    ClearBulkPipes();

    const ULONG count = configuration_->bNumInterfaces;
    if (count == 0) {
        return STATUS_DEVICE_DATA_ERROR;  // nothing to configure: the descriptor is wrong
    }
    auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
        velmo::allocateUsbBuffer((count + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY)));
    if (!list) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Interface numbers may have gaps; the last entry stays the terminator.
    ULONG found = 0;
    for (LONG number = 0; number <= kHighestInterfaceNumber && found < count; ++number) {
        PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
            configuration_, configuration_, number, 0, kAnyValue, kAnyValue, kAnyValue);
        if (descriptor) {
            list[found++].InterfaceDescriptor = descriptor;
        }
    }
    if (found < count) {
        velmo::freeUsbBuffer(list);
        return STATUS_DEVICE_DATA_ERROR;  // bNumInterfaces names interfaces the configuration lacks
    }

    PURB urb = USBD_CreateConfigurationRequestEx(configuration_, list);
    velmo::freeUsbBuffer(list);
    if (!urb) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = SubmitUrb(urb);
    if (!NT_SUCCESS(status)) {
        ExFreePool(urb);
        return status;
    }
    configurationHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
    const NTSTATUS copied = CopyInterfaces(urb, count);
    ExFreePool(urb);
    if (!NT_SUCCESS(copied)) {
        return copied;
    }
    if (count == 1 && isDfuInterface(*interfaces_[0])) {
        dfuOnly_ = 1;
    }
    return status;
}

// Copies the interface records that follow the select-configuration URB's
// header, enters their pipes in the table (the first 30 in interface order)
// and finds the bulk pipes among those and the firmware-update interface.
NTSTATUS UsbDevice::CopyInterfaces(PURB urb, ULONG count) {
    interfaces_ = static_cast<PUSBD_INTERFACE_INFORMATION*>(
        velmo::allocateUsbBuffer(count * sizeof(PUSBD_INTERFACE_INFORMATION)));
    if (!interfaces_) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    interfaceCount_ = count;

    const auto* at = reinterpret_cast<const UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    const auto* end = reinterpret_cast<const UCHAR*>(urb) + urb->UrbHeader.Length;
    for (ULONG i = 0; i < count; ++i) {
        const auto* record = reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(at);
        const ULONG length = at + interfaceInformationSize(0) <= end ? record->Length : 0;
        if (length < interfaceInformationSize(0) || length > ULONG(end - at)) {
            ReleaseInterfaces();
            ClearBulkPipes();
            return STATUS_DEVICE_DATA_ERROR;  // the bus returned a record we cannot read
        }
        auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(velmo::allocateUsbBuffer(length));
        if (!copy) {
            ReleaseInterfaces();
            ClearBulkPipes();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlCopyMemory(copy, record, length);
        copy->NumberOfPipes = pipesHeld(*copy, length);
        interfaces_[i] = copy;

        // wIndex of a request to an interface carries its number (USB 2.0, 9.3.4).
        if (isDfuInterface(*copy)) {
            dfuInterfaceIndex_ = copy->InterfaceNumber;
        }
        for (ULONG p = 0; p < copy->NumberOfPipes && pipes_.count < kPipeTableSize; ++p) {
            USBD_PIPE_INFORMATION& pipe = copy->Pipes[p];
            AppendPipe(&pipe);
            if (pipe.PipeType != UsbdPipeTypeBulk) {
                continue;
            }
            if ((pipe.EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) == 0) {
                bulkOutPipe_ = pipe.PipeHandle;
                bulkOutMaxPacket_ = pipe.MaximumPacketSize;
            } else if (pipe.EndpointAddress > USB_ENDPOINT_DIRECTION_MASK) {
                bulkInPipe_ = pipe.PipeHandle;
                bulkInMaxPacket_ = pipe.MaximumPacketSize;
            }
        }
        at += length;
    }
    return STATUS_SUCCESS;
}

NTSTATUS UsbDevice::SelectInterface(UCHAR interfaceNumber, UCHAR alternateSetting) {
    if (!configuration_) {
        return STATUS_INVALID_PARAMETER;
    }
    PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
        configuration_, configuration_, interfaceNumber, alternateSetting, kAnyValue, kAnyValue, kAnyValue);
    if (!descriptor) {
        return STATUS_INVALID_PARAMETER;
    }
    // The selection is kept in that interface's copy; an interface that was not
    // configured has none, and its new copy would have nowhere to go.
    ULONG slot = InterfaceCount();
    for (ULONG i = 0; i < InterfaceCount(); ++i) {
        if (interfaces_[i]->InterfaceNumber == interfaceNumber) {
            slot = i;
            break;
        }
    }
    if (slot == InterfaceCount()) {
        return STATUS_INVALID_PARAMETER;
    }

    const ULONG endpoints = descriptor->bNumEndpoints;
    const ULONG urbBytes = selectInterfaceUrbSize(endpoints);
    const ULONG copyBytes = interfaceInformationSize(endpoints);
    auto* urb = static_cast<PURB>(velmo::allocateUsbBuffer(urbBytes));
    auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(velmo::allocateUsbBuffer(copyBytes));
    if (!urb || !copy) {
        velmo::freeUsbBuffer(urb);
        velmo::freeUsbBuffer(copy);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    _URB_SELECT_INTERFACE& request = urb->UrbSelectInterface;
    request.Hdr.Length = USHORT(urbBytes);
    request.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    request.ConfigurationHandle = configurationHandle_;
    request.Interface.Length = USHORT(copyBytes);
    request.Interface.InterfaceNumber = interfaceNumber;
    request.Interface.AlternateSetting = alternateSetting;

    const NTSTATUS status = SubmitUrb(urb);
    if (NT_SUCCESS(status)) {
        RtlCopyMemory(copy, &request.Interface, copyBytes);
        copy->Length = USHORT(copyBytes);
        copy->NumberOfPipes = pipesHeld(*copy, copyBytes);
    } else {
        // The interface keeps no pipes until it is selected successfully.
        copy->Length = USHORT(copyBytes);
        copy->InterfaceNumber = interfaceNumber;
        copy->AlternateSetting = alternateSetting;
    }
    velmo::freeUsbBuffer(urb);

    velmo::freeUsbBuffer(interfaces_[slot]);
    interfaces_[slot] = copy;
    pipes_ = PipeTable{};
    for (ULONG i = 0; i < InterfaceCount(); ++i) {
        if (interfaces_[i]->NumberOfPipes != 0) {
            AppendPipe(&interfaces_[i]->Pipes[0]);
        }
    }
    return status;
}

NTSTATUS UsbDevice::Unconfigure() {
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    auto* urb = static_cast<PURB>(velmo::allocateUsbBuffer(kUnconfigureUrbBytes));
    if (urb) {
        urb->UrbHeader.Length = USHORT(kUnconfigureUrbBytes);
        urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        urb->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
        status = SubmitUrb(urb);
        velmo::freeUsbBuffer(urb);
    }
    configurationHandle_ = nullptr;
    ReleaseInterfaces();
    return status;
}
