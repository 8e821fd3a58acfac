// The DirectMusic port's event pool and master clock, as its pins hand them
// to a MIDI miniport's streams. Library-internal.
//
// MidiAllocator: a fixed pool of DMUS_KERNEL_EVENTs and of buffers for events
// longer than the inline bytes, both allocated when the pool is made. GetMessage
// and GetBuffer take from free lists, PutMessage takes back a whole list
// (package events and their lists, long events with their buffers) under one
// spin lock; any level up to DISPATCH_LEVEL, nothing allocated, nothing
// waited for. Events and buffers that are not the pool's are ignored, not freed.
// waitForReturn (passive level) is for a client that found the pool empty.
//
// The master clock reads km::Clock in 100 ns units; any level.
#pragma once

#include <atomic>

#include "platform/km/dispatcher.h"
#include "platform/km/clock.h"
#include "platform/km/pool.h"
#include "platform/km/spin_lock.h"
#include "platform/portcls/portcls.h"

namespace pc {

class MidiAllocator final : public IAllocatorMXF, public km::PoolObject {
public:
    // STATUS_INSUFFICIENT_RESOURCES when the pool refuses; nothing is left then.
    static NTSTATUS create(ULONG events, ULONG buffers, USHORT bufferSize, MidiAllocator** out);

    LONG QueryInterface(REFIID iid, PVOID* object) override;
    ULONG AddRef() override { return ULONG(++references_); }
    ULONG Release() override;

    NTSTATUS SetState(KSSTATE) override { return STATUS_SUCCESS; }
    NTSTATUS PutMessage(PDMUS_KERNEL_EVENT event) override;
    // The pool is where events end: it passes nothing on.
    NTSTATUS ConnectOutput(PMXF) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS DisconnectOutput(PMXF) override { return STATUS_UNSUCCESSFUL; }

    NTSTATUS GetMessage(PDMUS_KERNEL_EVENT* event) override;
    USHORT GetBufferSize() override { return bufferSize_; }
    NTSTATUS GetBuffer(UCHAR** buffer) override;
    NTSTATUS PutBuffer(UCHAR* buffer) override;

    // An event for `length` bytes, with a buffer when they do not fit inline:
    // both or nothing (STATUS_INSUFFICIENT_RESOURCES), so a client that finds
    // the pool short returns nothing, and its waitForReturn waits for a real return.
    NTSTATUS takeEvent(ULONG length, PDMUS_KERNEL_EVENT* event, UCHAR** buffer);
    // Events handed out and not yet back.
    ULONG eventsOut() const { return eventsOut_.load(); }
    ULONG eventCount() const { return eventCount_; }
    // Waits until something comes back or `deadline` passes (STATUS_TIMEOUT). Passive level.
    NTSTATUS waitForReturn(km::Nanoseconds deadline);

private:
    MidiAllocator() = default;
    ~MidiAllocator();
    bool ownsEvent(const DMUS_KERNEL_EVENT* event) const;
    bool ownsBuffer(const UCHAR* buffer) const;
    void putBufferLocked(UCHAR* buffer);

    std::atomic<LONG> references_{1};
    KSPIN_LOCK lock_;
    KEVENT returned_;
    DMUS_KERNEL_EVENT* events_ = nullptr;
    ULONG eventCount_ = 0;
    DMUS_KERNEL_EVENT* freeEvents_ = nullptr;
    UCHAR* buffers_ = nullptr;
    ULONG bufferCount_ = 0;
    USHORT bufferSize_ = 0;
    UCHAR* freeBuffers_ = nullptr;  // linked through their first bytes
    std::atomic<ULONG> eventsOut_{0};
};

// The master clock every MIDI pin of this system hands its stream.
PMASTERCLOCK systemMasterClock();

}  // namespace pc
