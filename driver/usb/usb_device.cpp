// UsbDevice lifetime and descriptors: construction, Init (device descriptor,
// the configuration read whole, the walk for the clock source), the descriptor
// read with retries, the identity queries and the destructor.
//
// Passive level, under the adapter's mutex. The configuration comes from the
// device, so nothing here reads a byte outside the wTotalLength bytes held.
#include "driver/usb/usb_device.h"

#include "driver/usb/usb_memory.h"

namespace {

constexpr ULONG kDescriptorRetries = 2;
constexpr ULONG kConfigurationHeaderBytes = sizeof(USB_CONFIGURATION_DESCRIPTOR);
// A clock source is addressed by its bClockID, byte 3.
constexpr ULONG kClockIdOffset = 3;

USHORT readLe16(const UCHAR* bytes) { return USHORT(bytes[0] | bytes[1] << 8); }

// The first clock source descriptor in `bytes`, walking by bLength while more
// than two bytes remain and the descriptor fits. A bLength below 2 cannot hold
// its own type, so it ends the walk like a zero one.
const UCHAR* findClockSource(const UCHAR* bytes, ULONG total) {
    ULONG offset = 0;
    while (total - offset > 2) {
        const ULONG length = bytes[offset];
        if (length < 2 || length > total - offset) {
            break;
        }
        if (bytes[offset + 1] == USB_CS_INTERFACE_DESCRIPTOR_TYPE && length > kClockIdOffset &&
            bytes[offset + 2] == velmo::kClockSourceSubtype) {
            return bytes + offset;
        }
        offset += length;
    }
    return nullptr;
}

USHORT descriptorFunction(UsbRecipient recipient) {
    switch (recipient) {
        case UsbRecipient::Device: return URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        case UsbRecipient::Interface: return URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE;
        case UsbRecipient::Endpoint: return URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT;
    }
    return 0;
}

}  // namespace

UsbDevice::UsbDevice(PDEVICE_OBJECT, PDEVICE_OBJECT, PDEVICE_OBJECT lowerDevice, UsbStreamClient* adapter)
    : lowerDevice_(lowerDevice), adapter_(adapter) {
    KeInitializeTimer(&sendTimer_);
    KeInitializeDpc(&sendDpc_, SendTimerRoutine, this);
    KeInitializeSpinLock(&midiInLock_);
}

UsbDevice::~UsbDevice() {
    // A transport still running is stopped first: nothing of it may outlive us.
    if (midiOut_) StopMidiOut();
    if (midiIn_) StopMidiIn();
    QuiesceSendTimer();
    Unconfigure();
    velmo::freeUsbBuffer(deviceDescriptor_);
    clockSource_ = nullptr;
    velmo::freeUsbBuffer(configuration_);
}

NTSTATUS UsbDevice::Init() {
    if (deviceDescriptor_ || configuration_) {
        return STATUS_INVALID_DEVICE_STATE;  // a second Init would lose the first copies
    }
    PVOID device = nullptr;
    NTSTATUS status = GetDescriptor(UsbRecipient::Device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, kDescriptorRetries,
                                    sizeof(USB_DEVICE_DESCRIPTOR), &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    deviceDescriptor_ = static_cast<PUSB_DEVICE_DESCRIPTOR>(device);

    status = ReadConfiguration();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    clockSource_ = findClockSource(reinterpret_cast<const UCHAR*>(configuration_), configuration_->wTotalLength);
    return SelectConfiguration();
}

// The header first for wTotalLength, then the whole configuration. The copy
// must repeat the header's wTotalLength: the library walks the copy by its own
// field, so a copy announcing more than was read would lead it past the end.
NTSTATUS UsbDevice::ReadConfiguration() {
    PVOID header = nullptr;
    NTSTATUS status = GetDescriptor(UsbRecipient::Device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, kDescriptorRetries,
                                    kConfigurationHeaderBytes, &header);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const USHORT total = readLe16(static_cast<const UCHAR*>(header) + 2);
    velmo::freeUsbBuffer(header);
    if (total < kConfigurationHeaderBytes) {
        return STATUS_DEVICE_DATA_ERROR;
    }

    PVOID whole = nullptr;
    status =
        GetDescriptor(UsbRecipient::Device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, kDescriptorRetries, total, &whole);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (readLe16(static_cast<const UCHAR*>(whole) + 2) != total) {
        velmo::freeUsbBuffer(whole);
        return STATUS_DEVICE_DATA_ERROR;
    }
    configuration_ = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(whole);
    return STATUS_SUCCESS;
}

NTSTATUS UsbDevice::GetDescriptor(UsbRecipient recipient, UCHAR type, UCHAR index, USHORT languageId, ULONG retries,
                                  ULONG length, PVOID* buffer) {
    if (!buffer) {
        return STATUS_INVALID_PARAMETER;
    }
    *buffer = nullptr;
    const USHORT function = descriptorFunction(recipient);
    // Fewer than two bytes could not show the descriptor type that proves the reply.
    if (function == 0 || length < sizeof(USB_COMMON_DESCRIPTOR) || length > 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* data = static_cast<PUCHAR>(velmo::allocateUsbBuffer(length));
    auto* urb = static_cast<PURB>(velmo::allocateUsbBuffer(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)));
    if (!data || !urb) {
        velmo::freeUsbBuffer(data);
        velmo::freeUsbBuffer(urb);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    NTSTATUS status = STATUS_DEVICE_DATA_ERROR;
    for (ULONG attempt = 0; attempt <= retries; ++attempt) {
        // A fresh URB and buffer each time: nothing of a failed attempt may
        // make a later one look complete.
        RtlZeroMemory(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
        RtlZeroMemory(data, length);
        _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
        request.Hdr.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
        request.Hdr.Function = function;
        request.TransferBufferLength = length;
        request.TransferBuffer = data;
        request.Index = index;
        request.DescriptorType = type;
        request.LanguageId = languageId;
        status = SubmitUrb(urb);
        if (NT_SUCCESS(status)) {
            if (request.TransferBufferLength == length && data[1] == type) {
                break;
            }
            status = STATUS_DEVICE_DATA_ERROR;
        }
    }

    velmo::freeUsbBuffer(urb);
    if (!NT_SUCCESS(status)) {
        velmo::freeUsbBuffer(data);
        return status;
    }
    *buffer = data;
    return STATUS_SUCCESS;
}

UCHAR UsbDevice::ClockSourceId() const { return clockSource_ ? clockSource_[kClockIdOffset] : 0; }

bool UsbDevice::HasBulkPipes() const { return bulkOutPipe_ != nullptr || bulkInPipe_ != nullptr; }

bool UsbDevice::QueryDeviceIds(PULONG vendorId, PULONG productId, PULONG release) const {
    if (!deviceDescriptor_ || !vendorId || !productId || !release) {
        return false;
    }
    *vendorId = deviceDescriptor_->idVendor;
    *productId = deviceDescriptor_->idProduct;
    *release = deviceDescriptor_->bcdDevice;
    return true;
}
