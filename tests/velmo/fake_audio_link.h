// An AudioLink that behaves like a small engine without one, for the
// failures a real engine seldom shows: it opens with the status it is told,
// takes a period of audio per write once started (the rig's clock moving on
// by that period), gives a counting ramp to reads, and fails, stalls or
// never drains on request. It keeps what was written.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_link.h"
#include "tests/velmo/audio_environment.h"

namespace velmo::testing {

class FakeAudioLink final : public audio::AudioLink {
public:
    explicit FakeAudioLink(AudioEnvironment& env) : env_(&env) {}

    NTSTATUS openStatus = STATUS_SUCCESS;
    uint32_t framesPerPeriod = 256;
    uint32_t queueFrames = 1024;
    // After this many frames, writes and reads fail with failStatus.
    std::optional<uint64_t> failAfterFrames;
    NTSTATUS failStatus = STATUS_DEVICE_REMOVED;
    std::function<void()> whenFailing;  // called as the first failure is returned
    bool stalled = false;               // takes or gives nothing once started
    bool drainTimesOut = false;         // the stream never finishes playing
    uint64_t gapFrames = 0;             // what counters() reports

    // Each call by name, in order: "open", "start", "write", "read", "drain", "counters", "close".
    std::vector<std::string> calls;
    std::optional<audio::Format> opened;
    std::vector<uint8_t> written;
    uint64_t frames = 0;  // written or read

    NTSTATUS open(audio::Direction direction, const audio::Format& format, uint64_t& stream,
                  audio::StreamInfo& info) override;
    NTSTATUS start(uint64_t stream) override;
    NTSTATUS write(uint64_t stream, std::span<const uint8_t> data, uint32_t& accepted, uint32_t timeoutMs) override;
    NTSTATUS read(uint64_t stream, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs) override;
    NTSTATUS drain(uint64_t stream, uint32_t timeoutMs) override;
    NTSTATUS counters(uint64_t stream, audio::StreamCounters& out) override;
    NTSTATUS close(uint64_t stream) override;

    size_t count(const std::string& call) const;

private:
    // Advances the clock by `frames` at the stream's rate.
    void pass(uint64_t frames);
    bool failing();

    AudioEnvironment* env_;  // a pointer, so that a test can start over with a fresh fake
    bool started_ = false;
};

}  // namespace velmo::testing
