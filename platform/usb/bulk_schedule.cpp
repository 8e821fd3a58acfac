// Bulk URB checks and packets; see bulk_schedule.h.
#include "platform/usb/bulk_schedule.h"

#include <algorithm>

namespace usb::detail::bulk {

namespace {

// The bus's own fields of the URB (its host controller area): bytes moved,
// and whether the transfer has ended.
ULONG moved(const URB& urb) {
    // The pointer-sized slot holds a plain integer and is never dereferenced; setMoved() stored a
    // ULONG, so narrowing it back loses nothing.
    return ULONG(reinterpret_cast<uintptr_t>(urb.UrbBulkOrInterruptTransfer.hca.Reserved8[0]));
}
void setMoved(URB& urb, ULONG bytes) {
    urb.UrbBulkOrInterruptTransfer.hca.Reserved8[0] = reinterpret_cast<PVOID>(uintptr_t(bytes));
}
void setEnded(URB& urb, bool ended) {
    urb.UrbBulkOrInterruptTransfer.hca.Reserved8[1] = reinterpret_cast<PVOID>(uintptr_t(ended ? 1 : 0));
}

// Until now TransferBufferLength held the requested size; here it is overwritten with the bytes
// moved. carry() therefore compares against the length before calling this, and must not be called
// again for the same transfer.
USBD_STATUS endWith(URB& urb, USBD_STATUS status) {
    urb.UrbBulkOrInterruptTransfer.TransferBufferLength = moved(urb);
    setEnded(urb, true);
    return status;
}

}  // namespace

USBD_STATUS check(const URB& urb, const Pipe& pipe) {
    const _URB_BULK_OR_INTERRUPT_TRANSFER& request = urb.UrbBulkOrInterruptTransfer;
    // The length is tested first, before any field beyond the header is read.
    if (urb.UrbHeader.Length < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)) return USBD_STATUS_INVALID_PARAMETER;
    if (pipe.type != UsbdPipeTypeBulk && pipe.type != UsbdPipeTypeInterrupt) return USBD_STATUS_INVALID_PARAMETER;
    const bool in = (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    if (in != pipe.isIn()) return USBD_STATUS_INVALID_PARAMETER;
    if (request.TransferBufferMDL || request.UrbLink) return USBD_STATUS_INVALID_PARAMETER;
    if (!request.TransferBuffer && request.TransferBufferLength != 0) return USBD_STATUS_INVALID_PARAMETER;
    // A packet size of zero would leave no room in each packet, and a transfer with bytes to move
    // would never advance.
    if (pipe.maximumPacketSize == 0) return USBD_STATUS_INVALID_PARAMETER;
    return USBD_STATUS_SUCCESS;
}

// Must run before the first carry(), which takes its buffer offset from the count reset here.
void begin(URB& urb) {
    setMoved(urb, 0);
    setEnded(urb, false);
}

bool ended(const URB& urb) { return urb.UrbBulkOrInterruptTransfer.hca.Reserved8[1] != nullptr; }

bool carry(DeviceBackend& backend, const Pipe& pipe, URB& urb, USBD_STATUS& status) {
    _URB_BULK_OR_INTERRUPT_TRANSFER& request = urb.UrbBulkOrInterruptTransfer;
    auto* buffer = static_cast<uint8_t*>(request.TransferBuffer);
    const ULONG length = request.TransferBufferLength;
    const ULONG done = moved(urb);
    // The count never exceeds the length, so the subtraction cannot wrap. For 1000 bytes in
    // packets of 512, room is 512 and then 488.
    const ULONG room = std::min<ULONG>(length - done, pipe.maximumPacketSize);
    if (pipe.isIn()) {
        // check() lets a null buffer through only with length 0, so the packet is then empty and
        // no offset is added to null.
        const PacketOutcome outcome = backend.bulkIn(pipe.endpointAddress, {buffer ? buffer + done : nullptr, room});
        switch (outcome.result) {
            // Nothing has been recorded yet, so the next call offers the same offset and room
            // again.
            case PacketResult::Nak: return false;
            case PacketResult::Stall: status = endWith(urb, USBD_STATUS_STALL_PID); return true;
            case PacketResult::NoResponse: status = endWith(urb, USBD_STATUS_DEV_NOT_RESPONDING); return true;
            case PacketResult::Ok: break;
        }
        // The device sent more than was left: with room for 488, a 512-byte packet counts as 488
        // and ends in an overrun.
        if (outcome.length > room) {
            setMoved(urb, done + room);
            status = endWith(urb, USBD_STATUS_BUFFER_OVERRUN);
            return true;
        }
        setMoved(urb, done + outcome.length);
        // Tested before the short-packet case, so a final 488-byte packet that fills the buffer
        // succeeds even without USBD_SHORT_TRANSFER_OK.
        if (moved(urb) == length) {
            status = endWith(urb, USBD_STATUS_SUCCESS);
            return true;
        }
        if (outcome.length < pipe.maximumPacketSize) {
            // A short packet ends the transfer; an error unless the driver allowed it.
            const bool allowed = (request.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
            status = endWith(urb, allowed ? USBD_STATUS_SUCCESS : USBD_STATUS_ERROR_SHORT_TRANSFER);
            return true;
        }
        return false;
    }
    const PacketOutcome outcome = backend.bulkOut(pipe.endpointAddress, {buffer ? buffer + done : nullptr, room});
    switch (outcome.result) {
        case PacketResult::Nak: return false;
        case PacketResult::Stall: status = endWith(urb, USBD_STATUS_STALL_PID); return true;
        case PacketResult::NoResponse: status = endWith(urb, USBD_STATUS_DEV_NOT_RESPONDING); return true;
        case PacketResult::Ok: break;
    }
    // An accepted OUT packet counts in full; outcome.length is not consulted.
    setMoved(urb, done + room);
    // A zero-length request gets here after its one empty packet, as 0 equals 0. A 1024-byte one
    // ends after two packets of 512, with no empty packet following.
    if (moved(urb) == length) {
        status = endWith(urb, USBD_STATUS_SUCCESS);
        return true;
    }
    return false;
}

// The status passed is discarded; only the final length and the ended mark remain, so the caller
// must supply the URB's status itself.
void abandon(URB& urb) { endWith(urb, USBD_STATUS_SUCCESS); }

}  // namespace usb::detail::bulk
