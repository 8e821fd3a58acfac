// Isochronous URB checks and packets; see iso_schedule.h.
#include "platform/usb/iso_schedule.h"

#include <algorithm>

namespace usb::detail::isochronous {

namespace {

// The bus's own fields of the URB (its host controller area): packets
// carried, packets failed.
ULONG field(const URB& urb, int index) {
    // Each count sits in a pointer-sized slot, widened through uintptr_t when stored, so narrowing
    // it back to ULONG loses nothing.
    return ULONG(reinterpret_cast<uintptr_t>(urb.UrbIsochronousTransfer.hca.Reserved8[index]));
}
void setField(URB& urb, int index, ULONG value) {
    urb.UrbIsochronousTransfer.hca.Reserved8[index] = reinterpret_cast<PVOID>(uintptr_t(value));
}
ULONG carried(const URB& urb) { return field(urb, 0); }
ULONG failed(const URB& urb) { return field(urb, 1); }
void setCarried(URB& urb, ULONG value) { setField(urb, 0, value); }
void setFailed(URB& urb, ULONG value) { setField(urb, 1, value); }

USBD_ISO_PACKET_DESCRIPTOR* packetsOf(URB& urb) {
    // The records run on past the declared one, within the URB's Length.
    return urb.UrbIsochronousTransfer.IsoPacket;
}
const USBD_ISO_PACKET_DESCRIPTOR* packetsOf(const URB& urb) { return urb.UrbIsochronousTransfer.IsoPacket; }

}  // namespace

USBD_STATUS check(const URB& urb, const Pipe& pipe) {
    const _URB_ISOCH_TRANSFER& request = urb.UrbIsochronousTransfer;
    const ULONG packets = request.NumberOfPackets;
    // The count is settled before any record is read: the loop below walks this many records, and
    // all of them must lie within the URB's Length.
    if (packets == 0 || packets > kMaximumPackets || urb.UrbHeader.Length < urbSize(packets))
        return USBD_STATUS_INVALID_PARAMETER;
    if (pipe.type != UsbdPipeTypeIsochronous) return USBD_STATUS_INVALID_PARAMETER;
    const bool in = (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    // carry() picks its branch from the pipe and abandon() from the transfer flags; this match
    // keeps the two in agreement.
    if (in != pipe.isIn()) return USBD_STATUS_INVALID_PARAMETER;
    // The driver always leaves the start to the bus; a chosen start frame is
    // not offered.
    if ((request.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) == 0) return USBD_STATUS_BAD_START_FRAME;
    // carry() reaches the data only through TransferBuffer, so a transfer described by an MDL is
    // refused.
    if (request.TransferBufferMDL || request.UrbLink) return USBD_STATUS_INVALID_PARAMETER;
    // A null buffer passes only with length 0; the loop below then holds every record to offset 0
    // and length 0, so carry() hands on empty spans.
    if (!request.TransferBuffer && request.TransferBufferLength != 0) return USBD_STATUS_INVALID_PARAMETER;
    const USBD_ISO_PACKET_DESCRIPTOR* records = packetsOf(urb);
    for (ULONG i = 0; i < packets; ++i) {
        // Added in 64 bits: in 32, offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 and pass.
        if (uint64_t(records[i].Offset) + records[i].Length > request.TransferBufferLength)
            return USBD_STATUS_INVALID_PARAMETER;
    }
    return USBD_STATUS_SUCCESS;
}

// Clears what an earlier use of the same URB may have left in the counters.
void begin(URB& urb) {
    setCarried(urb, 0);
    setFailed(urb, 0);
    urb.UrbIsochronousTransfer.ErrorCount = 0;
}

ULONG packetCount(const URB& urb) { return urb.UrbIsochronousTransfer.NumberOfPackets; }

// Packets must be carried in order from index 0, because abandon() takes the carried count as the
// index of the first packet not reached.
bool carry(DeviceBackend& backend, const Pipe& pipe, URB& urb, ULONG index, uint64_t number) {
    _URB_ISOCH_TRANSFER& request = urb.UrbIsochronousTransfer;
    USBD_ISO_PACKET_DESCRIPTOR& packet = packetsOf(urb)[index];
    auto* buffer = static_cast<uint8_t*>(request.TransferBuffer);
    if (pipe.isIn()) {
        // With Length 1024 and a maximum packet size of 512, room is 512; a device reporting 600
        // leaves Length 512 and an overrun.
        const ULONG room = std::min<ULONG>(packet.Length, pipe.maximumPacketSize);
        const std::span<uint8_t> data(buffer ? buffer + packet.Offset : nullptr, room);
        const PacketOutcome outcome = backend.isochronousIn(pipe.endpointAddress, number, data);
        if (outcome.result != PacketResult::Ok) {
            packet.Length = 0;
            packet.Status = USBD_STATUS_DEV_NOT_RESPONDING;
        } else if (outcome.length > room) {
            // The device sent more than the host had room for: babble.
            packet.Length = room;
            packet.Status = USBD_STATUS_BUFFER_OVERRUN;
        } else {
            packet.Length = outcome.length;
            packet.Status = USBD_STATUS_SUCCESS;
        }
    } else {
        const std::span<const uint8_t> data(buffer ? buffer + packet.Offset : nullptr, packet.Length);
        backend.isochronousOut(pipe.endpointAddress, number, data);
        packet.Status = packet.Length > pipe.maximumPacketSize ? USBD_STATUS_BUFFER_OVERRUN : USBD_STATUS_SUCCESS;
    }
    // A failed packet is only counted; the transfer goes on to its next one.
    if (!USBD_SUCCESS(packet.Status)) setFailed(urb, failed(urb) + 1);
    setCarried(urb, carried(urb) + 1);
    return carried(urb) == request.NumberOfPackets;
}

USBD_STATUS finish(URB& urb) {
    urb.UrbIsochronousTransfer.ErrorCount = failed(urb);
    // Of 8 packets, 7 failed is still success with ErrorCount 7; 8 failed is a failed request.
    return failed(urb) == urb.UrbIsochronousTransfer.NumberOfPackets ? USBD_STATUS_ISOCH_REQUEST_FAILED
                                                                     : USBD_STATUS_SUCCESS;
}

void abandon(URB& urb) {
    const ULONG packets = urb.UrbIsochronousTransfer.NumberOfPackets;
    const bool in = (urb.UrbIsochronousTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    ULONG failures = failed(urb);
    // With 10 packets, 4 carried and 1 of those failed, packets 4 to 9 are marked and the failures
    // come to 7.
    for (ULONG i = carried(urb); i < packets; ++i) {
        USBD_ISO_PACKET_DESCRIPTOR& packet = packetsOf(urb)[i];
        if (in) packet.Length = 0;
        packet.Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
        ++failures;
    }
    // Makes a second call harmless: a transfer aborted while its cancel routine is on the way
    // comes here again, and the loop then finds nothing left to mark.
    setCarried(urb, packets);
    setFailed(urb, failures);
    urb.UrbIsochronousTransfer.ErrorCount = failures;
}

}  // namespace usb::detail::isochronous
