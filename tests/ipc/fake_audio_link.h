// An AudioLink that is a script and a record: what each call answers, and
// every call that reached it, for the tests of the audio path across the
// socket where the engine itself is not the subject. Render streams keep
// what was written; capture streams deliver patternByte() of their
// position, so reordered or lost chunks show. Waits are not waited: a
// scripted timeout answers STATUS_TIMEOUT at once. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audio_link.h"

namespace ipc::testing {

// The capture audio at byte `position` of a stream.
uint8_t patternByte(uint64_t position);

class FakeAudioLink final : public audio::AudioLink {
public:
    struct Script {
        NTSTATUS open = STATUS_SUCCESS;
        NTSTATUS start = STATUS_SUCCESS;
        NTSTATUS close = STATUS_SUCCESS;
        audio::StreamCounters counters;
        // The first this many writes, reads and drains time out, moving nothing.
        uint32_t timeouts = 0;
        // The most one write takes, as a queue with that much room would.
        size_t room = SIZE_MAX;
    };
    struct Stream {
        audio::Direction direction = audio::Direction::Render;
        audio::Format format;
        bool started = false;
        bool closed = false;
        std::vector<uint8_t> written;
        uint64_t readPosition = 0;
    };
    struct Call {
        std::string what;  // "write", "read", "drain"
        uint32_t waitMs = 0;
        size_t bytes = 0;  // offered (write) or asked for (read)
    };

    void script(const Script& script);
    std::map<uint64_t, Stream> streams() const;
    std::vector<Call> calls() const;
    size_t closed() const;

    NTSTATUS open(audio::Direction direction, const audio::Format& format, uint64_t& stream,
                  audio::StreamInfo& info) override;
    NTSTATUS start(uint64_t stream) override;
    NTSTATUS write(uint64_t stream, std::span<const uint8_t> data, uint32_t& accepted, uint32_t timeoutMs) override;
    NTSTATUS read(uint64_t stream, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs) override;
    NTSTATUS drain(uint64_t stream, uint32_t timeoutMs) override;
    NTSTATUS counters(uint64_t stream, audio::StreamCounters& out) override;
    NTSTATUS close(uint64_t stream) override;

private:
    // The open stream `id` in `direction`, or null. Lock held.
    Stream* live(uint64_t id, audio::Direction direction);
    Stream* live(uint64_t id);
    // Whether this wait is one the script times out. Lock held.
    bool timesOut(const char* what, uint32_t waitMs, size_t bytes);

    mutable std::mutex lock_;
    Script script_;
    std::map<uint64_t, Stream> streams_;
    std::vector<Call> calls_;
    uint64_t next_ = 1;
};

}  // namespace ipc::testing
