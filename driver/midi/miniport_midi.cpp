// The MIDI miniport's life, its streams' creation and the way packets take
// between the adapter and the streams; see miniport_midi.h.
#include "driver/midi/miniport_midi.h"

#include "driver/midi/midi_stream.h"
#include "platform/km/rtl.h"

namespace velmo {

namespace {

constexpr ULONG kStreamTag = km::tag("PcNw");
constexpr GUID kNoTechnology{};

// The stream counts change atomically and are read so.
LONG openStreams(LONG& count) { return std::atomic_ref<LONG>(count).load(); }

}  // namespace

// The creator holds the first reference, since references_ starts at 1. sendQueue_ only stores the
// reference to this object while it is being built and first looks at adapter_ when a packet is
// queued.
MiniportMidi::MiniportMidi() : sendQueue_(*this) {
    KeInitializeSpinLock(&parserLock_);
    KeInitializeSpinLock(&captureLock_);
    ResetParser(parser_);
}

// Also runs for a miniport whose Init never ran or failed; the pointers are null then and nothing
// is released. The adapter is released last because unregistering still needs it.
MiniportMidi::~MiniportMidi() {
    if (serviceGroup_) serviceGroup_->Release();
    if (adapter_) {
        // No packet reaches this miniport once the call returns; the
        // transport stops with the last client.
        if (registered_) adapter_->UnregisterMidiClient(this);
        adapter_->Release();
    }
}

// IUnknown is answered through the IMiniportDMus base, so a caller comparing identities gets the
// same pointer every time. CreateMiniportMidi hands out that pointer too.
LONG MiniportMidi::QueryInterface(REFIID iid, PVOID* object) {
    if (!object) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportDMus) {
        *object = static_cast<IMiniportDMus*>(this);
    } else if (iid == IID_IMusicTechnology) {
        *object = static_cast<IMusicTechnology*>(this);
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

ULONG MiniportMidi::AddRef() { return ULONG(InterlockedIncrement(&references_)); }

ULONG MiniportMidi::Release() {
    // The count is kept in a local because the object, and references_ with it, may be gone after
    // the delete.
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return ULONG(left);
}

NTSTATUS MiniportMidi::GetDescription(PPCFILTER_DESCRIPTOR* outFilterDescriptor) {
    if (!outFilterDescriptor) return STATUS_INVALID_PARAMETER;
    *outFilterDescriptor = MidiFilterDescription();
    return STATUS_SUCCESS;
}

NTSTATUS MiniportMidi::DataRangeIntersection(ULONG, const KSDATARANGE*, const KSDATARANGE*, ULONG, PVOID, PULONG) {
    return STATUS_NOT_IMPLEMENTED;  // the port's default intersection applies
}

// Accepted only while no port is bound, because Init is where the value is read and copied into
// the filter's ranges. A failed Init clears port_, which opens this again.
NTSTATUS MiniportMidi::SetTechnology(const GUID* technology) {
    if (port_) return STATUS_UNSUCCESSFUL;
    if (!technology) return STATUS_INVALID_PARAMETER;
    technology_ = *technology;
    return STATUS_SUCCESS;
}

NTSTATUS MiniportMidi::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTDMUS port, PSERVICEGROUP* serviceGroup) {
    if (serviceGroup) *serviceGroup = nullptr;
    initialised_ = 0;
    if (!port) return STATUS_INVALID_PARAMETER;
    if (port_) return STATUS_INVALID_DEVICE_STATE;  // bound once
    // The port owns this miniport and outlives it: holding a reference back
    // would keep both alive forever.
    port_ = port;
    // SetTechnology stores whatever GUID it is given, so a value equal to kNoTechnology is
    // replaced here, before it reaches the ranges that every instance shares.
    if (technology_ == kNoTechnology) technology_ = KSMUSIC_TECHNOLOGY_PORT;
    SetMidiRangeTechnology(technology_);
    ResetParser(parser_);
    captureTime_.store(0);
    outputStreams_ = 0;
    captureStreams_ = 0;
    cable_ = 0;
    captureHead_ = nullptr;

    NTSTATUS status = unknownAdapter
                          ? unknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter_))
                          : STATUS_INVALID_PARAMETER;
    // A success that delivers no pointer counts as a failure, so the steps below can use adapter_
    // without testing it. The service group gets the same treatment.
    if (NT_SUCCESS(status) && !adapter_) status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) {
        status = PcNewServiceGroup(&serviceGroup_, nullptr);
        if (NT_SUCCESS(status) && !serviceGroup_) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        // Registration is the last step that can fail, so the failure path never has to
        // unregister. Packets may arrive as soon as it succeeds, which is why the counts, the list
        // head and the service group are set up before it.
        status = adapter_->RegisterMidiClient(this, &cable_);
        registered_ = NT_SUCCESS(status);
    }
    // Clearing the pointers keeps the destructor from releasing them a second time, and clearing
    // port_ lets Init be tried again.
    if (!NT_SUCCESS(status)) {
        if (serviceGroup_) serviceGroup_->Release();
        serviceGroup_ = nullptr;
        if (adapter_) adapter_->Release();
        adapter_ = nullptr;
        port_ = nullptr;
        return status;
    }
    // The caller gets a reference of its own; the one from PcNewServiceGroup stays with the
    // miniport until its destructor.
    if (serviceGroup) {
        serviceGroup_->AddRef();
        *serviceGroup = serviceGroup_;
    }
    port_->RegisterServiceGroup(serviceGroup_);
    initialised_ = 1;
    return STATUS_SUCCESS;
}

// Samples the master clock into captureTime_, which the streams read through captureTime().
// Without a clock, or when GetTime fails, the earlier time stays. Relaxed order is enough because
// no other data is published with the value.
void MiniportMidi::Service() {
    if (PMASTERCLOCK clock = masterClock_.load()) {
        REFERENCE_TIME now = 0;
        if (NT_SUCCESS(clock->GetTime(&now))) captureTime_.store(now, std::memory_order_relaxed);
    }
}

NTSTATUS MiniportMidi::NewStream(PMXF* stream, PUNKNOWN, POOL_TYPE poolType, ULONG pin, DMUS_STREAM_TYPE streamType,
                                 const KSDATAFORMAT*, PSERVICEGROUP* serviceGroup, PAllocatorMXF allocator,
                                 PMASTERCLOCK masterClock, ULONGLONG* schedulePreFetch) {
    if (stream) *stream = nullptr;
    if (serviceGroup) *serviceGroup = nullptr;
    if (!stream) return STATUS_INVALID_PARAMETER;
    if (!adapter_ || adapter_->IsDfuOnly()) return STATUS_UNSUCCESSFUL;
    if (schedulePreFetch) *schedulePreFetch = 0;
    // A stream's kind follows the pin it opens on: only the capture pin captures.
    const bool capture = streamType == DMUS_STREAM_MIDI_CAPTURE;
    // Pin and type must agree: pin 4 with the capture type passes, while pin 4 with render or pin
    // 0 with capture fails the comparison. The last test catches types that are neither, since on
    // pin 0 they would compare as "not capture" and pass. The bridge pins 2 and 3 never carry a
    // stream.
    if (pin >= kMidiPinCount || pin == kMidiPinBridgeToDevice || pin == kMidiPinBridgeFromDevice ||
        capture != (pin == kMidiPinCapture) ||
        (streamType != DMUS_STREAM_MIDI_RENDER && streamType != DMUS_STREAM_MIDI_CAPTURE))
        return STATUS_INVALID_PARAMETER;
    // The first output stream on an idle miniport starts with a clean parser, so running status or
    // half a message left by an earlier stream cannot run into its bytes.
    if (openStreams(outputStreams_) == 0 && openStreams(captureStreams_) == 0 && !capture) ResetOutputParser();

    auto* created = new (poolType, kStreamTag) MidiStream;
    if (!created) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = created->Init(*this, capture, allocator, masterClock);
    // The Release below runs on both paths. On success the AddRef has given the caller a reference
    // of its own; on failure none is added and the caller keeps the null written at the top.
    if (NT_SUCCESS(status)) {
        created->AddRef();
        *stream = created;
        // Only capture streams are given the group, as it is the one DispatchMidiIn notifies when
        // packets have been queued.
        if (capture && serviceGroup) {
            serviceGroup_->AddRef();
            *serviceGroup = serviceGroup_;
        }
    }
    created->Release();
    return status;
}

// The count rises before the stream is linked, so DispatchMidiIn never skips a list that already
// holds a stream. New streams go in at the head, under the capture lock.
void MiniportMidi::StreamOpened(MidiStream& stream) {
    if (stream.capture()) {
        InterlockedIncrement(&captureStreams_);
        adapter_->MidiCaptureOpened();
        km::SpinLockGuard guard(captureLock_);
        stream.previousCapture = nullptr;
        stream.nextCapture = captureHead_;
        if (captureHead_) captureHead_->previousCapture = &stream;
        captureHead_ = &stream;
    } else {
        InterlockedIncrement(&outputStreams_);
        adapter_->MidiRenderOpened();
    }
}

void MiniportMidi::StreamClosed(MidiStream& stream) {
    if (stream.capture()) {
        {
            // Once out of the list no walk of DispatchMidiIn can reach the stream.
            km::SpinLockGuard guard(captureLock_);
            // With the list C, B, A, closing B makes C point to A and A back to C; closing C moves
            // the head to B, whose back link becomes null. A stream that has no predecessor and is
            // not the head leaves the head alone.
            if (stream.previousCapture)
                stream.previousCapture->nextCapture = stream.nextCapture;
            else if (captureHead_ == &stream)
                captureHead_ = stream.nextCapture;
            if (stream.nextCapture) stream.nextCapture->previousCapture = stream.previousCapture;
            stream.previousCapture = nullptr;
            stream.nextCapture = nullptr;
        }
        InterlockedDecrement(&captureStreams_);
        adapter_->MidiCaptureClosed();
    } else {
        InterlockedDecrement(&outputStreams_);
        adapter_->MidiRenderClosed();
    }
}

void MiniportMidi::DispatchMidiIn(ULONG packet) {
    // The count is read without the capture lock; the walk below relies on the lock alone, so a
    // stale count costs at most one packet or one empty walk.
    if (openStreams(captureStreams_) == 0) return;  // nobody listens: dropped, the port not bothered
    {
        km::SpinLockGuard guard(captureLock_);
        for (MidiStream* stream = captureHead_; stream; stream = stream->nextCapture)
            stream->QueueCapturePacket(packet);
    }
    // Called after the guard's scope has ended, so the port's reaction may take a stream's lock
    // without reversing the lock order.
    if (port_ && serviceGroup_) port_->Notify(serviceGroup_);
}

// The lock covers the whole call because all output streams share parser_. QueuePacket, and
// through it the adapter's QueueMidiOutWord, therefore runs with the parser lock held.
bool MiniportMidi::TranslateOutput(const UCHAR* bytes, ULONG count, ULONG& consumed) {
    km::SpinLockGuard guard(parserLock_);
    return TranslateToPackets(parser_, cable_, bytes, count, sendQueue_, consumed);
}

void MiniportMidi::ResetOutputParser() {
    km::SpinLockGuard guard(parserLock_);
    ResetParser(parser_);
}

// A missing adapter and any failure status both read as "not taken", so the translation stops
// there and keeps the packet pending.
bool MiniportMidi::SendQueue::QueuePacket(ULONG word) {
    IAdapterCommon* adapter = owner_.adapter_;
    return adapter && NT_SUCCESS(adapter->QueueMidiOutWord(word));
}

NTSTATUS CreateMiniportMidi(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE poolType) {
    if (!unknown) return STATUS_INVALID_PARAMETER;
    *unknown = nullptr;
    // The new object's initial reference passes to the caller, so no AddRef follows.
    auto* miniport = new (poolType, km::tag("PcCr")) MiniportMidi;
    if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
    *unknown = static_cast<IMiniportDMus*>(miniport);
    return STATUS_SUCCESS;
}

}  // namespace velmo
