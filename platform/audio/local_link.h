// The system audio engine in this very process, as an AudioLink: tests, and
// the host process itself, reach the engine through it as applications
// elsewhere reach the host's over its socket. A thin layer: every call is the
// engine's. Must not outlive the manager it was made with.
#pragma once

#include "platform/audio/engine.h"

namespace audio {

class LocalAudioLink final : public AudioLink {
public:
    explicit LocalAudioLink(pnp::Manager& manager) : engine_(manager) {}

    NTSTATUS open(Direction direction, const Format& format, uint64_t& stream, StreamInfo& info) override;
    NTSTATUS start(uint64_t stream) override;
    NTSTATUS write(uint64_t stream, std::span<const uint8_t> data, uint32_t& accepted, uint32_t timeoutMs) override;
    NTSTATUS read(uint64_t stream, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs) override;
    NTSTATUS writeWhole(uint64_t stream, std::span<const uint8_t> data, uint32_t& accepted,
                        uint32_t timeoutMs) override;
    NTSTATUS readWhole(uint64_t stream, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs) override;
    NTSTATUS drain(uint64_t stream, uint32_t timeoutMs) override;
    NTSTATUS counters(uint64_t stream, StreamCounters& out) override;
    NTSTATUS close(uint64_t stream) override;

    Engine& engine() { return engine_; }

private:
    Engine engine_;
};

}  // namespace audio
