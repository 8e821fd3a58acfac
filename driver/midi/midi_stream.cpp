// A MIDI stream's output timing and sending, its capture delivery, its states
// and connections; see midi_stream.h.
#include "driver/midi/midi_stream.h"

#include <thread>

#include "platform/km/rtl.h"

namespace velmo {

namespace {

// The wait before a render pass tries a busy send queue again: 1 ms.
constexpr LONGLONG kRetryDelay = 10000;

bool isPackage(const DMUS_KERNEL_EVENT& event) { return (event.usFlags & DMUS_KEF_PACKAGE_EVENT) != 0; }

PDMUS_KERNEL_EVENT lastOf(PDMUS_KERNEL_EVENT list) {
    while (list && list->pNextEvt) list = list->pNextEvt;
    return list;
}

}  // namespace

NTSTATUS MidiStream::Init(MiniportMidi& miniport, bool capture, PAllocatorMXF allocator, PMASTERCLOCK masterClock) {
    KeInitializeSpinLock(&lock_);
    timerPending_ = 0;
    miniport.AddRef();
    miniport_ = &miniport;
    miniport.setMasterClock(masterClock);
    masterClock_ = masterClock;
    capture_ = capture ? 1 : 0;
    pendingHead_ = pendingTail_ = nullptr;
    sentOffset_ = 0;
    if (!captureQueue_.Preallocate(kCaptureQueuePackets)) return STATUS_INSUFFICIENT_RESOURCES;
    if (!allocator) return STATUS_INVALID_PARAMETER;
    allocator->AddRef();
    allocator_ = allocator;
    sink_.store(allocator);
    KeInitializeDpc(&dpc_, &MidiStream::TimerRoutine, this);
    KeInitializeTimer(&timer_);
    timerReady_ = true;
    miniport.StreamOpened(*this);
    registered_ = true;
    return STATUS_SUCCESS;
}

MidiStream::~MidiStream() {
    if (timerReady_) {
        {
            km::SpinLockGuard guard(lock_);
            closing_ = true;
            if (KeCancelTimer(&timer_)) timerPending_ = 0;
            if (KeRemoveQueueDpc(&dpc_)) timerPending_ = 0;
        }
        // A timer that fired just now runs its pass on another processor; it
        // sees closing_ and does not re-arm. Wait for it to be done with us.
        for (;;) {
            bool busy = inTimerRoutine_.load() != 0;
            {
                km::SpinLockGuard guard(lock_);
                busy = busy || timerPending_ != 0;
            }
            if (!busy) break;
            std::this_thread::yield();
        }
    }
    ReturnPending();
    if (allocator_) allocator_->Release();
    if (miniport_) {
        if (registered_) miniport_->StreamClosed(*this);
        miniport_->Release();
    }
    captureQueue_.Destroy();
}

LONG MidiStream::QueryInterface(REFIID iid, PVOID* object) {
    if (!object) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IUnknown || iid == IID_IMXF) {
        *object = static_cast<IMXF*>(this);
    } else if (iid == IID_IMidiCaptureStatistics && capture_) {
        *object = static_cast<IMidiCaptureStatistics*>(this);
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

ULONG MidiStream::AddRef() { return ULONG(InterlockedIncrement(&references_)); }

ULONG MidiStream::Release() {
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return ULONG(left);
}

REFERENCE_TIME MidiStream::Now() const {
    REFERENCE_TIME now = 0;
    if (masterClock_ && NT_SUCCESS(masterClock_->GetTime(&now))) return now;
    return 0;
}

// States and connections, passive level -------------------------------------------------

NTSTATUS MidiStream::SetState(KSSTATE state) {
    if (state != KSSTATE_RUN) return STATUS_SUCCESS;
    if (capture_) {
        km::SpinLockGuard guard(lock_);
        captureQueue_.Flush();
        captureQueued_ = 0;
    } else {
        miniport_->ResetOutputParser();
    }
    if (!miniport_->initialised()) return STATUS_INVALID_DEVICE_STATE;
    // Anything already pending goes out now: the pass runs at once.
    {
        km::SpinLockGuard guard(lock_);
        if (closing_) return STATUS_SUCCESS;
        KeCancelTimer(&timer_);
        timerPending_ = 1;
    }
    KeInsertQueueDpc(&dpc_, nullptr, nullptr);
    return STATUS_SUCCESS;
}

NTSTATUS MidiStream::ConnectOutput(PMXF sink) {
    PMXF expected = allocator_;
    if (!capture_ || !sink || !sink_.compare_exchange_strong(expected, sink)) return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

NTSTATUS MidiStream::DisconnectOutput(PMXF sink) {
    if (!capture_ || (sink && sink != sink_.load())) return STATUS_UNSUCCESSFUL;
    sink_.store(allocator_);
    return STATUS_SUCCESS;
}

// Output, DISPATCH_LEVEL -----------------------------------------------------------------

NTSTATUS MidiStream::PutMessage(PDMUS_KERNEL_EVENT event) {
    if (capture_) return DeliverCapture();
    km::SpinLockGuard guard(lock_);
    if (event) {
        if (pendingTail_)
            pendingTail_->pNextEvt = event;
        else {
            pendingHead_ = event;
            sentOffset_ = 0;
        }
        pendingTail_ = lastOf(event);
    }
    // A pass waiting for its timer keeps the order: the new events wait behind.
    if (!timerPending_) ProcessRenderQueue();
    return STATUS_SUCCESS;
}

void MidiStream::TimerRoutine(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<MidiStream*>(context);
    self->inTimerRoutine_.fetch_add(1);
    {
        km::SpinLockGuard guard(self->lock_);
        self->timerPending_ = 0;
        if (!self->capture_ && !self->closing_) self->ProcessRenderQueue();
    }
    self->inTimerRoutine_.fetch_sub(1);
}

void MidiStream::ArmTimer(LONGLONG delay) {
    if (closing_) return;
    timerPending_ = 1;
    LARGE_INTEGER due;
    due.QuadPart = -(delay > 0 ? delay : 1);
    KeSetTimer(&timer_, due, &dpc_);
}

// Holds lock_ throughout.
void MidiStream::ProcessRenderQueue() {
    timerPending_ = 0;
    IAdapterCommon* adapter = miniport_->adapter();
    while (PDMUS_KERNEL_EVENT event = pendingHead_) {
        bool sent = false;
        if (isPackage(*event)) {
            // The package's events join the end of the list; the package
            // itself is done. A package is told by its flag alone: its data
            // is a pointer, never MIDI bytes.
            PDMUS_KERNEL_EVENT package = event->uData.peMXF;
            event->uData.peMXF = nullptr;
            event->cbEvent = 0;
            if (package) {
                pendingTail_->pNextEvt = package;
                pendingTail_ = lastOf(package);
            }
            sent = true;
        } else if (event->cbEvent == 0 || sentOffset_ >= event->cbEvent) {
            sent = true;
        } else {
            if (sentOffset_ == 0 && event->ullPresTime100ns > 0) {
                const REFERENCE_TIME now = Now();
                if (event->ullPresTime100ns > now) {
                    ArmTimer(event->ullPresTime100ns - now);
                    return;
                }
            }
            const UCHAR* bytes = DmusInline(*event) ? event->uData.abData : event->uData.pbData;
            ULONG consumed = 0;
            if (!bytes) {
                sent = true;  // nothing to send: dropped
            } else if (adapter && adapter->IsMidiOutQueueEmpty()) {
                const ULONG remaining = event->cbEvent - sentOffset_;
                if (!miniport_->TranslateOutput(bytes + sentOffset_, remaining, consumed)) sent = true;
            }
            if (!sent) {
                sentOffset_ += consumed;
                sent = sentOffset_ >= event->cbEvent;
            }
            if (!sent) {
                ArmTimer(kRetryDelay);
                return;
            }
        }
        pendingHead_ = event->pNextEvt;
        if (!pendingHead_) pendingTail_ = nullptr;
        event->pNextEvt = nullptr;
        sentOffset_ = 0;
        allocator_->PutMessage(event);
    }
}

void MidiStream::ReturnPending() {
    PDMUS_KERNEL_EVENT list = nullptr;
    {
        km::SpinLockGuard guard(lock_);
        list = pendingHead_;
        pendingHead_ = pendingTail_ = nullptr;
    }
    if (list && allocator_) allocator_->PutMessage(list);
}

// Capture, DISPATCH_LEVEL -----------------------------------------------------------------

void MidiStream::QueueCapturePacket(ULONG packet) {
    km::SpinLockGuard guard(lock_);
    // The queue keeps to its preallocated nodes: a full queue drops, and
    // says how much, instead of allocating on the data path.
    if (captureQueued_ < kCaptureQueuePackets && captureQueue_.Put(&packet))
        ++captureQueued_;
    else
        dropped_.fetch_add(1, std::memory_order_relaxed);
}

NTSTATUS MidiStream::DeliverCapture() {
    if (captureQueue_.IsEmpty()) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    PDMUS_KERNEL_EVENT head = nullptr;
    PDMUS_KERNEL_EVENT tail = nullptr;
    for (;;) {
        PDMUS_KERNEL_EVENT event = nullptr;
        if (!NT_SUCCESS(allocator_->GetMessage(&event)) || !event) {
            // The packets not taken stay queued for the next service; what
            // was built already goes up below.
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        ULONG packet = 0;
        bool got = false;
        {
            km::SpinLockGuard guard(lock_);
            got = captureQueue_.Get(&packet);
            if (got) --captureQueued_;
        }
        ULONG length = 0;
        if (got && !PacketToBytes(&packet, event->uData.abData, 4, length)) length = 0;
        if (!got || length == 0) {
            allocator_->PutMessage(event);  // no bytes: nothing to hand up
            if (!got) break;
            continue;
        }
        event->cbEvent = USHORT(length);
        if (tail)
            tail->pNextEvt = event;
        else
            head = event;
        tail = event;
    }
    captureTime_ = miniport_->captureTime();
    for (PDMUS_KERNEL_EVENT e = head; e; e = e->pNextEvt) {
        e->ullPresTime100ns = captureTime_;
        e->usChannelGroup = 1;
        e->usFlags = DMUS_KEF_EVENT_INCOMPLETE;
    }
    if (head) sink_.load()->PutMessage(head);
    return status;
}

}  // namespace velmo
