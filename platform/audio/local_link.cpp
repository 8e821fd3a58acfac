// LocalAudioLink: the engine's operations, one to one.
#include "platform/audio/local_link.h"

namespace audio {

// The id is the engine's own, so a stream opened here can also be used directly through engine().
NTSTATUS LocalAudioLink::open(Direction direction, const Format& format, uint64_t& stream, StreamInfo& info) {
    return engine_.open(direction, format, stream, info);
}

NTSTATUS LocalAudioLink::start(uint64_t stream) { return engine_.start(stream); }

NTSTATUS LocalAudioLink::write(uint64_t stream, std::span<const uint8_t> data, uint32_t& accepted, uint32_t timeoutMs) {
    // Leaves `whole` at its default of false, so the wait is for the first frame of room only.
    return engine_.write(stream, data, accepted, timeoutMs);
}

NTSTATUS LocalAudioLink::read(uint64_t stream, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs) {
    return engine_.read(stream, data, got, timeoutMs);
}

// Replaces the base class's fallback, which would move the data as plain write does; the engine in
// this process can wait for the whole of it.
NTSTATUS LocalAudioLink::writeWhole(uint64_t stream, std::span<const uint8_t> data, uint32_t& accepted,
                                    uint32_t timeoutMs) {
    return engine_.write(stream, data, accepted, timeoutMs, true);
}

NTSTATUS LocalAudioLink::readWhole(uint64_t stream, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs) {
    // The last argument is what sets this apart from read: it selects the wait for the whole
    // buffer.
    return engine_.read(stream, data, got, timeoutMs, true);
}

NTSTATUS LocalAudioLink::drain(uint64_t stream, uint32_t timeoutMs) { return engine_.drain(stream, timeoutMs); }

NTSTATUS LocalAudioLink::counters(uint64_t stream, StreamCounters& out) { return engine_.counters(stream, out); }

NTSTATUS LocalAudioLink::close(uint64_t stream) { return engine_.close(stream); }

}  // namespace audio
