// How applications reach the system audio engine: the seam below their audio
// calls, as win::KernelLink is below their device calls.
//
// The engine lives with the kernel (in the velmowdm host process, or in the
// test's own process) and plays and records through the system side of the
// cyclic wave port: it finds a wave filter, agrees a format with its miniport
// (data-range intersection), opens a stream on the playback or capture pin,
// runs it through stop, acquire, pause and run, and copies between the
// application's queue and the stream's cyclic buffer each time the stream
// notifies.
//
// Two implementations: the engine in this very process (audio::LocalAudioLink,
// local_link.h: tests, and the host itself) and the host over its socket
// (ipc::HostAudioLink). audioLink() picks the installed one, else the host's.
//
// Any thread may call, synchronously; calls never throw. Waits are bounded by
// the timeouts given and run on the kernel's clock (on a manual clock a wait
// lets time pass, as every kernel wait does).
#pragma once

#include <cstdint>
#include <span>

#include "platform/km/status.h"

namespace audio {

enum class Direction : uint32_t {
    Render = 0,   // the application's audio to the device (the playback pin)
    Capture = 1,  // the device's audio to the application (the capture pin)
};

// Interleaved little-endian PCM; bitsPerSample / 8 bytes per sample (16, 24
// or 32; 32-bit samples are integers).
struct Format {
    uint32_t rate = 0;
    uint32_t channels = 0;
    uint32_t bitsPerSample = 0;

    uint32_t frameBytes() const { return channels * (bitsPerSample / 8); }
    friend bool operator==(const Format&, const Format&) = default;
};

struct StreamInfo {
    Format format;
    uint32_t framesPerPeriod = 0;  // one half of the stream's cyclic buffer
    uint32_t queueFrames = 0;      // what the engine holds between the application and the stream
};

struct StreamCounters {
    uint64_t frames = 0;     // render: taken from the queue into the stream; capture: queued for the application
    uint64_t gapFrames = 0;  // render: silence sent for want of data; capture: frames lost to a full queue
    uint32_t queuedFrames = 0;
    uint32_t periods = 0;  // notifications served since start
};

class AudioLink {
public:
    virtual ~AudioLink() = default;

    // Opens a stream in exactly `format` on the first wave filter present, in
    // the pause state. Fails with the status of the step that refused: no
    // filter (STATUS_NO_SUCH_DEVICE), the intersection (STATUS_NO_MATCH), or
    // the miniport's NewStream (STATUS_INVALID_DEVICE_REQUEST for a format it
    // does not have, STATUS_INVALID_PARAMETER for a rate it cannot take now,
    // STATUS_UNSUCCESSFUL while its pin is taken). `stream` is never 0.
    virtual NTSTATUS open(Direction direction, const Format& format, uint64_t& stream, StreamInfo& info) = 0;
    // Runs the stream. Render: what was written before plays first.
    virtual NTSTATUS start(uint64_t stream) = 0;
    // Render only: queues whole frames of `data`, waiting up to timeoutMs for
    // room; `accepted` is the bytes taken (possibly fewer, 0 on timeout).
    virtual NTSTATUS write(uint64_t stream, std::span<const uint8_t> data, uint32_t& accepted, uint32_t timeoutMs) = 0;
    // Capture only: takes up to data.size() bytes of whole frames, waiting up
    // to timeoutMs for the first; `got` is the bytes delivered.
    virtual NTSTATUS read(uint64_t stream, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs) = 0;
    // As write and read, but waiting for room for the whole of `data`, or for
    // audio to fill it, up to half the engine's queue: a client that moves a
    // useful amount each call is woken once a call, not once a period. At
    // the timeout what can move moves. A link that cannot wait so moves as
    // write and read do; callers take a short move as they would from those.
    virtual NTSTATUS writeWhole(uint64_t stream, std::span<const uint8_t> data, uint32_t& accepted,
                                uint32_t timeoutMs) {
        return write(stream, data, accepted, timeoutMs);
    }
    virtual NTSTATUS readWhole(uint64_t stream, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs) {
        return read(stream, data, got, timeoutMs);
    }
    // Render only: waits until everything written has gone into the stream
    // and through its buffer. STATUS_TIMEOUT if it has not within timeoutMs.
    virtual NTSTATUS drain(uint64_t stream, uint32_t timeoutMs) = 0;
    virtual NTSTATUS counters(uint64_t stream, StreamCounters& out) = 0;
    // Stops the stream and closes it; the stream is gone whatever the status.
    virtual NTSTATUS close(uint64_t stream) = 0;
};

// The link of this process: the installed one, else the link to the host
// process (made on first use; its calls fail with STATUS_DEVICE_NOT_CONNECTED
// while no host runs). Never null.
AudioLink* audioLink();
// Installs `link` (not owned; null goes back to the host's link).
void installAudioLink(AudioLink* link);

}  // namespace audio
