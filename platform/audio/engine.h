// The system audio engine: applications' streams played and recorded through
// the system side of the cyclic wave port (pc::WavePin) on the wave filters
// the plug-and-play manager knows of. It is what an AudioLink (audio_link.h)
// reaches, in this process (LocalAudioLink) or in the host's.
//
// open() takes the first published interface of the render (or capture)
// category whose device node is started, reaches the miniport of the filter
// it names and opens the filter's streaming pin for the direction. Streams
// are kept by a non-zero id. A device that leaves (the manager's node
// listener) makes its streams' waits and calls fail with
// STATUS_DEVICE_NOT_CONNECTED; their pins are closed while the device's stack
// is still there, and close() then only forgets them.
//
// Any passive-level thread may call; calls on one stream are serialised
// (a wait holds its stream, not the engine), and close() ends a wait in
// progress on its stream with STATUS_CANCELLED. The engine must not outlive
// the manager; its destructor closes the streams still open.
#pragma once

#include <memory>

#include "platform/audio/audio_link.h"
#include "platform/pnp/manager.h"

namespace audio {

class Engine {
public:
    explicit Engine(pnp::Manager& manager);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // As AudioLink's operations; an unknown stream is STATUS_INVALID_HANDLE,
    // an operation the stream's direction does not have
    // STATUS_INVALID_DEVICE_REQUEST, less than one frame of data
    // STATUS_INVALID_PARAMETER.
    NTSTATUS open(Direction direction, const Format& format, uint64_t& stream, StreamInfo& info);
    NTSTATUS start(uint64_t stream);
    // `whole`: as AudioLink's writeWhole and readWhole.
    NTSTATUS write(uint64_t stream, std::span<const uint8_t> data, uint32_t& accepted, uint32_t timeoutMs,
                   bool whole = false);
    NTSTATUS read(uint64_t stream, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs, bool whole = false);
    NTSTATUS drain(uint64_t stream, uint32_t timeoutMs);
    NTSTATUS counters(uint64_t stream, StreamCounters& out);
    NTSTATUS close(uint64_t stream);

    size_t openStreams() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace audio
