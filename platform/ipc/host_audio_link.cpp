// Audio requests to the host. Large transfers go as whole-frame chunks that
// each fit a message; long waits go as several waits the host will grant.
// A reply that claims more than was asked for is a broken host, not data.
#include "platform/ipc/host_audio_link.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>

namespace ipc {

namespace {

// Moves `total` bytes in chunks of at most chunkBytes, each one message by
// move(offset, size, waitMs, moved), as one call on the engine would: the
// first audio is waited for up to the caller's timeout (asked for again
// while the host's waits time out short of it), the rest is what moves at
// once. Audio moved makes a success, whatever became of the last chunk. A
// close on another thread stops the asking again.
template <typename Move>
NTSTATUS transfer(size_t total, uint32_t chunkBytes, uint32_t timeoutMs, const std::atomic<bool>& closing,
                  uint32_t& moved, Move move) {
    const HostDeadline deadline(timeoutMs);
    NTSTATUS status = STATUS_SUCCESS;
    while (moved < total) {
        const uint32_t size = uint32_t(std::min<size_t>(total - moved, chunkBytes));
        const HostDeadline::Ask ask = moved == 0 ? deadline.next() : HostDeadline::Ask{0, false};
        uint32_t done = 0;
        status = move(moved, size, ask.waitMs, done);
        moved += done;
        if (!NT_SUCCESS(status)) return status;
        if (done == size || (moved == 0 && ask.cut && status == STATUS_TIMEOUT && !closing.load())) continue;
        break;
    }
    return moved > 0 && status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

// The bytes of `size` that make whole frames, and that a count of bytes can hold.
size_t wholeFrames(size_t size, uint32_t frameBytes) {
    const size_t bounded = std::min<size_t>(size, std::numeric_limits<uint32_t>::max());
    return bounded - bounded % frameBytes;
}

// A format's frame, or 0 when it makes no frame a message could carry.
uint32_t frameBytesOf(const audio::Format& format) {
    const uint64_t bytes = uint64_t(format.channels) * (format.bitsPerSample / 8);
    return bytes <= kMaxAudioBytes ? uint32_t(bytes) : 0;
}

}  // namespace

struct HostAudioLink::Stream : HostStream {
    audio::Direction direction = audio::Direction::Render;
    uint32_t frameBytes = 0;
    uint32_t chunkBytes = 0;  // the most one message carries, in whole frames
};

HostAudioLink::HostAudioLink(std::string socketPath, int timeoutMs) : streams_(std::move(socketPath), timeoutMs) {}

HostAudioLink::~HostAudioLink() = default;

NTSTATUS HostAudioLink::open(audio::Direction direction, const audio::Format& format, uint64_t& stream,
                             audio::StreamInfo& info) {
    return guarded([&] {
        stream = 0;
        info = {};
        if (direction != audio::Direction::Render && direction != audio::Direction::Capture)
            return STATUS_INVALID_PARAMETER;
        auto opened = std::make_shared<Stream>();
        HostConnection& connection = opened->connection;
        Message reply;
        const NTSTATUS status =
            streams_.connect(connection, MessageType::AudioOpen, encodeAudioOpen(direction, format), reply);
        if (!NT_SUCCESS(status)) return status;
        NTSTATUS result = STATUS_SUCCESS;
        audio::StreamInfo given;
        if (!decodeAudioOpenReply(reply.payload, result, given)) return brokenHost(connection);
        if (!NT_SUCCESS(result)) return result;
        // The stream is in the format asked for, or the host is not one to trust.
        const uint32_t frameBytes = frameBytesOf(given.format);
        if (given.format != format || frameBytes == 0) return brokenHost(connection);
        opened->direction = direction;
        opened->frameBytes = frameBytes;
        opened->chunkBytes = kMaxAudioBytes - kMaxAudioBytes % frameBytes;
        stream = streams_.add(std::move(opened));
        info = given;
        return STATUS_SUCCESS;
    });
}

NTSTATUS HostAudioLink::start(uint64_t stream) {
    return guarded([&] {
        std::shared_ptr<Stream> s = streams_.find(stream);
        if (!s) return STATUS_INVALID_HANDLE;
        std::lock_guard serial(s->connection.lock);
        return request(s->connection, MessageType::AudioStart, {}, streams_.timeoutMs(), decodeStatus);
    });
}

NTSTATUS HostAudioLink::write(uint64_t stream, std::span<const uint8_t> data, uint32_t& accepted, uint32_t timeoutMs) {
    return writeWith(stream, data, accepted, timeoutMs, 0);
}

NTSTATUS HostAudioLink::writeWhole(uint64_t stream, std::span<const uint8_t> data, uint32_t& accepted,
                                   uint32_t timeoutMs) {
    return writeWith(stream, data, accepted, timeoutMs, kWaitForWhole);
}

NTSTATUS HostAudioLink::writeWith(uint64_t stream, std::span<const uint8_t> data, uint32_t& accepted,
                                  uint32_t timeoutMs, uint32_t flags) {
    return guarded([&] {
        accepted = 0;
        std::shared_ptr<Stream> s = streams_.find(stream);
        if (!s) return STATUS_INVALID_HANDLE;
        if (s->direction != audio::Direction::Render) return STATUS_INVALID_DEVICE_REQUEST;
        if (data.size() < s->frameBytes) return STATUS_INVALID_PARAMETER;
        std::lock_guard serial(s->connection.lock);
        // A part frame would never be taken: it is not sent.
        data = data.first(wholeFrames(data.size(), s->frameBytes));
        return transfer(data.size(), s->chunkBytes, timeoutMs, s->closing, accepted,
                        [&](uint32_t offset, uint32_t size, uint32_t waitMs, uint32_t& taken) {
                            return writeChunk(*s, data.subspan(offset, size), waitMs, flags, taken);
                        });
    });
}

NTSTATUS HostAudioLink::writeChunk(Stream& s, std::span<const uint8_t> chunk, uint32_t waitMs, uint32_t flags,
                                   uint32_t& taken) {
    return request(
        s.connection, MessageType::AudioWrite, encodeAudioWrite(waitMs, chunk), streams_.timeoutMs() + int(waitMs),
        [&](std::span<const uint8_t> payload, NTSTATUS& status) {
            if (decodeAudioWriteReply(payload, status, taken) && taken <= chunk.size() && taken % s.frameBytes == 0)
                return true;
            taken = 0;
            return false;
        },
        flags);
}

NTSTATUS HostAudioLink::read(uint64_t stream, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs) {
    return readWith(stream, data, got, timeoutMs, 0);
}

NTSTATUS HostAudioLink::readWhole(uint64_t stream, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs) {
    return readWith(stream, data, got, timeoutMs, kWaitForWhole);
}

NTSTATUS HostAudioLink::readWith(uint64_t stream, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs,
                                 uint32_t flags) {
    return guarded([&] {
        got = 0;
        std::shared_ptr<Stream> s = streams_.find(stream);
        if (!s) return STATUS_INVALID_HANDLE;
        if (s->direction != audio::Direction::Capture) return STATUS_INVALID_DEVICE_REQUEST;
        if (data.size() < s->frameBytes) return STATUS_INVALID_PARAMETER;
        std::lock_guard serial(s->connection.lock);
        data = data.first(wholeFrames(data.size(), s->frameBytes));
        return transfer(data.size(), s->chunkBytes, timeoutMs, s->closing, got,
                        [&](uint32_t offset, uint32_t size, uint32_t waitMs, uint32_t& delivered) {
                            return readChunk(*s, data.subspan(offset, size), waitMs, flags, delivered);
                        });
    });
}

NTSTATUS HostAudioLink::readChunk(Stream& s, std::span<uint8_t> chunk, uint32_t waitMs, uint32_t flags,
                                  uint32_t& delivered) {
    return request(
        s.connection, MessageType::AudioRead, encodeAudioRead(waitMs, uint32_t(chunk.size())),
        streams_.timeoutMs() + int(waitMs),
        [&](std::span<const uint8_t> payload, NTSTATUS& status) {
            std::span<const uint8_t> bytes;
            if (!decodeAudioReadReply(payload, status, bytes) || bytes.size() > chunk.size() ||
                bytes.size() % s.frameBytes != 0)
                return false;
            std::memcpy(chunk.data(), bytes.data(), bytes.size());
            delivered = uint32_t(bytes.size());
            return true;
        },
        flags);
}

NTSTATUS HostAudioLink::drain(uint64_t stream, uint32_t timeoutMs) {
    return guarded([&] {
        std::shared_ptr<Stream> s = streams_.find(stream);
        if (!s) return STATUS_INVALID_HANDLE;
        if (s->direction != audio::Direction::Render) return STATUS_INVALID_DEVICE_REQUEST;
        std::lock_guard serial(s->connection.lock);
        return askUntil(HostDeadline(timeoutMs), *s, [&](uint32_t waitMs) {
            return request(s->connection, MessageType::AudioDrain, encodeAudioDrain(waitMs),
                           streams_.timeoutMs() + int(waitMs), decodeStatus);
        });
    });
}

NTSTATUS HostAudioLink::counters(uint64_t stream, audio::StreamCounters& out) {
    return guarded([&] {
        out = {};
        std::shared_ptr<Stream> s = streams_.find(stream);
        if (!s) return STATUS_INVALID_HANDLE;
        std::lock_guard serial(s->connection.lock);
        return requestCounters(s->connection, MessageType::AudioCounters, streams_.timeoutMs(), out,
                               decodeAudioCountersReply);
    });
}

NTSTATUS HostAudioLink::close(uint64_t stream) { return streams_.close(stream, MessageType::AudioClose); }

}  // namespace ipc
