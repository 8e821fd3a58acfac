// UsbKovu's isochronous engine: starting the capture and playback transfer
// sets, building each isochronous URB, the two completion routines that
// exchange data with the adapter and hand the same packets back to the bus,
// retiring transfers, and stopping: playback after a drain of silent
// transfers, its interface idle as soon as they have retired, then capture,
// its interface idle first. The run state (EngineState) moves only in MoveTo.
//
// StartIsochronous and StopIsochronous: passive level, under the adapter's
// mutex; StopSet waits for the transfers to retire, and the stop selects the
// idle settings (which waits for the bus). The completion routines:
// dispatch level, any processor, the two directions concurrently; each takes
// its direction's lock (the adapter's buffer lock is taken inside, by the
// exchange). They never allocate and never wait; a retiring transfer only
// frees its request packet. The sets, URBs and records are freed after
// StopSet, once every transfer has retired.
#include "driver/usb/usb_kovu.h"

#include "driver/usb/exchange.h"
#include "driver/usb/urb_submission.h"
#include "driver/usb/usb_memory.h"
#include "driver/usb/usb_stream_client.h"

namespace {

using velmo::IsoDirection;
using velmo::IsoTransfer;
using velmo::IsoTransferSet;
using velmo::kTransfersPerSet;

// Request statuses after which a transfer is not handed back: the device is
// gone or the bus cancelled it. Playback also gives up on a URB the bus calls
// invalid, which would only be refused again; capture rebuilds and tries on.
bool endsCapture(NTSTATUS status) {
    return status == STATUS_CANCELLED || status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE ||
           status == STATUS_UNSUCCESSFUL;
}
bool endsPlayback(NTSTATUS status) { return endsCapture(status) || status == STATUS_INVALID_PARAMETER; }

ULONG smaller(ULONG a, ULONG b) { return a < b ? a : b; }

}  // namespace

PUCHAR UsbKovu::TransferBuffer(IsoDirection direction, ULONG index) const {
    // Playback has the first three buffers of the pool, capture the next three.
    const ULONG first = direction == IsoDirection::Capture ? kTransfersPerSet : 0;
    return transferBuffers_[first + index];
}

// Starting and stopping ------------------------------------------------------------------------

velmo::EngineState UsbKovu::State() const {
    return static_cast<velmo::EngineState>(velmo::readInterlocked(const_cast<LONG*>(&state_)));
}

void UsbKovu::MoveTo(velmo::EngineState next) {
    // Only the start and the stop move the state, under the adapter's mutex;
    // the completion routines only read it.
    if (!velmo::canMove(State(), next))
        km::bugCheck("UsbKovu::MoveTo", "the engine cannot move to that state from here");
    InterlockedExchange(&state_, LONG(next));
}

NTSTATUS UsbKovu::StartIsochronous() {
    if (TransferSetsExist() || State() != velmo::EngineState::Stopped) return STATUS_INVALID_PARAMETER;
    // The isochronous pipes of the settings in force; without alternate
    // setting 1 there are none.
    const USBD_PIPE_INFORMATION* out = nullptr;
    const USBD_PIPE_INFORMATION* in = nullptr;
    for (ULONG i = 0; i < PipeCount() && !(out && in); ++i) {
        const USBD_PIPE_INFORMATION* pipe = Pipe(i);
        if (!pipe || pipe->PipeType != UsbdPipeTypeIsochronous) continue;
        if (pipe->EndpointAddress & USB_ENDPOINT_DIRECTION_MASK)
            in = pipe;
        else
            out = pipe;
    }
    if (!out || !in) return STATUS_INVALID_PARAMETER;

    // A failure on the way is undone by the ordinary stop, which ends and
    // releases whatever has been started so far.
    MoveTo(velmo::EngineState::Streaming);
    // Capture first: playback packet sizes follow what capture delivers.
    captureSet_ = new (NonPagedPool, velmo::kUsbObjectTag) IsoTransferSet;
    NTSTATUS status = captureSet_ ? StartSet(*captureSet_, IsoDirection::Capture, in) : STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status) && TransfersWithTheBus(*captureSet_) == 0) status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) {
        playbackSet_ = new (NonPagedPool, velmo::kUsbObjectTag) IsoTransferSet;
        status = playbackSet_ ? StartSet(*playbackSet_, IsoDirection::Playback, out) : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(status)) StopIsochronous();
    return status;
}

NTSTATUS UsbKovu::StopIsochronous() {
    if (State() != velmo::EngineState::Stopped) {
        // Playback first: the device plays out what it holds and the silent
        // drain after it. Its interface leaves the streaming setting the
        // moment the last transfer has retired - before capture stops, which
        // may take a few transfers - so the device never waits for packets
        // that will not come and counts no underrun.
        MoveTo(velmo::EngineState::DrainingPlayback);
        if (playbackSet_) {
            StopSet(*playbackSet_);
            ReleaseSet(playbackSet_);
        }
        CloseInterface(IsoDirection::Playback);

        // Capture data after a stop has no one to go to. Its interface goes
        // idle while its transfers still circulate, which ends them on the
        // bus (and refuses any handed back meanwhile): the device never has
        // a microframe at its streaming setting without an IN packet,
        // however long this thread takes to get here. Should the device
        // refuse, every capture completion from the next state on retires.
        CloseInterface(IsoDirection::Capture);
        MoveTo(velmo::EngineState::StoppingCapture);
        {
            // A completion already past its first look sees the new state
            // under the lock: none is handed back after this.
            km::SpinLockGuard barrier(captureLock_);
        }
        if (captureSet_) {
            StopSet(*captureSet_);
            ReleaseSet(captureSet_);
        }
        MoveTo(velmo::EngineState::Stopped);
    }
    // A new start sends nominal packets until capture has spoken again.
    InterlockedExchange(&feedback_.valid, 0);
    velmo::storeRelaxed(feedback_.bytesReceived, 0);
    return STATUS_SUCCESS;
}

NTSTATUS UsbKovu::StartSet(IsoTransferSet& set, IsoDirection direction, const USBD_PIPE_INFORMATION* pipe) {
    // A stall left from an earlier stream would refuse every packet.
    ResetPipe(pipe->PipeHandle);
    set.owner = this;
    set.direction = direction;
    set.pipeHandle = pipe->PipeHandle;
    set.cursor = {};
    KeInitializeEvent(&set.stopEvent, NotificationEvent, FALSE);
    set.outstanding = 1;  // the set's own hold, dropped by StopSet

    // Each transfer on its own: one that cannot be had leaves the others running.
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG index = 0; index < kTransfersPerSet; ++index) status = StartTransfer(set, index);
    return status;
}

NTSTATUS UsbKovu::StartTransfer(IsoTransferSet& set, ULONG index) {
    const bool capture = set.direction == IsoDirection::Capture;
    const ULONG packets = capture ? sizes_.capturePackets : sizes_.playbackPackets;
    PDEVICE_OBJECT lower = LowerDevice();
    if (!lower) return STATUS_INVALID_DEVICE_STATE;

    auto* transfer = new (NonPagedPool, velmo::kUsbObjectTag) IsoTransfer;
    PIRP irp = transfer ? IoAllocateIrp(CCHAR(lower->StackSize + 1), FALSE) : nullptr;
    const ULONG urbBytes = velmo::isoUrbBytes(packets);
    auto* urb = irp ? static_cast<PURB>(velmo::allocateUsbBuffer(urbBytes)) : nullptr;
    if (!urb) {
        if (irp) IoFreeIrp(irp);
        delete transfer;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    transfer->index = index;
    transfer->irp = irp;
    transfer->urb = urb;
    transfer->urbBytes = urbBytes;
    transfer->buffer = TransferBuffer(set.direction, index);
    transfer->bufferBytes = velmo::kTransferBufferBytes;
    transfer->set = &set;
    // The first playback transfers go out before any audio is mixed: silence.
    RtlZeroMemory(transfer->buffer, transfer->bufferBytes);
    BuildIsoUrb(*transfer);
    set.transfers[index] = transfer;

    InterlockedIncrement(&set.outstanding);
    NTSTATUS status = STATUS_SUCCESS;
    if (Submit(*transfer, &status) == Submission::Refused) {
        Retire(*transfer);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    return status == STATUS_PENDING ? STATUS_SUCCESS : status;
}

// The number of this set's transfers the bus still holds.
LONG UsbKovu::TransfersWithTheBus(IsoTransferSet& set) { return velmo::readInterlocked(&set.outstanding) - 1; }

void UsbKovu::StopSet(IsoTransferSet& set) {
    km::requireCanWait("UsbKovu::StopSet");
    const bool capture = set.direction == IsoDirection::Capture;
    // The engine's state already says how this set ends: capture completions
    // retire, playback ones send the drain first.
    if (!capture) InterlockedExchange(&playbackDrain_, velmo::kPlaybackDrainTransfers);
    // Dropping the set's own hold: whoever takes the count to zero - this, or
    // the last transfer to retire - ends it, so nothing touches the set after
    // the wait returns.
    if (InterlockedDecrement(&set.outstanding) != 0)
        KeWaitForSingleObject(&set.stopEvent, Executive, KernelMode, FALSE, nullptr);
    if (!capture) InterlockedExchange(&playbackDrain_, 0);
}

void UsbKovu::ReleaseSet(IsoTransferSet*& set) {
    for (IsoTransfer*& transfer : set->transfers) {
        if (!transfer) continue;
        if (transfer->irp) IoFreeIrp(transfer->irp);  // a transfer never handed over
        velmo::freeUsbBuffer(transfer->urb);
        delete transfer;
        transfer = nullptr;
    }
    delete set;
    set = nullptr;
}

// One transfer ---------------------------------------------------------------------------------

void UsbKovu::BuildIsoUrb(IsoTransfer& transfer) {
    const bool capture = transfer.set->direction == IsoDirection::Capture;
    const ULONG packets = capture ? sizes_.capturePackets : sizes_.playbackPackets;

    RtlZeroMemory(transfer.urb, transfer.urbBytes);
    _URB_ISOCH_TRANSFER& iso = transfer.urb->UrbIsochronousTransfer;
    iso.Hdr.Length = USHORT(velmo::isoUrbBytes(packets));
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = transfer.set->pipeHandle;
    iso.TransferFlags = USBD_START_ISO_TRANSFER_ASAP |
                        (capture ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT | USBD_SHORT_TRANSFER_OK);
    iso.TransferBuffer = transfer.buffer;
    iso.NumberOfPackets = packets;
    iso.StartFrame = 0;

    ULONG length = 0;
    // Playback packet sizes follow the last capture transfer: the device's
    // clock decides how many frames each microframe carries, and sending what
    // it produced keeps both directions at its rate. Each packet starts where
    // the one before it ended.
    if (!capture && velmo::readInterlocked(&feedback_.valid) == 1) {
        for (ULONG i = 0; i < packets; ++i) {
            const ULONG size = smaller(velmo::loadRelaxed(feedback_.packetLengths[i]), velmo::kCaptureBytesPerPacket);
            iso.IsoPacket[i].Offset = length;
            iso.IsoPacket[i].Length = size;
            length += size;
        }
        // The total is what the packets lay out, which is the bytes received
        // unless capture was rewriting the record meanwhile. A record read as
        // empty halfway through a rewrite gives the nominal sizes instead.
    }
    if (length == 0) {
        // Capture packets all have room for the most a microframe brings;
        // nominal playback packets carry one half-buffer in whole frames.
        for (ULONG i = 0; i < packets; ++i) {
            const ULONG size = capture ? velmo::kCaptureBytesPerPacket : velmo::nominalPlaybackPacketBytes(sizes_, i);
            iso.IsoPacket[i].Offset = length;
            iso.IsoPacket[i].Length = size;
            length += size;
        }
    }
    iso.TransferBufferLength = length;
}

UsbKovu::Submission UsbKovu::Submit(IsoTransfer& transfer, NTSTATUS* status) {
    const bool capture = transfer.set->direction == IsoDirection::Capture;
    return velmo::submitUrb(LowerDevice(), transfer.irp, transfer.urb, capture ? CaptureComplete : PlaybackComplete,
                            &transfer, transfer.submission, status);
}

void UsbKovu::Retire(IsoTransfer& transfer) {
    IsoTransferSet& set = *transfer.set;
    PIRP irp = transfer.irp;
    transfer.irp = nullptr;
    IoFreeIrp(irp);
    // The set may be freed as soon as the count reaches zero and the event is
    // set: nothing is touched after that.
    if (InterlockedDecrement(&set.outstanding) == 0) KeSetEvent(&set.stopEvent, IO_NO_INCREMENT, FALSE);
}

velmo::EngineCounters UsbKovu::Counters() const {
    velmo::EngineCounters out;
    out.capturePacketsCut = velmo::loadRelaxed(counters_.capturePacketsCut);
    out.captureTransfersFailed = velmo::loadRelaxed(counters_.captureTransfersFailed);
    return out;
}

// Moves each packet's bytes down so that everything received lies back to back
// from the start of the buffer, and records the packet lengths for playback.
void UsbKovu::RecordCapture(IsoTransfer& transfer) {
    _URB_ISOCH_TRANSFER& iso = transfer.urb->UrbIsochronousTransfer;
    const ULONG packets = smaller(iso.NumberOfPackets, sizes_.capturePackets);
    ULONG total = 0;
    for (ULONG i = 0; i < packets; ++i) {
        const ULONG offset = iso.IsoPacket[i].Offset;
        const ULONG reported = iso.IsoPacket[i].Length;
        // Only whole frames are taken: a part frame would shift every later
        // sample by a channel (left and right swapped for the rest of the
        // stream), and playback, which follows these lengths, would send the
        // device part frames too. Nor is more believed than a packet holds.
        ULONG length = smaller(reported, velmo::kCaptureBytesPerPacket);
        length -= length % velmo::kDeviceFrameBytes;
        // A length the bus reports beyond the buffer is not believed.
        if (offset > transfer.bufferBytes || length > transfer.bufferBytes - offset) length = 0;
        if (length != reported) velmo::countRelaxed(counters_.capturePacketsCut);
        if (length != 0 && offset != total) RtlMoveMemory(transfer.buffer + total, transfer.buffer + offset, length);
        velmo::storeRelaxed(feedback_.packetLengths[i], length);
        total += length;
    }
    velmo::storeRelaxed(feedback_.bytesReceived, total);
    InterlockedExchange(&feedback_.valid, total > 0 ? 1 : 0);
}

void UsbKovu::ExchangeData(IsoTransfer& transfer) {
    IsoTransferSet& set = *transfer.set;
    UsbStreamClient& adapter = *Adapter();
    if (set.direction == IsoDirection::Capture) {
        // A failed transfer still delivers as many bytes as the one before it,
        // from the start of its (zeroed, so silent) buffer: the halves keep
        // their pace whatever the bus did.
        const ULONG bytes = smaller(velmo::loadRelaxed(feedback_.bytesReceived), transfer.bufferBytes);
        velmo::deliverCapture(adapter, set.cursor, transfer.buffer, bytes);
    } else {
        const ULONG bytes = smaller(transfer.urb->UrbIsochronousTransfer.TransferBufferLength, transfer.bufferBytes);
        velmo::fillPlayback(adapter, set.cursor, transfer.buffer, bytes);
    }
}

// Under the capture lock: what one completed capture transfer brings goes to
// the adapter, and the transfer goes back to the bus.
UsbKovu::Submission UsbKovu::ServeCapture(IsoTransfer& transfer) {
    // A failed URB leaves the feedback as the last good transfer left it.
    if (USBD_SUCCESS(transfer.urb->UrbHeader.Status))
        RecordCapture(transfer);
    else
        velmo::countRelaxed(counters_.captureTransfersFailed);
    ExchangeData(transfer);
    // Zeroed as far as the bus can write, so a transfer that fails next time
    // delivers silence, not what this one brought.
    RtlZeroMemory(transfer.buffer, smaller(sizes_.captureTransferLength, transfer.bufferBytes));
    BuildIsoUrb(transfer);
    // Handed back under the lock, so the bus gets this direction's packets in
    // the order their data was exchanged.
    return Submit(transfer);
}

// Completion routines ----------------------------------------------------------------------------

NTSTATUS UsbKovu::CaptureComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto& transfer = *static_cast<IsoTransfer*>(context);
    if (velmo::refusedWhileSubmitting(transfer.submission)) return STATUS_MORE_PROCESSING_REQUIRED;
    UsbKovu& self = *transfer.set->owner;
    if (endsCapture(irp->IoStatus.Status) || self.CaptureStopping()) {
        self.Retire(transfer);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    Submission submitted = Submission::Refused;
    {
        km::SpinLockGuard direction(self.captureLock_);
        // Looked at again under the lock: the stop takes the lock once after
        // moving on, so no transfer is handed back after that.
        if (!self.CaptureStopping()) submitted = self.ServeCapture(transfer);
    }
    if (submitted == Submission::Refused) self.Retire(transfer);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS UsbKovu::PlaybackComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto& transfer = *static_cast<IsoTransfer*>(context);
    if (velmo::refusedWhileSubmitting(transfer.submission)) return STATUS_MORE_PROCESSING_REQUIRED;
    UsbKovu& self = *transfer.set->owner;
    if (endsPlayback(irp->IoStatus.Status)) {
        self.Retire(transfer);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Read once: a stop arriving while this runs neither adds a silent
    // transfer nor lets one through uncounted.
    const bool stopping = self.State() != velmo::EngineState::Streaming;
    if (stopping && InterlockedDecrement(&self.playbackDrain_) < 0) {
        self.Retire(transfer);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    Submission submitted;
    {
        km::SpinLockGuard direction(self.playbackLock_);
        // Built first, so that the exchange takes from the adapter exactly the
        // bytes this transfer will carry: sizes change with the device's clock
        // from one transfer to the next.
        self.BuildIsoUrb(transfer);
        self.ExchangeData(transfer);
        if (stopping) RtlZeroMemory(transfer.buffer, transfer.bufferBytes);  // the drain sends silence
        submitted = self.Submit(transfer);
    }
    if (submitted == Submission::Refused) self.Retire(transfer);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
