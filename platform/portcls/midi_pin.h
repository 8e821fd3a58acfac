// The system side of one open pin of a MIDI filter: what the DirectMusic port
// does for a program that plays to or records from the device's MIDI port.
// Library-internal; drivers never see it. This is the whole of what a host
// program needs:
//
//   MidiPin* pin = nullptr;
//   MidiPin::open(miniport, 0, &pin);       // 0, 1: render; 4: capture
//   pin->start();                           // the stream runs
//   pin->send(bytes, n, when, accepted, 1000);   // render: MIDI bytes at a time
//   pin->receive(records, 64, got, 1000);   // capture: timed messages
//   pin->counters();                        // what went through, what was lost
//   pin->close();
//
// Times are master-clock time (pc::systemMasterClock(), km::Clock in 100 ns
// units): a render event waits in the driver until its presentation time
// (now() or 0: at once); a received message carries the time the port served
// its packet.
//
// Open: NewStream on the pin (render for a sink pin that takes data in,
// capture for the one that gives it out; bridge pins refuse) with a pool of
// its own (MidiAllocator) and the system master clock. A capture pin joins
// the stream's service group and connects itself as the stream's sink: each
// service (the miniport's notification, DISPATCH_LEVEL) pulls the stream's
// events into the pin's record queue, and events go straight back to the
// pool. Records the queue has no room for are counted as lost.
//
// Removal: a pin holds its stream, the stream its miniport and the miniport
// the adapter, so the system fails and closes a departing device's pins while
// the device's stack is still there, as it does for wave pins.
//
// Threads: the passive-level calls come from one thread at a time per pin;
// fail() from any thread. Nothing is allocated after open.
#pragma once

#include <atomic>

#include "platform/km/dispatcher.h"
#include "platform/km/spin_lock.h"
#include "platform/portcls/midi_allocator.h"

namespace pc {

inline constexpr ULONG kMidiRecordQueue = 1024;

// One received message part: the bytes of one USB-MIDI packet.
struct MidiRecord {
    REFERENCE_TIME time = 0;
    ULONG length = 0;
    UCHAR bytes[4] = {};
};

struct MidiPinCounters {
    ULONGLONG bytesSent = 0;  // render: bytes handed to the stream
    ULONGLONG eventsSent = 0;
    ULONGLONG recordsReceived = 0;  // capture: records queued for the program
    ULONGLONG recordsLost = 0;      // capture: records the pin's queue had no room for
    ULONGLONG packetsDropped = 0;   // capture: packets the driver's stream queue dropped
    ULONG eventsInDriver = 0;       // render: events handed over and not yet sent
};

class MidiPin final : public IServiceSink, public IMXF, public km::PoolObject {
public:
    // STATUS_INVALID_DEVICE_REQUEST for a pin that cannot be opened (a
    // bridge, none of that number); NewStream's refusals as they are;
    // STATUS_INSUFFICIENT_RESOURCES when the pool refuses. Nothing is left
    // behind on failure.
    static NTSTATUS open(IMiniport& miniport, ULONG pin, MidiPin** out);

    LONG QueryInterface(REFIID iid, PVOID* object) override;
    ULONG AddRef() override { return ULONG(++references_); }
    ULONG Release() override;
    // The stream's service group: collect the stream's events. DISPATCH_LEVEL.
    void RequestService() override;
    // As the capture stream's sink: the events it delivers. DISPATCH_LEVEL.
    NTSTATUS SetState(KSSTATE) override { return STATUS_SUCCESS; }
    NTSTATUS PutMessage(PDMUS_KERNEL_EVENT event) override;
    NTSTATUS ConnectOutput(PMXF) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS DisconnectOutput(PMXF) override { return STATUS_UNSUCCESSFUL; }

    bool capture() const { return capture_; }
    KSSTATE state() const { return state_; }
    PMXF stream() const { return stream_; }
    static REFERENCE_TIME now();

    // Moves the stream through acquire and pause to run. Running already: success.
    NTSTATUS start();
    // Render: `count` bytes presented at `presentationTime`, in events of at
    // most the pool's buffer size, waiting up to timeoutMs for pool room.
    // STATUS_TIMEOUT with `accepted` bytes taken when the pool stayed empty.
    NTSTATUS send(const UCHAR* bytes, ULONG count, REFERENCE_TIME presentationTime, ULONG& accepted, ULONG timeoutMs);
    // Render: waits until the driver has sent every event handed over.
    NTSTATUS drain(ULONG timeoutMs);
    // Capture: takes up to `capacity` records, waiting up to timeoutMs for
    // the first. STATUS_TIMEOUT when none came.
    NTSTATUS receive(MidiRecord* records, ULONG capacity, ULONG& got, ULONG timeoutMs);
    MidiPinCounters counters() const;
    // Render: the most one event carries, so the most one send takes all or nothing of.
    ULONG eventBytes() const;

    // From now on waits end and calls fail with `status`. Any thread.
    void fail(NTSTATUS status);
    // Stops and releases the stream, leaves its group, releases the pin.
    void close();

private:
    MidiPin(bool capture, ULONG pin);
    ~MidiPin();
    NTSTATUS connect(IMiniportDMus& miniport);
    void disconnect();
    NTSTATUS moveTo(KSSTATE target);

    std::atomic<LONG> references_{1};
    const bool capture_;
    const ULONG pinId_;
    KSDATAFORMAT dataFormat_{};
    MidiAllocator* allocator_ = nullptr;
    PMXF stream_ = nullptr;
    PSERVICEGROUP group_ = nullptr;
    IMidiCaptureStatistics* statistics_ = nullptr;
    bool joined_ = false;
    bool connected_ = false;
    KSSTATE state_ = KSSTATE_STOP;

    KSPIN_LOCK recordLock_;
    MidiRecord records_[kMidiRecordQueue];
    ULONG recordHead_ = 0;  // under recordLock_
    ULONG recordCount_ = 0;
    KEVENT received_;

    std::atomic<bool> running_{false};
    std::atomic<NTSTATUS> failure_{STATUS_SUCCESS};
    std::atomic<ULONGLONG> recordsReceived_{0};
    std::atomic<ULONGLONG> recordsLost_{0};
    ULONGLONG bytesSent_ = 0;
    ULONGLONG eventsSent_ = 0;
};

}  // namespace pc
