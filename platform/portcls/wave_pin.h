// The system side of one open pin of a cyclic wave filter: what the port does
// for a client that plays or records through the pin. Library-internal (the
// system audio engine uses it); drivers never see it.
//
// Open: the client's range for the wanted PCM format is intersected with the
// pin's own ranges by the miniport; the miniport's NewStream opens the stream
// in exactly that format; the pin joins the stream's service group, sets the
// notification interval to one half of the stream's cyclic buffer (whose
// size is then the framing), sizes its queue and moves the stream from stop
// through acquire to pause. Start moves it to run; close goes back down to
// stop, leaves the group and releases stream, DMA channel and service group.
//
// The copy: a frame queue (FrameRing) between the client and the DMA buffer.
// Each time the stream notifies (RequestService, DISPATCH_LEVEL, inline in the
// stream's buffer service) the pin reads the stream's position; k is the half
// it points into. Playback notifies before it converts a half: the stream
// converts half 1-k right away and half k on its next service, so the pin
// fills half k from the queue, with silence for missing frames. Capture
// notifies after it converted half 1-k, which the pin queues; frames the queue
// has no room for are lost. Each service signals an event the client's waits
// wake on; a wait for a whole call (WaitFor::Whole) is signalled only once
// the queue holds the frames, or has the room, that it waits for.
//
// Threads: the passive-level calls (everything but RequestService and fail)
// come from one thread at a time per pin - the caller serialises them. fail()
// may come from any thread while they run. Nothing is allocated after open,
// and the service takes no lock beyond the queue's atomics.
#pragma once

#include <atomic>

#include "platform/km/dispatcher.h"
#include "platform/portcls/frame_ring.h"
#include "platform/portcls/wave_negotiation.h"

namespace pc {

inline constexpr ULONG kWaveRenderPin = 0;
inline constexpr ULONG kWaveCapturePin = 2;

// What a write waits for room for, or a read for frames: the first frame, or
// the whole call up to half the queue (a client that gathers wakes once a
// call instead of once a period). At the deadline a whole-call wait moves
// what it can.
enum class WaitFor { FirstFrame, Whole };

struct WavePinCounters {
    ULONGLONG frames = 0;     // render: taken from the queue into the stream; capture: queued
    ULONGLONG gapFrames = 0;  // render: silence for want of data; capture: lost to a full queue
    ULONG queuedFrames = 0;
    ULONG periods = 0;  // notifications served since start
};

class WavePin final : public IServiceSink, public km::PoolObject {
public:
    // Opens a stream on `pin` of the miniport's filter in exactly `format`,
    // paused. The intersection's refusal is STATUS_NO_MATCH; NewStream's and
    // SetState's refusals come back as they are; STATUS_INSUFFICIENT_RESOURCES
    // when the pool refuses (the stream's buffer included). On failure
    // nothing is left behind.
    static NTSTATUS open(IMiniport& miniport, ULONG pin, bool capture, const PcmFormat& format, WavePin** out);

    LONG QueryInterface(REFIID iid, PVOID* object) override;
    ULONG AddRef() override { return ULONG(++references_); }
    ULONG Release() override;
    // The stream's notification: one half copied. DISPATCH_LEVEL.
    void RequestService() override;

    bool capture() const { return capture_; }
    const PcmFormat& format() const { return format_; }
    ULONG framesPerPeriod() const { return periodFrames_; }
    ULONG queueFrames() const { return ring_.capacity(); }
    KSSTATE state() const { return state_; }

    // Runs the stream; playback first fills the half the stream converts
    // first from the queue. Running already: success.
    NTSTATUS start();
    // Playback: queues whole frames of data, waiting up to timeoutMs for room
    // when there is none (or, waiting for the whole, too little); `accepted`
    // bytes were taken. STATUS_TIMEOUT when none were.
    NTSTATUS write(const UCHAR* data, ULONG bytes, ULONG& accepted, ULONG timeoutMs,
                   WaitFor waitFor = WaitFor::FirstFrame);
    // Capture: takes up to `bytes` of whole frames, waiting up to timeoutMs
    // for the first (or the whole); `got` bytes were delivered.
    // STATUS_TIMEOUT when none were.
    NTSTATUS read(UCHAR* data, ULONG bytes, ULONG& got, ULONG timeoutMs, WaitFor waitFor = WaitFor::FirstFrame);
    // Playback: waits until every frame written has been taken into the
    // stream and two more notifications have passed, so the last of it went
    // through the cyclic buffer. STATUS_TIMEOUT if not within timeoutMs.
    NTSTATUS drain(ULONG timeoutMs);
    WavePinCounters counters() const;

    // From now on waits end and calls fail with `status` (a device that
    // left). Any thread, any time before close.
    void fail(NTSTATUS status);
    // Stops the stream, leaves its group, releases it and the pin. The
    // pointer is gone afterwards.
    void close();

private:
    WavePin(bool capture, const PcmFormat& format);
    ~WavePin();

    NTSTATUS connect(IMiniportWaveCyclic& miniport, ULONG pin);
    NTSTATUS takeBuffer();
    void disconnect();
    // The one place the stream's state changes: one step at a time, as a
    // stream moves, stopping at the first refusal.
    NTSTATUS moveTo(KSSTATE target);

    // The data path.
    void fillHalf(ULONG half, ULONGLONG service);
    void queueHalf(ULONG half);
    bool drained() const;
    // The frames a call waits for: one, or all it asked for up to half the queue.
    ULONG leastFrames(ULONG frames, WaitFor waitFor) const;
    // Until the next wake, the service signals only once the queue holds
    // (capture) or has room for (playback) this many frames; 1 or less: at
    // every service. Set before the caller looks at the queue.
    void wakeAt(ULONG frames);
    // The waits of the client's calls: success when signalled, the failure
    // once one is set, STATUS_TIMEOUT at the deadline.
    NTSTATUS waitForService(km::Nanoseconds deadline);

    std::atomic<LONG> references_{1};
    const bool capture_;
    const PcmFormat format_;
    // The stream's data format: the miniport keeps pointing at it while the stream lives.
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE dataFormat_;

    PMINIPORTWAVECYCLICSTREAM stream_ = nullptr;
    PDMACHANNEL dma_ = nullptr;
    PSERVICEGROUP group_ = nullptr;
    bool joined_ = false;
    KSSTATE state_ = KSSTATE_STOP;

    UCHAR* buffer_ = nullptr;  // the DMA buffer's two halves
    ULONG halfBytes_ = 0;      // the framing size
    ULONG periodFrames_ = 0;
    FrameRing ring_;
    KEVENT serviced_;

    std::atomic<bool> running_{false};
    std::atomic<ULONG> wakeAt_{0};
    std::atomic<NTSTATUS> failure_{STATUS_SUCCESS};
    // Written by the data path (and by start before the stream runs).
    std::atomic<ULONGLONG> frames_{0};
    std::atomic<ULONGLONG> gapFrames_{0};
    std::atomic<ULONGLONG> periods_{0};
    std::atomic<ULONGLONG> lastTake_{0};  // the service that last took frames from the queue (0: start)
    ULONGLONG writtenFrames_ = 0;         // client side: every frame ever queued
};

}  // namespace pc
