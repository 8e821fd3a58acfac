// The DirectMusic port's event pool and master clock; see midi_allocator.h.
#include "platform/portcls/midi_allocator.h"

#include <cstring>

#include "platform/km/bounded_wait.h"
#include "platform/km/rtl.h"

namespace pc {

namespace {

constexpr ULONG kAllocatorTag = km::tag("PcMa");
constexpr ULONG kEventsTag = km::tag("PcMe");
constexpr ULONG kBuffersTag = km::tag("PcMb");

// The clock holds no state and lives for the whole program as a static object, so the reference
// methods return a constant 1 and no Release can destroy it. A stream may hold its pointer for as
// long as it likes.
class SystemMasterClock final : public IMasterClock {
public:
    LONG QueryInterface(REFIID iid, PVOID* object) override {
        if (!object) return STATUS_INVALID_PARAMETER;
        if (iid == IID_IUnknown || iid == IID_IMasterClock) {
            *object = static_cast<IMasterClock*>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    // Nanoseconds become 100 ns units by integer division, the remainder dropped: 1,000,050 ns
    // reads as 10,000.
    NTSTATUS GetTime(REFERENCE_TIME* time) override {
        if (!time) return STATUS_INVALID_PARAMETER;
        *time = km::clock().now() / 100;
        return STATUS_SUCCESS;
    }
};

SystemMasterClock gMasterClock;

}  // namespace

PMASTERCLOCK systemMasterClock() { return &gMasterClock; }

NTSTATUS MidiAllocator::create(ULONG events, ULONG buffers, USHORT bufferSize, MidiAllocator** out) {
    if (!out) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    // A free buffer stores the link to the next one in its own first bytes, so a buffer smaller
    // than a pointer could not be kept on the list. Zero buffers is allowed and gives a pool for
    // inline events only.
    if (events == 0 || bufferSize < sizeof(UCHAR*)) return STATUS_INVALID_PARAMETER;
    auto* self = new (NonPagedPool, kAllocatorTag) MidiAllocator;
    if (!self) return STATUS_INSUFFICIENT_RESOURCES;
    KeInitializeSpinLock(&self->lock_);
    KeInitializeEvent(&self->returned_, SynchronizationEvent, FALSE);
    self->events_ = static_cast<DMUS_KERNEL_EVENT*>(
        ExAllocatePoolWithTag(NonPagedPool, SIZE_T(events) * sizeof(DMUS_KERNEL_EVENT), kEventsTag));
    self->buffers_ =
        buffers ? static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, SIZE_T(buffers) * bufferSize, kBuffersTag))
                : nullptr;
    // Release drops the only reference, and the destructor frees whichever of the two blocks was
    // obtained.
    if (!self->events_ || (buffers && !self->buffers_)) {
        self->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    self->eventCount_ = events;
    self->bufferCount_ = buffers;
    self->bufferSize_ = bufferSize;
    // Pushing from the last event down leaves the list in address order: with three events, 2, 1
    // and 0 are pushed and the list reads 0, 1, 2.
    for (ULONG i = events; i-- > 0;) {
        self->events_[i] = DMUS_KERNEL_EVENT{};
        self->events_[i].pNextEvt = self->freeEvents_;
        self->freeEvents_ = &self->events_[i];
    }
    // No lock is needed yet, since nobody else has the pointer before create returns it.
    for (ULONG i = buffers; i-- > 0;) self->putBufferLocked(self->buffers_ + SIZE_T(i) * bufferSize);
    *out = self;
    return STATUS_SUCCESS;
}

MidiAllocator::~MidiAllocator() {
    if (events_) ExFreePoolWithTag(events_, kEventsTag);
    if (buffers_) ExFreePoolWithTag(buffers_, kBuffersTag);
}

LONG MidiAllocator::QueryInterface(REFIID iid, PVOID* object) {
    if (!object) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IUnknown || iid == IID_IMXF || iid == IID_IAllocatorMXF) {
        *object = static_cast<IAllocatorMXF*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG MidiAllocator::Release() {
    // The count is kept in a local because the object may be gone by the time it is returned.
    const LONG left = --references_;
    if (left == 0) delete this;
    return ULONG(left);
}

bool MidiAllocator::ownsEvent(const DMUS_KERNEL_EVENT* event) const {
    return event >= events_ && event < events_ + eventCount_;
}

bool MidiAllocator::ownsBuffer(const UCHAR* buffer) const {
    if (!buffers_ || buffer < buffers_ || buffer >= buffers_ + SIZE_T(bufferCount_) * bufferSize_) return false;
    // Only the start of a buffer counts: with 512-byte buffers an offset of 1024 is accepted and
    // 1030 is refused, since a link written there would run into live data.
    return SIZE_T(buffer - buffers_) % bufferSize_ == 0;
}

void MidiAllocator::putBufferLocked(UCHAR* buffer) {
    // The link is copied as bytes because the buffer size need not be a multiple of a pointer's
    // alignment.
    std::memcpy(buffer, &freeBuffers_, sizeof freeBuffers_);
    freeBuffers_ = buffer;
}

NTSTATUS MidiAllocator::GetMessage(PDMUS_KERNEL_EVENT* event) {
    if (!event) return STATUS_INVALID_PARAMETER;
    km::SpinLockGuard guard(lock_);
    DMUS_KERNEL_EVENT* taken = freeEvents_;
    if (!taken) {
        *event = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The head must move on before the event is cleared, as clearing wipes the link.
    freeEvents_ = taken->pNextEvt;
    *taken = DMUS_KERNEL_EVENT{};
    taken->cbStruct = sizeof(DMUS_KERNEL_EVENT);
    eventsOut_.fetch_add(1);
    *event = taken;
    return STATUS_SUCCESS;
}

NTSTATUS MidiAllocator::GetBuffer(UCHAR** buffer) {
    if (!buffer) return STATUS_INVALID_PARAMETER;
    km::SpinLockGuard guard(lock_);
    UCHAR* taken = freeBuffers_;
    if (!taken) {
        *buffer = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(&freeBuffers_, taken, sizeof freeBuffers_);
    *buffer = taken;
    return STATUS_SUCCESS;
}

NTSTATUS MidiAllocator::takeEvent(ULONG length, PDMUS_KERNEL_EVENT* event, UCHAR** buffer) {
    if (!event || !buffer) return STATUS_INVALID_PARAMETER;
    *event = nullptr;
    *buffer = nullptr;
    const bool longEvent = length > kDmusInlineBytes;
    // A length no buffer can hold gets a different status from an empty pool, because waiting for
    // a return would not help.
    if (longEvent && length > bufferSize_) return STATUS_INVALID_PARAMETER;
    km::SpinLockGuard guard(lock_);
    DMUS_KERNEL_EVENT* taken = freeEvents_;
    // Both lists are checked before either is changed, under one hold of the lock, so a shortage
    // of buffers leaves the event list untouched.
    if (!taken || (longEvent && !freeBuffers_)) return STATUS_INSUFFICIENT_RESOURCES;
    freeEvents_ = taken->pNextEvt;
    *taken = DMUS_KERNEL_EVENT{};
    taken->cbStruct = sizeof(DMUS_KERNEL_EVENT);
    eventsOut_.fetch_add(1);
    *event = taken;
    if (longEvent) {
        *buffer = freeBuffers_;
        std::memcpy(&freeBuffers_, *buffer, sizeof freeBuffers_);
    }
    return STATUS_SUCCESS;
}

NTSTATUS MidiAllocator::PutBuffer(UCHAR* buffer) {
    if (!ownsBuffer(buffer)) return STATUS_INVALID_PARAMETER;
    {
        km::SpinLockGuard guard(lock_);
        putBufferLocked(buffer);
    }
    // Signalled after the lock is dropped, so a woken waiter does not run straight into it.
    KeSetEvent(&returned_, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS MidiAllocator::PutMessage(PDMUS_KERNEL_EVENT list) {
    {
        km::SpinLockGuard guard(lock_);
        // A package's list joins the walk; an event returned twice would
        // corrupt the free list, so the walk ends at anything not handed out.
        PDMUS_KERNEL_EVENT pending = nullptr;
        while (list || pending) {
            if (!list) {
                list = pending;
                pending = nullptr;
            }
            PDMUS_KERNEL_EVENT event = list;
            // The link is read first, because the event is cleared and relinked into the free list
            // below.
            list = event->pNextEvt;
            // A foreign event is left unchanged, and the walk goes on along its link.
            if (!ownsEvent(event)) continue;
            if ((event->usFlags & DMUS_KEF_PACKAGE_EVENT) && event->uData.peMXF) {
                PDMUS_KERNEL_EVENT package = event->uData.peMXF;
                PDMUS_KERNEL_EVENT last = package;
                while (last->pNextEvt) last = last->pNextEvt;
                // Lists still waiting are hung behind the new package, so one pointer serves any
                // nesting without recursion: with P, Q pending, a package A, B makes the pending
                // list A, B, P, Q.
                last->pNextEvt = pending;
                pending = package;
            } else if (!DmusInline(*event) && ownsBuffer(event->uData.pbData)) {
                putBufferLocked(event->uData.pbData);
            }
            *event = DMUS_KERNEL_EVENT{};
            event->pNextEvt = freeEvents_;
            freeEvents_ = event;
            // Lowered before the signal below, so a waiter woken by it already sees the smaller
            // count.
            eventsOut_.fetch_sub(1);
        }
    }
    KeSetEvent(&returned_, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

// The event is a synchronization event: a return made before the wait is remembered, and several
// returns may collapse into one signal. A caller must therefore try the pool again after success
// and be ready to find it still short.
NTSTATUS MidiAllocator::waitForReturn(km::Nanoseconds deadline) { return km::waitForEventUntil(returned_, deadline); }

}  // namespace pc
