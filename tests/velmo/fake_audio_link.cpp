// The fake engine; see fake_audio_link.h.
#include "tests/velmo/fake_audio_link.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmo::testing {

// The rate falls back to 48000 until a stream is opened. The division drops the fraction, so 256
// frames at 48000 Hz sleep 5 ms, and the floor of 1 ms makes even a one-frame transfer move the
// clock.
void FakeAudioLink::pass(uint64_t count) {
    const uint32_t rate = opened ? opened->rate : 48000;
    env_->sleepMs(static_cast<uint32_t>(std::max<uint64_t>(1, count * 1000 / rate)));
}

// True once `frames` has reached the limit. The hook is taken out of its member before it runs, so
// it runs once however often later calls fail.
bool FakeAudioLink::failing() {
    if (!failAfterFrames || frames < *failAfterFrames) return false;
    if (whenFailing) std::exchange(whenFailing, nullptr)();
    return true;
}

size_t FakeAudioLink::count(const std::string& call) const {
    return size_t(std::count(calls.begin(), calls.end(), call));
}

// `opened` is set only on success, and write and read dereference it, so both need a successful
// open first.
NTSTATUS FakeAudioLink::open(audio::Direction, const audio::Format& format, uint64_t& stream, audio::StreamInfo& info) {
    calls.push_back("open");
    stream = 7;
    if (!NT_SUCCESS(openStatus)) return openStatus;
    opened = format;
    info = {format, framesPerPeriod, queueFrames};
    return STATUS_SUCCESS;
}

NTSTATUS FakeAudioLink::start(uint64_t) {
    calls.push_back("start");
    started_ = true;
    return STATUS_SUCCESS;
}

NTSTATUS FakeAudioLink::write(uint64_t, std::span<const uint8_t> data, uint32_t& accepted, uint32_t timeoutMs) {
    calls.push_back("write");
    accepted = 0;
    if (failing()) return failStatus;
    const uint32_t frameBytes = opened->frameBytes();
    // Before the start the queue fills; then a period goes per write.
    const uint64_t room = started_ ? framesPerPeriod : (frames < queueFrames ? queueFrames - frames : 0);
    uint64_t take = std::min<uint64_t>(data.size() / frameBytes, stalled && started_ ? 0 : room);
    // Ends a transfer exactly at the limit: with 1500, a write at frame 1280 takes 220 and the
    // next one fails. The subtraction cannot wrap, as failing() has just found `frames` below the
    // limit.
    if (failAfterFrames) take = std::min(take, *failAfterFrames - frames);
    // Also reached when the data is shorter than one frame. The whole timeout is slept before the
    // caller hears of it.
    if (take == 0) {
        env_->sleepMs(timeoutMs);
        return STATUS_TIMEOUT;
    }
    written.insert(written.end(), data.begin(), data.begin() + std::ptrdiff_t(take * frameBytes));
    accepted = static_cast<uint32_t>(take * frameBytes);
    frames += take;
    if (started_) pass(take);
    return STATUS_SUCCESS;
}

// Left counts 1, 2, 3 ... in the stream's width, right is its negative.
NTSTATUS FakeAudioLink::read(uint64_t, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs) {
    calls.push_back("read");
    got = 0;
    if (failing()) return failStatus;
    const uint32_t width = opened->bitsPerSample / 8;
    uint64_t take = std::min<uint64_t>(data.size() / opened->frameBytes(), stalled ? 0 : framesPerPeriod);
    if (failAfterFrames) take = std::min(take, *failAfterFrames - frames);
    if (take == 0) {
        env_->sleepMs(timeoutMs);
        return STATUS_TIMEOUT;
    }
    uint8_t* out = data.data();
    for (uint64_t i = 0; i < take; ++i) {
        // Counting on from `frames` carries the ramp across reads: after 256 frames the next read
        // starts at 257.
        const int32_t left = static_cast<int32_t>(frames + i + 1);
        for (const int32_t sample : {left, -left}) {
            std::memcpy(out, &sample, width);  // little-endian: the low bytes
            out += width;
        }
    }
    frames += take;
    got = static_cast<uint32_t>(take * opened->frameBytes());
    pass(take);
    return STATUS_SUCCESS;
}

NTSTATUS FakeAudioLink::drain(uint64_t, uint32_t timeoutMs) {
    calls.push_back("drain");
    if (drainTimesOut) {
        env_->sleepMs(timeoutMs);
        return STATUS_TIMEOUT;
    }
    // A full queue's time, however little was written: 1024 frames at 48000 Hz take 21 ms.
    pass(queueFrames);
    return STATUS_SUCCESS;
}

NTSTATUS FakeAudioLink::counters(uint64_t, audio::StreamCounters& out) {
    calls.push_back("counters");
    out = {frames, gapFrames, 0, 0};
    return STATUS_SUCCESS;
}

NTSTATUS FakeAudioLink::close(uint64_t) {
    calls.push_back("close");
    started_ = false;
    return STATUS_SUCCESS;
}

}  // namespace velmo::testing
