// statusForUsbd: the one table from a URB's USBD status to the kernel status
// its request packet completes with. A function driver sees the packet status
// first; the table keeps distinct causes distinct (a stall is not a vanished
// device) and matches the statuses the rest of the platform uses for the same
// conditions.
//
// Any level; no state.
#include "platform/usb/bus.h"

namespace usb {

namespace {

struct Mapping {
    USBD_STATUS usbd;
    NTSTATUS status;
};

constexpr Mapping kMappings[] = {
    {USBD_STATUS_SUCCESS, STATUS_SUCCESS},
    {USBD_STATUS_PENDING, STATUS_PENDING},
    {USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL},                // the device refused the request
    {USBD_STATUS_DEV_NOT_RESPONDING, STATUS_DEVICE_DATA_ERROR},  // no handshake: timeout on the wire
    {USBD_STATUS_CRC, STATUS_DEVICE_DATA_ERROR},
    {USBD_STATUS_BUFFER_OVERRUN, STATUS_DEVICE_DATA_ERROR},  // more data than the buffer holds
    {USBD_STATUS_ERROR_SHORT_TRANSFER, STATUS_DEVICE_DATA_ERROR},
    {USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, STATUS_DEVICE_DATA_ERROR},
    {USBD_STATUS_ISOCH_REQUEST_FAILED, STATUS_DEVICE_DATA_ERROR},  // every packet of the transfer failed
    {USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_DEVICE_REQUEST},
    {USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
    {USBD_STATUS_BAD_START_FRAME, STATUS_INVALID_PARAMETER},
    {USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_HANDLE},
    {USBD_STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},
    {USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED},
    {USBD_STATUS_CANCELED, STATUS_CANCELLED},
};

}  // namespace

NTSTATUS statusForUsbd(USBD_STATUS status) {
    for (const Mapping& mapping : kMappings)
        if (mapping.usbd == status) return mapping.status;
    // A status the table lacks still keeps its sense.
    return USBD_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace usb
