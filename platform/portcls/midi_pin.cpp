// A MIDI pin's open, states and close, the program's calls, and the capture
// records taken at each service; see midi_pin.h.
#include "platform/portcls/midi_pin.h"

#include <cstring>

#include "platform/km/bounded_wait.h"
#include "platform/km/rtl.h"

namespace pc {

namespace {

constexpr ULONG kPinTag = km::tag("PcMp");
// The pool: enough events for a burst of short messages, and buffers for a
// long SysEx to stream through while earlier parts are sent.
constexpr ULONG kPoolEvents = 512;
constexpr ULONG kPoolBuffers = 16;
// This is also the largest piece send() puts into one event: 1,300 bytes travel as 512, 512 and
// 276. With 16 buffers, at most 8,192 bytes of long events can be outstanding.
constexpr USHORT kPoolBufferBytes = 512;

// The two states must differ, since equal ones would step down; moveTo calls it only while they
// do.
KSSTATE stepToward(KSSTATE from, KSSTATE to) { return KSSTATE(to > from ? from + 1 : from - 1); }

}  // namespace

MidiPin::MidiPin(bool capture, ULONG pin) : capture_(capture), pinId_(pin) {
    KeInitializeSpinLock(&recordLock_);
    KeInitializeEvent(&received_, SynchronizationEvent, FALSE);
}

MidiPin::~MidiPin() = default;

REFERENCE_TIME MidiPin::now() {
    REFERENCE_TIME time = 0;
    systemMasterClock()->GetTime(&time);
    return time;
}

// On success the pin is connected and paused, and the caller ends it with close(). On failure
// everything acquired so far is undone and `out` stays null.
NTSTATUS MidiPin::open(IMiniport& miniport, ULONG pin, MidiPin** out) {
    if (!out) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    PPCFILTER_DESCRIPTOR filter = nullptr;
    if (!NT_SUCCESS(miniport.GetDescription(&filter)) || !filter) return STATUS_NO_SUCH_DEVICE;
    if (pin >= filter->PinCount || !filter->Pins) return STATUS_INVALID_DEVICE_REQUEST;
    const KSPIN_DESCRIPTOR& descriptor = filter->Pins[pin].KsPinDescriptor;
    if (descriptor.Communication != KSPIN_COMMUNICATION_SINK || descriptor.DataRangesCount == 0 ||
        !descriptor.DataRanges || !descriptor.DataRanges[0])
        return STATUS_INVALID_DEVICE_REQUEST;
    // The direction is seen from the filter: data flowing out of it is what the program captures.
    const bool capture = descriptor.DataFlow == KSPIN_DATAFLOW_OUT;

    IMiniportDMus* dmus = nullptr;
    if (!NT_SUCCESS(miniport.QueryInterface(IID_IMiniportDMus, reinterpret_cast<PVOID*>(&dmus))))
        return STATUS_NO_SUCH_DEVICE;
    auto* self = new (NonPagedPool, kPinTag) MidiPin(capture, pin);
    if (!self) {
        dmus->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The stream opens in the pin's first range's format.
    const KSDATARANGE& range = *descriptor.DataRanges[0];
    // The size covers the bare header alone, so the stream is told that no further format data
    // follows.
    self->dataFormat_.FormatSize = sizeof(KSDATAFORMAT);
    self->dataFormat_.MajorFormat = range.MajorFormat;
    self->dataFormat_.SubFormat = range.SubFormat;
    self->dataFormat_.Specifier = range.Specifier;
    NTSTATUS status = self->connect(*dmus);
    // The miniport interface is needed only to create the stream; the pin keeps no reference to
    // it.
    dmus->Release();
    if (NT_SUCCESS(status)) status = self->moveTo(KSSTATE_PAUSE);
    if (!NT_SUCCESS(status)) {
        // disconnect copes with a connect that stopped at any point, because it tests each pointer
        // and flag before undoing that step.
        self->disconnect();
        self->Release();
        return status;
    }
    *out = self;
    return STATUS_SUCCESS;
}

// Undoes nothing itself when a step fails. It records each finished step in a pointer or in
// joined_ and connected_, and open() then calls disconnect.
NTSTATUS MidiPin::connect(IMiniportDMus& miniport) {
    NTSTATUS status = MidiAllocator::create(kPoolEvents, kPoolBuffers, kPoolBufferBytes, &allocator_);
    if (!NT_SUCCESS(status)) return status;
    ULONGLONG prefetch = 0;
    status = miniport.NewStream(&stream_, nullptr, NonPagedPool, pinId_,
                                capture_ ? DMUS_STREAM_MIDI_CAPTURE : DMUS_STREAM_MIDI_RENDER, &dataFormat_, &group_,
                                allocator_, systemMasterClock(), &prefetch);
    if (!NT_SUCCESS(status)) {
        // The miniport promises null outputs on failure; whatever it left is not ours to release.
        stream_ = nullptr;
        group_ = nullptr;
        return status;
    }
    if (!stream_) return STATUS_UNSUCCESSFUL;
    // A render pin is complete here: the program pushes events into the stream, so it needs no
    // service calls and no output connection.
    if (!capture_) return STATUS_SUCCESS;
    if (!group_) return STATUS_UNSUCCESSFUL;
    // The group may request service from here on, but RequestService does nothing until start()
    // sets running_.
    status = group_->AddMember(static_cast<IServiceSink*>(this));
    if (!NT_SUCCESS(status)) return status;
    joined_ = true;
    status = stream_->ConnectOutput(static_cast<IMXF*>(this));
    if (!NT_SUCCESS(status)) return status;
    connected_ = true;
    (void)stream_->QueryInterface(IID_IMidiCaptureStatistics, reinterpret_cast<PVOID*>(&statistics_));
    return STATUS_SUCCESS;
}

void MidiPin::disconnect() {
    // Cleared first, so that a service arriving during the teardown no longer calls into the
    // stream.
    running_.store(false);
    // The result is ignored, since the teardown has to go on even when the stream refuses a state.
    if (stream_) moveTo(KSSTATE_STOP);
    // Once RemoveMember returns no service is running or will run.
    if (joined_) group_->RemoveMember(static_cast<IServiceSink*>(this));
    joined_ = false;
    if (connected_) stream_->DisconnectOutput(static_cast<IMXF*>(this));
    connected_ = false;
    if (statistics_) statistics_->Release();
    statistics_ = nullptr;
    // The stream returns what it still holds to the pool as it goes.
    if (stream_) stream_->Release();
    if (group_) group_->Release();
    // The pool goes last of the three, because the stream may still put events back into it while
    // it is being released.
    if (allocator_) allocator_->Release();
    stream_ = nullptr;
    group_ = nullptr;
    allocator_ = nullptr;
}

void MidiPin::close() {
    disconnect();
    Release();
}

// Walks through the intermediate states one at a time: from RUN to STOP the stream sees PAUSE,
// ACQUIRE, STOP. state_ changes only after the stream accepts a step, so after a failure it names
// the last state reached and a later call continues from there. Needs a stream unless state_ is
// already the target.
NTSTATUS MidiPin::moveTo(KSSTATE target) {
    while (state_ != target) {
        const KSSTATE next = stepToward(state_, target);
        const NTSTATUS status = stream_->SetState(next);
        if (!NT_SUCCESS(status)) return status;
        state_ = next;
    }
    return STATUS_SUCCESS;
}

LONG MidiPin::QueryInterface(REFIID iid, PVOID* object) {
    if (!object) return STATUS_INVALID_PARAMETER;
    // The two interfaces are separate bases with different addresses. IUnknown is answered through
    // IServiceSink every time, so that comparing identities works.
    if (iid == IID_IUnknown || iid == IID_IServiceSink) {
        *object = static_cast<IServiceSink*>(this);
    } else if (iid == IID_IMXF) {
        *object = static_cast<IMXF*>(this);
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

ULONG MidiPin::Release() {
    const LONG left = --references_;
    if (left == 0) delete this;
    return ULONG(left);
}

// The program's calls, passive level ----------------------------------------------------

NTSTATUS MidiPin::start() {
    if (const NTSTATUS failure = failure_.load(); !NT_SUCCESS(failure)) return failure;
    if (state_ == KSSTATE_RUN) return STATUS_SUCCESS;
    // Set before the transition, so a service requested as soon as the stream runs is not dropped;
    // a failed transition takes it back.
    running_.store(true);
    const NTSTATUS status = moveTo(KSSTATE_RUN);
    if (!NT_SUCCESS(status)) running_.store(false);
    return status;
}

// Splits the bytes into events and hands each to the stream. `accepted` is kept up to date, so
// after a timeout or failure it tells how many bytes went out and where to resume.
NTSTATUS MidiPin::send(const UCHAR* bytes, ULONG count, REFERENCE_TIME presentationTime, ULONG& accepted,
                       ULONG timeoutMs) {
    accepted = 0;
    if (capture_) return STATUS_INVALID_DEVICE_REQUEST;
    if (count == 0) return STATUS_SUCCESS;
    if (!bytes) return STATUS_INVALID_PARAMETER;
    // One deadline covers the whole call, not each piece.
    const km::Nanoseconds deadline = km::deadlineAfter(timeoutMs);
    const ULONG chunk = allocator_->GetBufferSize();
    while (accepted < count) {
        if (const NTSTATUS failure = failure_.load(); !NT_SUCCESS(failure)) return failure;
        const ULONG length = count - accepted < chunk ? count - accepted : chunk;
        PDMUS_KERNEL_EVENT event = nullptr;
        UCHAR* buffer = nullptr;
        // Both at once: giving back an event taken without a buffer would
        // signal a return, and the wait below would never wait.
        if (!NT_SUCCESS(allocator_->takeEvent(length, &event, &buffer))) {
            const NTSTATUS status = allocator_->waitForReturn(deadline);
            // A failure recorded during the wait outranks the wait's own status, so the caller
            // does not mistake it for a timeout.
            if (const NTSTATUS failure = failure_.load(); !NT_SUCCESS(failure)) return failure;
            if (status != STATUS_SUCCESS) return status;
            continue;
        }
        // The cast cannot lose bits, as a piece is at most one pool buffer long.
        event->cbEvent = USHORT(length);
        event->usChannelGroup = 1;
        event->usFlags = DMUS_KEF_EVENT_COMPLETE;
        event->ullPresTime100ns = presentationTime;
        // The position of the piece's first byte, counted over all sends of this pin: after 700
        // bytes sent, a 600-byte call yields events at 700 and 1,212.
        event->ullBytePosition = bytesSent_;
        if (buffer) {
            std::memcpy(buffer, bytes + accepted, length);
            event->uData.pbData = buffer;
        } else {
            std::memcpy(event->uData.abData, bytes + accepted, length);
        }
        // PutMessage runs at dispatch level in the port, as the system's MIDI stack calls it.
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // The event belongs to the stream from here and may already be back in the pool, so the
        // lines below use only the local length.
        stream_->PutMessage(event);
        KeLowerIrql(old);
        accepted += length;
        bytesSent_ += length;
        ++eventsSent_;
    }
    return STATUS_SUCCESS;
}

NTSTATUS MidiPin::drain(ULONG timeoutMs) {
    if (capture_) return STATUS_INVALID_DEVICE_REQUEST;
    const km::Nanoseconds deadline = km::deadlineAfter(timeoutMs);
    while (allocator_->eventsOut() != 0) {
        if (const NTSTATUS failure = failure_.load(); !NT_SUCCESS(failure)) return failure;
        const NTSTATUS status = allocator_->waitForReturn(deadline);
        // A timeout is forgiven if the last event came back just as the wait ended.
        if (status != STATUS_SUCCESS && allocator_->eventsOut() != 0) return status;
    }
    return STATUS_SUCCESS;
}

// Returns as soon as there is at least one record, without waiting to fill `capacity`.
NTSTATUS MidiPin::receive(MidiRecord* records, ULONG capacity, ULONG& got, ULONG timeoutMs) {
    got = 0;
    if (!capture_) return STATUS_INVALID_DEVICE_REQUEST;
    if (capacity == 0) return STATUS_SUCCESS;
    if (!records) return STATUS_INVALID_PARAMETER;
    const km::Nanoseconds deadline = km::deadlineAfter(timeoutMs);
    for (;;) {
        if (const NTSTATUS failure = failure_.load(); !NT_SUCCESS(failure)) return failure;
        {
            km::SpinLockGuard guard(recordLock_);
            while (got < capacity && recordCount_ > 0) {
                records[got++] = records_[recordHead_];
                recordHead_ = (recordHead_ + 1) % kMidiRecordQueue;
                --recordCount_;
            }
        }
        if (got > 0) return STATUS_SUCCESS;
        // The signal may be left over from records an earlier pass already took; the loop then
        // finds the queue empty and waits again with the same deadline.
        const NTSTATUS status = km::waitForEventUntil(received_, deadline);
        if (const NTSTATUS failure = failure_.load(); !NT_SUCCESS(failure)) return failure;
        if (status != STATUS_SUCCESS) return status;
    }
}

MidiPinCounters MidiPin::counters() const {
    MidiPinCounters counters;
    counters.bytesSent = bytesSent_;
    counters.eventsSent = eventsSent_;
    counters.recordsReceived = recordsReceived_.load();
    counters.recordsLost = recordsLost_.load();
    // The statistics interface is optional; a stream without it reports zero.
    counters.packetsDropped = statistics_ ? statistics_->DroppedPackets() : 0;
    counters.eventsInDriver = !capture_ && allocator_ ? allocator_->eventsOut() : 0;
    return counters;
}

ULONG MidiPin::eventBytes() const { return allocator_ ? allocator_->GetBufferSize() : 0; }

void MidiPin::fail(NTSTATUS status) {
    NTSTATUS expected = STATUS_SUCCESS;
    // Only the first failure is kept, since the exchange succeeds only while the value is still
    // STATUS_SUCCESS. Nothing here resets it, so later calls to start, send and receive return it
    // too.
    failure_.compare_exchange_strong(expected, status);
    KeSetEvent(&received_, IO_NO_INCREMENT, FALSE);
}

// The data path, DISPATCH_LEVEL --------------------------------------------------------

void MidiPin::RequestService() {
    if (!capture_ || !running_.load() || !stream_) return;
    // The null list carries no event; it prompts the stream to deliver captured data, which
    // arrives through the pin's own PutMessage below.
    stream_->PutMessage(nullptr);
}

NTSTATUS MidiPin::PutMessage(PDMUS_KERNEL_EVENT list) {
    ULONG queued = 0;
    {
        km::SpinLockGuard guard(recordLock_);
        for (PDMUS_KERNEL_EVENT event = list; event; event = event->pNextEvt) {
            // Empty events and those too long to be inline are not recorded, but they still go
            // back to the pool with the list.
            if (event->cbEvent == 0 || !DmusInline(*event)) continue;
            // When the queue is full the new record is lost and the older ones stay.
            if (recordCount_ == kMidiRecordQueue) {
                recordsLost_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            // The first free slot lies behind the stored records, wrapping at the end: in a queue
            // of 8 with head 6 and 3 records it would be slot 1.
            MidiRecord& record = records_[(recordHead_ + recordCount_) % kMidiRecordQueue];
            record.time = event->ullPresTime100ns;
            record.length = event->cbEvent < sizeof record.bytes ? event->cbEvent : ULONG(sizeof record.bytes);
            std::memcpy(record.bytes, event->uData.abData, record.length);
            ++recordCount_;
            ++queued;
        }
    }
    // The whole list goes back only after its bytes are copied, and outside recordLock_, so the
    // pool's lock is never taken inside it.
    if (list && allocator_) allocator_->PutMessage(list);
    if (queued) {
        recordsReceived_.fetch_add(queued, std::memory_order_relaxed);
        KeSetEvent(&received_, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_SUCCESS;
}

}  // namespace pc
