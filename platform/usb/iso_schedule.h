// Isochronous transfers on the microframe schedule: what the bus checks when
// a URB_FUNCTION_ISOCH_TRANSFER is submitted, and how one packet of it is
// carried in its microframe. A transfer of N packets takes N consecutive
// microframes on its pipe, one packet each (high speed, bInterval 1); the
// schedule (schedule.h) books the microframes and calls carry() for each.
//
// The bus's progress through a transfer lives in the URB's host controller
// area, so nothing is allocated per transfer. Every field is checked at
// submission against the URB's own Length and buffer; carry() trusts them.
//
// Called under the schedule lock at DISPATCH_LEVEL (check and begin at the
// submitter's level, up to DISPATCH_LEVEL). Never allocates, never waits.
#pragma once

#include "platform/usb/active_configuration.h"
#include "platform/usb/device_backend.h"
#include "platform/usb/urb.h"

namespace usb::detail::isochronous {

// More packets than this in one transfer are refused (a second of microframes).
inline constexpr ULONG kMaximumPackets = 8000;

// Bytes of an isochronous URB with `packets` packet records.
constexpr size_t urbSize(ULONG packets) {
    return offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + size_t(packets) * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
}

// Why the bus refuses this URB on `pipe`, or USBD_STATUS_SUCCESS.
USBD_STATUS check(const URB& urb, const Pipe& pipe);

// Makes the URB fresh for the schedule: no packet carried yet.
void begin(URB& urb);

ULONG packetCount(const URB& urb);

// Carries packet `index` in microframe `number`; true when it was the last.
// IN: the device fills up to min(packet Length, maximum packet size) bytes
// and the packet's Length becomes what it sent. OUT: the packet goes to the
// device as it is; one larger than the endpoint's maximum packet size fails
// with USBD_STATUS_BUFFER_OVERRUN.
bool carry(DeviceBackend& backend, const Pipe& pipe, URB& urb, ULONG index, uint64_t number);

// The status of a transfer whose packets have all been carried: success
// unless every packet failed. Sets ErrorCount.
USBD_STATUS finish(URB& urb);

// Ends a transfer before its last packet (cancelled, device gone, pipe
// withdrawn): packets not reached are USBD_STATUS_ISO_NOT_ACCESSED_BY_HW with
// no data. Sets ErrorCount.
void abandon(URB& urb);

}  // namespace usb::detail::isochronous
