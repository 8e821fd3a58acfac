// Applications' link to the system audio engine in the velmowdm host
// process: an AudioLink over the host's socket. Each open stream is a
// connection of its own, which the host closes in the engine when it ends,
// however this process ends.
//
// Any thread may call; the requests of one stream are carried one at a
// time, in the order they come. Writes and reads larger than one message
// travel as several, in whole frames, and move what one call on the engine
// would: the first audio waited for, the rest what moves at once. A wait
// longer than one message may ask the host for is asked for again until
// the caller's timeout has run out. Every wait is bounded by that timeout
// plus the link's own: a host that does not answer in time loses the
// connection (and so the stream).
// The host must be this user's or root's, else nothing is sent.
#pragma once

#include <memory>
#include <string>

#include "platform/audio/audio_link.h"
#include "platform/ipc/host_streams.h"

namespace ipc {

class HostAudioLink final : public audio::AudioLink {
public:
    explicit HostAudioLink(std::string socketPath, int timeoutMs = 30000);
    ~HostAudioLink() override;  // hangs up every stream still open
    HostAudioLink(const HostAudioLink&) = delete;
    HostAudioLink& operator=(const HostAudioLink&) = delete;

    NTSTATUS open(audio::Direction direction, const audio::Format& format, uint64_t& stream,
                  audio::StreamInfo& info) override;
    NTSTATUS start(uint64_t stream) override;
    NTSTATUS write(uint64_t stream, std::span<const uint8_t> data, uint32_t& accepted, uint32_t timeoutMs) override;
    NTSTATUS read(uint64_t stream, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs) override;
    NTSTATUS writeWhole(uint64_t stream, std::span<const uint8_t> data, uint32_t& accepted,
                        uint32_t timeoutMs) override;
    NTSTATUS readWhole(uint64_t stream, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs) override;
    NTSTATUS drain(uint64_t stream, uint32_t timeoutMs) override;
    NTSTATUS counters(uint64_t stream, audio::StreamCounters& out) override;
    NTSTATUS close(uint64_t stream) override;

    const std::string& socketPath() const { return streams_.socketPath(); }
    size_t openStreams() const { return streams_.size(); }

private:
    struct Stream;
    // write and read, and their whole forms with `flags` kWaitForWhole.
    NTSTATUS writeWith(uint64_t stream, std::span<const uint8_t> data, uint32_t& accepted, uint32_t timeoutMs,
                       uint32_t flags);
    NTSTATUS readWith(uint64_t stream, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs, uint32_t flags);
    // One message's worth each, on the stream's connection (its lock held).
    NTSTATUS writeChunk(Stream& stream, std::span<const uint8_t> chunk, uint32_t waitMs, uint32_t flags,
                        uint32_t& taken);
    NTSTATUS readChunk(Stream& stream, std::span<uint8_t> chunk, uint32_t waitMs, uint32_t flags, uint32_t& delivered);

    HostStreams<Stream> streams_;
};

}  // namespace ipc
