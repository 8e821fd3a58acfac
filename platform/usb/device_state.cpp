// Endpoint 0 transfers and enumeration of one device; see device_state.h.
#include "platform/usb/device_state.h"

#include "platform/usb/requests.h"

namespace usb::detail {

DeviceState::DeviceState(BusCore& busCore, DeviceBackend& backend) : bus(busCore), backend_(backend) {
    KeInitializeMutex(&transferLock, 0);
}

Transfer DeviceState::control(const SetupPacket& setup, std::span<uint8_t> data) {
    if (gone.load()) return {USBD_STATUS_DEVICE_GONE, 0};
    // A request (a new rate, a new setting) finds the device's streaming where
    // a bus ticking every microframe would have left it, however long the
    // schedule slept; so does its deferred work (leaving the bus, say).
    bus.schedule.catchUp();
    const ControlOutcome outcome = backend_.control(setup, data);
    // Deferred device work (leaving the bus, say) happens here, between
    // transfers; BusWork keeps its effects out of the URB being carried.
    bus.schedule.catchUp();
    backend_.idle();
    switch (outcome.result) {
        case TransferResult::Ok:
            // A device cannot move more than the data stage holds; a backend
            // that says so is believed only as far as the buffer goes.
            if (outcome.length > data.size()) return {USBD_STATUS_BUFFER_OVERRUN, ULONG(data.size())};
            return {USBD_STATUS_SUCCESS, outcome.length};
        case TransferResult::Stall: return {USBD_STATUS_STALL_PID, 0};
        case TransferResult::NoResponse: break;
    }
    return {USBD_STATUS_DEV_NOT_RESPONDING, 0};
}

void DeviceState::enumerate() {
    uint8_t device[sizeof(USB_DEVICE_DESCRIPTOR)] = {};
    const Transfer read = control(
        requests::getDescriptor(requests::kRecipientDevice, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, sizeof device), device);
    // A device that cannot give its device descriptor is not asked for more.
    if (!USBD_SUCCESS(read.status) || read.length != sizeof device || device[1] != USB_DEVICE_DESCRIPTOR_TYPE) return;
    readConfiguration();
}

USBD_STATUS DeviceState::ensureConfiguration() {
    return configuration.empty() ? readConfiguration() : USBD_STATUS_SUCCESS;
}

// The header first, for wTotalLength, then the whole configuration. A device
// that returns less than it announces, or something that is not a
// configuration descriptor, leaves the copy empty.
USBD_STATUS DeviceState::readConfiguration() {
    configuration.clear();
    USB_CONFIGURATION_DESCRIPTOR header{};
    const Transfer first = control(
        requests::getDescriptor(requests::kRecipientDevice, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, sizeof header),
        std::span(reinterpret_cast<uint8_t*>(&header), sizeof header));
    if (!USBD_SUCCESS(first.status)) return first.status;
    if (first.length < sizeof header) return USBD_STATUS_ERROR_SHORT_TRANSFER;
    if (header.bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE || header.bLength < sizeof header ||
        header.wTotalLength < sizeof header)
        return USBD_STATUS_INVALID_PARAMETER;

    PoolArray<UCHAR> bytes;
    if (!bytes.allocate(header.wTotalLength, kConfigurationTag)) return USBD_STATUS_INSUFFICIENT_RESOURCES;
    const Transfer whole =
        control(requests::getDescriptor(requests::kRecipientDevice, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                                        header.wTotalLength),
                std::span(bytes.data(), bytes.size()));
    if (!USBD_SUCCESS(whole.status)) return whole.status;
    if (whole.length < header.wTotalLength) return USBD_STATUS_ERROR_SHORT_TRANSFER;
    if (configuration.adopt(std::move(bytes)) != ConfigurationCopy::Adopted::Ok) return USBD_STATUS_INVALID_PARAMETER;
    return USBD_STATUS_SUCCESS;
}

}  // namespace usb::detail
