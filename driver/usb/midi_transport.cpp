// UsbDevice's bulk MIDI transport: USB-MIDI event packets, 4 bytes each with
// the cable in the high nibble of byte 0, on the configuration's bulk pipes.
// IN keeps four transfers of one maximum packet each with the bus and hands
// every whole event packet received to the adapter's OnMidiInPacket. OUT
// sends the send queue's packets one per transfer, at most one per run of a
// one-shot timer that re-arms itself every 200 us, at most four in flight.
//
// Start and stop: passive level, the adapter serialising them; the stops
// wait. The completion routines and the timer routine: dispatch level, any
// processor. They never allocate and never wait; the IN lock is held only
// around a resubmission (and the stop's cancels), never while the adapter is
// called. A packet word is the event packet's four bytes as they lie in
// memory, byte 0 in the low-order byte.
//
// Each set counts the transfers the bus holds plus one hold of its own from
// the start until its stop: the count reaches zero exactly once, and only the
// transfer (or the stop) that takes it there signals the stop event.
#include <cstring>

#include "driver/usb/usb_device.h"
#include "driver/usb/urb_submission.h"
#include "driver/usb/usb_memory.h"
#include "driver/usb/usb_stream_client.h"
#include "platform/km/irql.h"
#include "platform/km/spin_lock.h"

namespace {

using velmo::BulkDirection;
using velmo::BulkTransfer;
using velmo::BulkTransferSet;
using velmo::kBulkTransfersPerSet;
using velmo::kBulkUrbBytes;
using velmo::kMidiEventBytes;

// Timer due times: relative, in 100 ns units.
constexpr LONGLONG kFirstSendDelay = -10000;  // 1 ms
constexpr LONGLONG kSendPeriod = -2000;       // 200 us

// Request statuses after which a transfer is not handed back: the device is
// gone or powered off, or the transfer was cancelled.
bool endsTransfer(NTSTATUS status) {
    return status == STATUS_CANCELLED || status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE ||
           status == STATUS_DEVICE_POWERED_OFF;
}

LONG readInterlocked(LONG* word) { return InterlockedCompareExchange(word, 0, 0); }

}  // namespace

// Sets ---------------------------------------------------------------------------------------

NTSTATUS UsbDevice::AllocateSet(BulkDirection direction, BulkTransferSet*& set) {
    set = nullptr;
    const bool in = direction == BulkDirection::In;
    USBD_PIPE_HANDLE pipe = in ? bulkInPipe_ : bulkOutPipe_;
    if (!pipe) return STATUS_INVALID_HANDLE;
    PDEVICE_OBJECT lower = LowerDevice();
    if (!lower) return STATUS_INVALID_DEVICE_STATE;
    const ULONG sliceBytes = in ? bulkInMaxPacket_ : kMidiEventBytes;
    // A maximum packet that cannot hold one event packet carries none.
    if (sliceBytes < kMidiEventBytes) return STATUS_DEVICE_DATA_ERROR;

    auto* fresh = new (NonPagedPool, velmo::kUsbObjectTag) BulkTransferSet;
    if (!fresh) return STATUS_INSUFFICIENT_RESOURCES;
    fresh->direction = direction;
    fresh->owner = this;
    fresh->pipe = pipe;
    fresh->outstanding = 0;
    KeInitializeEvent(&fresh->stopEvent, NotificationEvent, FALSE);
    fresh->bufferBytes = sliceBytes * kBulkTransfersPerSet;
    fresh->buffer = static_cast<PUCHAR>(velmo::allocateUsbBuffer(fresh->bufferBytes));
    bool whole = fresh->buffer != nullptr;
    for (ULONG index = 0; whole && index < kBulkTransfersPerSet; ++index) {
        auto* transfer = new (NonPagedPool, velmo::kUsbObjectTag) BulkTransfer;
        if (!transfer) {
            whole = false;
            break;
        }
        fresh->transfers[index] = transfer;
        transfer->set = fresh;
        transfer->index = index;
        transfer->slice = fresh->buffer + index * sliceBytes;
        transfer->sliceBytes = sliceBytes;
        transfer->irp = IoAllocateIrp(CCHAR(lower->StackSize + 1), FALSE);
        transfer->urb = transfer->irp ? static_cast<PURB>(velmo::allocateUsbBuffer(kBulkUrbBytes)) : nullptr;
        whole = transfer->urb != nullptr;
    }
    if (!whole) {
        ReleaseSet(fresh);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    set = fresh;
    return STATUS_SUCCESS;
}

void UsbDevice::ReleaseSet(BulkTransferSet*& set) {
    if (!set) return;
    for (BulkTransfer*& transfer : set->transfers) {
        if (!transfer) continue;
        if (transfer->irp) IoFreeIrp(transfer->irp);
        velmo::freeUsbBuffer(transfer->urb);
        delete transfer;
        transfer = nullptr;
    }
    velmo::freeUsbBuffer(set->buffer);
    delete set;
    set = nullptr;
}

// Drops the set's own hold, waits for the transfers the bus still has, frees it.
NTSTATUS UsbDevice::StopSet(BulkTransferSet*& set) {
    km::requireCanWait("UsbDevice::StopSet");
    if (InterlockedDecrement(&set->outstanding) != 0)
        KeWaitForSingleObject(&set->stopEvent, Executive, KernelMode, FALSE, nullptr);
    ReleaseSet(set);
    return STATUS_SUCCESS;
}

// Submission ---------------------------------------------------------------------------------

UsbDevice::Submission UsbDevice::SubmitBulk(BulkTransfer& transfer, NTSTATUS* status) {
    const bool in = transfer.set->direction == BulkDirection::In;
    return velmo::submitUrb(LowerDevice(), transfer.irp, transfer.urb, in ? MidiInComplete : MidiOutComplete, &transfer,
                            transfer.submission, status);
}

UsbDevice::Submission UsbDevice::SubmitIn(BulkTransfer& transfer, NTSTATUS* status) {
    RtlZeroMemory(transfer.slice, transfer.sliceBytes);
    RtlZeroMemory(transfer.urb, kBulkUrbBytes);
    _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = transfer.urb->UrbBulkOrInterruptTransfer;
    bulk.Hdr.Length = USHORT(kBulkUrbBytes);
    bulk.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    bulk.PipeHandle = transfer.set->pipe;
    bulk.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    bulk.TransferBufferLength = transfer.sliceBytes;
    bulk.TransferBuffer = transfer.slice;
    return SubmitBulk(transfer, status);
}

void UsbDevice::RetireIn(BulkTransfer& transfer) {
    BulkTransferSet& set = *transfer.set;
    // Nothing of the set is touched once the count has reached zero but the
    // event the stop waits on.
    if (InterlockedDecrement(&set.outstanding) == 0) KeSetEvent(&set.stopEvent, IO_NO_INCREMENT, FALSE);
}

void UsbDevice::FinishOut(BulkTransfer& transfer) {
    BulkTransferSet& set = *transfer.set;
    InterlockedExchange(&transfer.busy, 0);
    if (InterlockedDecrement(&set.outstanding) == 0) KeSetEvent(&set.stopEvent, IO_NO_INCREMENT, FALSE);
}

// IN -----------------------------------------------------------------------------------------

NTSTATUS UsbDevice::StartMidiIn() {
    if (midiIn_) StopMidiIn();  // a running set is never freed under its transfers
    BulkTransferSet* set = nullptr;
    NTSTATUS status = AllocateSet(BulkDirection::In, set);
    if (!NT_SUCCESS(status)) return status;
    // A stall left from an earlier session would refuse every transfer.
    status = ResetPipe(set->pipe);
    if (!NT_SUCCESS(status)) {
        ReleaseSet(set);
        return status;
    }
    set->outstanding = 1;  // the set's own hold, dropped by the stop
    InterlockedExchange(&midiInStopping_, 0);
    midiIn_ = set;

    // Counted before each hand-over: a completion on another processor may
    // come before IoCallDriver returns.
    NTSTATUS last = STATUS_SUCCESS;
    LONG withTheBus = 0;
    for (BulkTransfer* transfer : set->transfers) {
        InterlockedIncrement(&set->outstanding);
        NTSTATUS submitted = STATUS_SUCCESS;
        if (SubmitIn(*transfer, &submitted) == Submission::Refused) {
            RetireIn(*transfer);
            last = NT_SUCCESS(submitted) ? STATUS_UNSUCCESSFUL : submitted;
        } else {
            last = STATUS_SUCCESS;
            ++withTheBus;
        }
    }
    // With none of its transfers taken, the direction does not run: a start
    // that reports failure leaves nothing behind for a stop that will not come.
    if (withTheBus == 0) {
        StopMidiIn();
        return last;
    }
    return STATUS_SUCCESS;
}

NTSTATUS UsbDevice::StopMidiIn() {
    if (!midiIn_) return STATUS_INVALID_PARAMETER;
    InterlockedExchange(&midiInStopping_, 1);
    {
        // A completion between its look at the flag and its resubmission holds
        // this lock, so every transfer the bus has is cancelled here, and none
        // is handed back after.
        km::SpinLockGuard guard(midiInLock_);
        for (BulkTransfer* transfer : midiIn_->transfers) IoCancelIrp(transfer->irp);
    }
    return StopSet(midiIn_);
}

// Hands up the whole event packets that arrived, and only those: a part packet
// at the end is no packet, and a length beyond the slice is not believed. A
// transfer the device overfilled (babble) still holds what fitted.
void UsbDevice::DeliverMidiIn(BulkTransfer& transfer) {
    const _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = transfer.urb->UrbBulkOrInterruptTransfer;
    const USBD_STATUS urbStatus = bulk.Hdr.Status;
    const bool arrived = (NT_SUCCESS(transfer.irp->IoStatus.Status) && USBD_SUCCESS(urbStatus)) ||
                         urbStatus == USBD_STATUS_BUFFER_OVERRUN;
    if (!arrived || !adapter_) return;
    const ULONG length =
        bulk.TransferBufferLength < transfer.sliceBytes ? bulk.TransferBufferLength : transfer.sliceBytes;
    for (ULONG offset = 0; length - offset >= kMidiEventBytes; offset += kMidiEventBytes) {
        ULONG word = 0;
        std::memcpy(&word, transfer.slice + offset, kMidiEventBytes);
        adapter_->OnMidiInPacket(ULONG(transfer.slice[offset] >> 4), &word);
    }
}

NTSTATUS UsbDevice::MidiInComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto& transfer = *static_cast<BulkTransfer*>(context);
    if (velmo::refusedWhileSubmitting(transfer.submission)) return STATUS_MORE_PROCESSING_REQUIRED;
    UsbDevice& self = *transfer.set->owner;
    if (endsTransfer(irp->IoStatus.Status) || readInterlocked(&self.midiInStopping_)) {
        self.RetireIn(transfer);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    self.DeliverMidiIn(transfer);
    // A failed transfer that did not end the session goes back at once.
    Submission submitted = Submission::Refused;
    {
        km::SpinLockGuard guard(self.midiInLock_);
        if (!readInterlocked(&self.midiInStopping_)) submitted = self.SubmitIn(transfer, nullptr);
    }
    if (submitted == Submission::Refused) self.RetireIn(transfer);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// OUT ----------------------------------------------------------------------------------------

bool UsbDevice::QueueMidiOutWord(const ULONG* word) {
    if (!word || !sendQueue_.Put(word)) return false;
    WakeSendTimer();
    return true;
}

NTSTATUS UsbDevice::StartMidiOut() {
    if (midiOut_) StopMidiOut();
    BulkTransferSet* set = nullptr;
    NTSTATUS status = AllocateSet(BulkDirection::Out, set);
    if (!NT_SUCCESS(status)) return status;
    status = ResetPipe(set->pipe);
    if (!NT_SUCCESS(status)) {
        ReleaseSet(set);
        return status;
    }
    set->outstanding = 1;  // the set's own hold, dropped by the stop
    for (BulkTransfer* transfer : set->transfers) transfer->busy = 0;
    midiOut_ = set;
    InterlockedExchange(&sendIdle_, 0);
    InterlockedExchange(&sending_, 1);
    ArmSendTimer(kFirstSendDelay);
    return STATUS_SUCCESS;
}

NTSTATUS UsbDevice::StopMidiOut() {
    QuiesceSendTimer();
    if (!midiOut_) return STATUS_INVALID_PARAMETER;
    // Only the timer routine hands OUT transfers over, and it has stopped:
    // what is busy now is with the bus, or completing.
    for (BulkTransfer* transfer : midiOut_->transfers)
        if (readInterlocked(&transfer->busy)) IoCancelIrp(transfer->irp);
    return StopSet(midiOut_);
}

void UsbDevice::ArmSendTimer(LONGLONG dueIn100ns) {
    InterlockedIncrement(&sendArms_);
    LARGE_INTEGER due;
    due.QuadPart = dueIn100ns;
    // A timer still set is replaced, and with it the arm it stood for.
    if (KeSetTimer(&sendTimer_, due, &sendDpc_)) InterlockedDecrement(&sendArms_);
}

// After this no timer routine runs or is due. A routine already running may
// re-arm once more before it sees the flag; the loop cancels that too, and
// waits out a run in progress on another processor (it never waits itself).
void UsbDevice::QuiesceSendTimer() {
    InterlockedExchange(&sending_, 0);
    InterlockedExchange(&sendIdle_, 0);
    for (;;) {
        if (KeCancelTimer(&sendTimer_)) InterlockedDecrement(&sendArms_);
        while (KeRemoveQueueDpc(&sendDpc_)) InterlockedDecrement(&sendArms_);
        if (readInterlocked(&sendArms_) <= 0) break;
        KeStallExecutionProcessor(10);
    }
}

// The timer runs every period while words are queued or transfers are busy,
// and sleeps once the queue is empty, so an idle MIDI output costs nothing.
void UsbDevice::SendTimerRoutine(PKDPC, PVOID context, PVOID, PVOID) {
    auto& self = *static_cast<UsbDevice*>(context);
    if (readInterlocked(&self.sending_)) {
        self.SendPendingMidiOut();
        if (!self.sendQueue_.IsEmpty()) {
            self.ArmSendTimer(kSendPeriod);
        } else {
            InterlockedExchange(&self.sendIdle_, 1);
            // A word queued between the look and the sleep finds the timer
            // running still and does not wake it: wake it here.
            if (!self.sendQueue_.IsEmpty()) self.WakeSendTimer();
        }
    }
    InterlockedDecrement(&self.sendArms_);  // this run's arm has ended
}

// From QueueMidiOutWord, at up to DISPATCH_LEVEL. The arm is counted before
// `sending_` is looked at, so a stop that has begun either sees the arm and
// cancels it, or this sees the stop and arms nothing.
void UsbDevice::WakeSendTimer() {
    if (InterlockedCompareExchange(&sendIdle_, 0, 1) != 1) return;  // running, or stopped
    InterlockedIncrement(&sendArms_);
    if (!readInterlocked(&sending_)) {
        InterlockedDecrement(&sendArms_);
        return;
    }
    LARGE_INTEGER due;
    due.QuadPart = kSendPeriod;
    if (KeSetTimer(&sendTimer_, due, &sendDpc_)) InterlockedDecrement(&sendArms_);
}

// One packet per run: the first free transfer takes the oldest queued word.
void UsbDevice::SendPendingMidiOut() {
    BulkTransferSet* set = midiOut_;
    if (!set || sendQueue_.IsEmpty()) return;
    BulkTransfer* claimed = nullptr;
    for (BulkTransfer* transfer : set->transfers) {
        if (InterlockedCompareExchange(&transfer->busy, 1, 0) == 0) {
            claimed = transfer;
            break;
        }
    }
    if (!claimed) return;  // four in flight: the device is taking its time
    RtlZeroMemory(claimed->slice, claimed->sliceBytes);
    ULONG word = 0;
    if (!sendQueue_.Get(&word)) {
        InterlockedExchange(&claimed->busy, 0);
        return;
    }
    std::memcpy(claimed->slice, &word, kMidiEventBytes);

    RtlZeroMemory(claimed->urb, kBulkUrbBytes);
    _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = claimed->urb->UrbBulkOrInterruptTransfer;
    bulk.Hdr.Length = USHORT(kBulkUrbBytes);
    bulk.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    bulk.PipeHandle = set->pipe;
    bulk.TransferFlags = 0;
    bulk.TransferBufferLength = kMidiEventBytes;
    bulk.TransferBuffer = claimed->slice;
    InterlockedIncrement(&set->outstanding);
    // A refused packet is dropped, as a failed one is.
    if (SubmitBulk(*claimed, nullptr) == Submission::Refused) FinishOut(*claimed);
}

NTSTATUS UsbDevice::MidiOutComplete(PDEVICE_OBJECT, PIRP, PVOID context) {
    auto& transfer = *static_cast<BulkTransfer*>(context);
    if (velmo::refusedWhileSubmitting(transfer.submission)) return STATUS_MORE_PROCESSING_REQUIRED;
    transfer.set->owner->FinishOut(transfer);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
