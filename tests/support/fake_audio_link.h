// An AudioLink that is a script and a record, for tests where the engine
// itself is not the subject: the audio path across the socket, and play and
// record meeting the failures a real engine seldom shows. What each call
// answers is scripted; every call that reached an open stream is recorded.
// Render streams keep what was written; capture streams deliver
// patternByte() of their position, so reordered or lost chunks show.
//
// Without a way to let time pass, waits are not waited: a write takes all it
// is offered (up to the script's room) and a scripted timeout answers at once.
// Given one, the link is paced like an engine at the stream's rate: before
// the start the queue takes its frames, then each write takes a period and
// each read gives one, the time of what moved passing; a call that can move
// nothing lets its timeout pass and answers STATUS_TIMEOUT. Any thread; time
// passes outside the link's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_link.h"

namespace velmo::testing {

// The capture audio at byte `position` of a stream.
uint8_t patternByte(uint64_t position);

class FakeAudioLink final : public audio::AudioLink {
public:
    struct Script {
        NTSTATUS open = STATUS_SUCCESS;
        NTSTATUS start = STATUS_SUCCESS;
        NTSTATUS close = STATUS_SUCCESS;
        // What counters() reports; paced, frames is what the stream moved.
        audio::StreamCounters counters;
        // The first this many writes, reads and drains time out, moving nothing.
        uint32_t timeouts = 0;
        // The most one write takes, as a queue with that much room would.
        size_t room = SIZE_MAX;
        // What an open answers.
        uint32_t framesPerPeriod = 480;
        uint32_t queueFrames = 4800;
        // Once a stream has moved this many frames, its writes and reads fail
        // with failStatus; whenFailing runs as the first failure is returned.
        std::optional<uint64_t> failAfterFrames;
        NTSTATUS failStatus = STATUS_DEVICE_REMOVED;
        std::function<void()> whenFailing;
        // Paced only: a started stream that moves nothing, a drain that never ends.
        bool stalled = false;
        bool drainTimesOut = false;
    };
    struct Stream {
        audio::Direction direction = audio::Direction::Render;
        audio::Format format;
        bool started = false;
        bool closed = false;
        std::vector<uint8_t> written;
        uint64_t readPosition = 0;
        uint64_t frames = 0;  // written or read
    };
    struct Call {
        std::string what;  // "open", "start", "write", "read", "drain", "counters", "close"
        uint32_t waitMs = 0;
        size_t bytes = 0;    // offered (write) or asked for (read)
        bool whole = false;  // writeWhole or readWhole: paced, they move as write and read do
    };

    // `sleepMs` lets that much time pass; empty: waits are not waited.
    explicit FakeAudioLink(std::function<void(uint32_t ms)> sleepMs = {});

    // A new script for the calls from now on; what happened so far stays.
    void script(const Script& script);
    // A new script and a fresh start: no streams, no calls.
    void reset(const Script& script);
    std::map<uint64_t, Stream> streams() const;
    std::vector<Call> calls() const;
    // The calls that could wait: writes, reads and drains.
    std::vector<Call> waits() const;
    // Every call's name, in order.
    std::vector<std::string> names() const;
    size_t closed() const;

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

private:
    NTSTATUS writeAs(uint64_t stream, std::span<const uint8_t> data, uint32_t& accepted, uint32_t timeoutMs,
                     bool whole);
    NTSTATUS readAs(uint64_t stream, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs, bool whole);
    // The open stream `id` in `direction`, or null. Lock held.
    Stream* live(uint64_t id, audio::Direction direction);
    Stream* live(uint64_t id);
    // Whether this wait is one the script times out. Lock held.
    bool timesOut();
    // Whether `stream` has reached the scripted failure (running whenFailing
    // the first time). Lock held.
    bool failing(const Stream& stream);
    // The milliseconds `frames` last at `stream`'s rate, at least one.
    static uint32_t msOf(const Stream& stream, uint64_t frames);
    bool paced() const { return bool(sleepMs_); }
    // Lets `ms` pass with the lock released.
    void pass(std::unique_lock<std::mutex>& held, uint32_t ms);

    std::function<void(uint32_t)> sleepMs_;
    mutable std::mutex lock_;
    Script script_;
    std::map<uint64_t, Stream> streams_;
    std::vector<Call> calls_;
    uint64_t next_ = 1;
};

}  // namespace velmo::testing
