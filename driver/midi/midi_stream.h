// One open stream of the MIDI miniport.
//
// Output: PutMessage appends the system's events to the pending list; the
// render pass (ProcessRenderQueue) sends the first event's bytes once its
// presentation time has come and the adapter's send queue is empty, returns
// each sent event to the allocator, and re-arms the stream's one-shot timer
// when it has to wait: until the presentation time of the next event, or
// 1 ms while the device still holds packets. Events go out in the order they
// came; a later event never overtakes an earlier one.
//
// Capture: DispatchMidiIn queues each packet (at most kCaptureQueuePackets;
// more are dropped and counted, see IMidiCaptureStatistics); the port's
// service calls PutMessage, which turns the queued packets into events
// stamped with the miniport's capture time and hands them to the sink.
//
// Contexts: PutMessage, the timer's deferred procedure and DispatchMidiIn at
// DISPATCH_LEVEL; the stream's spin lock guards the pending list, the render
// pass and the capture count. SetState and the connections at passive level.
// Nothing is allocated after creation; nothing waits except destruction
// (passive level, for a render pass still running on another processor).
#pragma once

#include <atomic>

#include "driver/common/usb_queue.h"
#include "driver/midi/miniport_midi.h"
#include "platform/km/timer.h"

namespace velmo {

inline constexpr ULONG kCaptureQueuePackets = 120;

class MidiStream final : public IMXF, public IMidiCaptureStatistics, public km::PoolObject {
public:
    MidiStream() = default;

    // Everything NewStream does after the allocation; the stream registers
    // with its miniport only when all of it succeeded.
    NTSTATUS Init(MiniportMidi& miniport, bool capture, PAllocatorMXF allocator, PMASTERCLOCK masterClock);

    LONG QueryInterface(REFIID iid, PVOID* object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    NTSTATUS SetState(KSSTATE state) override;
    NTSTATUS PutMessage(PDMUS_KERNEL_EVENT event) override;
    NTSTATUS ConnectOutput(PMXF sink) override;
    NTSTATUS DisconnectOutput(PMXF sink) override;

    ULONGLONG DroppedPackets() override { return dropped_.load(std::memory_order_relaxed); }

    bool capture() const { return capture_ != 0; }
    // One received packet. DISPATCH_LEVEL.
    void QueueCapturePacket(ULONG packet);

    // The miniport's list of capture streams.
    MidiStream* previousCapture = nullptr;
    MidiStream* nextCapture = nullptr;

private:
    ~MidiStream();

    static void TimerRoutine(PKDPC dpc, PVOID context, PVOID, PVOID);
    void ProcessRenderQueue();
    // Arms the one-shot timer `delay` (100 ns units) from now. Under the lock.
    void ArmTimer(LONGLONG delay);
    NTSTATUS DeliverCapture();
    void ReturnPending();
    REFERENCE_TIME Now() const;

    LONG references_ = 1;
    MiniportMidi* miniport_ = nullptr;  // referenced
    REFERENCE_TIME captureTime_ = 0;
    ULONG capture_ = 0;
    PAllocatorMXF allocator_ = nullptr;  // referenced
    std::atomic<PMXF> sink_{nullptr};    // the allocator, or a connected sink (not referenced)
    PMASTERCLOCK masterClock_ = nullptr;
    PDMUS_KERNEL_EVENT pendingHead_ = nullptr;
    PDMUS_KERNEL_EVENT pendingTail_ = nullptr;
    ULONG sentOffset_ = 0;
    KDPC dpc_;
    KTIMER timer_;
    LONG timerPending_ = 0;
    KSPIN_LOCK lock_;
    UsbQueue captureQueue_;
    ULONG captureQueued_ = 0;  // under lock_: the capture queue holds no more than kCaptureQueuePackets
    std::atomic<ULONGLONG> dropped_{0};
    bool registered_ = false;
    bool timerReady_ = false;
    bool closing_ = false;  // under lock_: no render pass re-arms the timer
    std::atomic<LONG> inTimerRoutine_{0};
};

}  // namespace velmo
