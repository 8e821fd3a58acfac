// The scripted audio link; see fake_audio_link.h.
#include "tests/support/fake_audio_link.h"

#include <algorithm>
#include <utility>

namespace velmo::testing {

// Stands in for an audio link: each operation answers as the current script says, and accepted
// calls are logged for the test to read. Streams stay in their map after closing, only marked
// closed, so what was written can still be examined. One mutex guards script, streams and log, and
// is released only while a paced call sleeps. Captured data is a fixed function of the byte
// position (0 gives 0, 1 gives 158), so a test can check a read without keeping a copy.
uint8_t patternByte(uint64_t position) { return uint8_t((position * 2654435761u) >> 24); }

FakeAudioLink::FakeAudioLink(std::function<void(uint32_t ms)> sleepMs) : sleepMs_(std::move(sleepMs)) {}

// Streams and log carry on, so a test can change behaviour in mid-stream. Frames already passed
// still count towards the new script's `failAfterFrames`.
void FakeAudioLink::script(const Script& script) {
    std::lock_guard guard(lock_);
    script_ = script;
}

// Ids are not restarted, so one from before the reset cannot reach a stream opened after it.
void FakeAudioLink::reset(const Script& script) {
    std::lock_guard guard(lock_);
    script_ = script;
    streams_.clear();
    calls_.clear();
}

std::map<uint64_t, FakeAudioLink::Stream> FakeAudioLink::streams() const {
    std::lock_guard guard(lock_);
    return streams_;
}

std::vector<FakeAudioLink::Call> FakeAudioLink::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

std::vector<FakeAudioLink::Call> FakeAudioLink::waits() const {
    std::lock_guard guard(lock_);
    std::vector<Call> out;
    for (const Call& call : calls_)
        if (call.what == "write" || call.what == "read" || call.what == "drain") out.push_back(call);
    return out;
}

std::vector<std::string> FakeAudioLink::names() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const Call& call : calls_) out.push_back(call.what);
    return out;
}

size_t FakeAudioLink::closed() const {
    std::lock_guard guard(lock_);
    return size_t(std::count_if(streams_.begin(), streams_.end(), [](const auto& s) { return s.second.closed; }));
}

// Unknown and closed ids both give null. The caller must hold `lock_`, and the pointer may go
// stale once it is released, since a reset clears the map.
FakeAudioLink::Stream* FakeAudioLink::live(uint64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() || it->second.closed ? nullptr : &it->second;
}

FakeAudioLink::Stream* FakeAudioLink::live(uint64_t id, audio::Direction direction) {
    Stream* stream = live(id);
    return stream && stream->direction == direction ? stream : nullptr;
}

// Uses up one scripted timeout per call, shared by all streams: with 2 set, the next two waits
// time out and the third goes on.
bool FakeAudioLink::timesOut() {
    if (script_.timeouts == 0) return false;
    --script_.timeouts;
    return true;
}

bool FakeAudioLink::failing(const Stream& stream) {
    if (!script_.failAfterFrames || stream.frames < *script_.failAfterFrames) return false;
    // The hook is emptied before it runs, so it fires once per script. It runs with `lock_` held,
    // so calling this link's locking methods from it would deadlock.
    if (script_.whenFailing) std::exchange(script_.whenFailing, nullptr)();
    return true;
}

// Rounds down but never below 1 ms: 480 frames at 48000 take 10 ms, 32 frames take 1. A zero rate
// counts as 48000 to avoid dividing by zero.
uint32_t FakeAudioLink::msOf(const Stream& stream, uint64_t frames) {
    const uint32_t rate = stream.format.rate != 0 ? stream.format.rate : 48000;
    return uint32_t(std::max<uint64_t>(1, frames * 1000 / rate));
}

// Sleeps with the lock released so other threads can use the link meanwhile. Callers return
// straight afterwards, because their stream may be closed or gone by then.
void FakeAudioLink::pass(std::unique_lock<std::mutex>& held, uint32_t ms) {
    if (!paced()) return;
    held.unlock();
    sleepMs_(ms);
    held.lock();
}

NTSTATUS FakeAudioLink::open(audio::Direction direction, const audio::Format& format, uint64_t& stream,
                             audio::StreamInfo& info) {
    std::lock_guard guard(lock_);
    calls_.push_back({"open"});
    stream = 0;
    if (!NT_SUCCESS(script_.open)) return script_.open;
    // Reads and writes divide by the frame size, so a format without one is refused here.
    if (format.frameBytes() == 0) return STATUS_INVALID_DEVICE_REQUEST;
    stream = next_++;
    Stream& opened = streams_[stream];
    opened.direction = direction;
    opened.format = format;
    info = {format, script_.framesPerPeriod, script_.queueFrames};
    return STATUS_SUCCESS;
}

NTSTATUS FakeAudioLink::start(uint64_t id) {
    std::lock_guard guard(lock_);
    Stream* stream = live(id);
    if (!stream) return STATUS_INVALID_HANDLE;
    calls_.push_back({"start"});
    // A start scripted to fail leaves the stream unstarted, so paced writes go on filling the
    // queue.
    stream->started = NT_SUCCESS(script_.start);
    return script_.start;
}

NTSTATUS FakeAudioLink::write(uint64_t id, std::span<const uint8_t> data, uint32_t& accepted, uint32_t timeoutMs) {
    return writeAs(id, data, accepted, timeoutMs, false);
}

NTSTATUS FakeAudioLink::writeWhole(uint64_t id, std::span<const uint8_t> data, uint32_t& accepted, uint32_t timeoutMs) {
    return writeAs(id, data, accepted, timeoutMs, true);
}

// `whole` goes into the log and changes nothing else: a whole write can still be accepted in part.
NTSTATUS FakeAudioLink::writeAs(uint64_t id, std::span<const uint8_t> data, uint32_t& accepted, uint32_t timeoutMs,
                                bool whole) {
    std::unique_lock held(lock_);
    accepted = 0;
    Stream* stream = live(id, audio::Direction::Render);
    if (!stream) return STATUS_INVALID_DEVICE_REQUEST;
    // Logged after the handle check but before the scripted outcomes, so timeouts and failures
    // appear in the log and refused handles do not.
    calls_.push_back({"write", timeoutMs, data.size(), whole});
    if (failing(*stream)) return script_.failStatus;
    if (timesOut()) {
        pass(held, timeoutMs);
        return STATUS_TIMEOUT;
    }
    const uint32_t frameBytes = stream->format.frameBytes();
    // Only whole frames are taken: 100 bytes at 8 bytes a frame make 12 frames, and `accepted`
    // becomes 96.
    uint64_t take = std::min(data.size(), script_.room) / frameBytes;
    if (paced()) {
        // Before the start the queue fills; then a period goes per write.
        const uint64_t queued = std::min<uint64_t>(stream->frames, script_.queueFrames);
        // With a queue of 960 frames and 800 written before the start, 160 still fit. Capping
        // `queued` at the queue size keeps the subtraction from wrapping.
        const uint64_t room =
            stream->started ? (script_.stalled ? 0 : script_.framesPerPeriod) : script_.queueFrames - queued;
        take = std::min(take, room);
    }
    // Stops exactly at the failure point: with a limit of 1000 and 960 passed, a write of 480
    // takes 40 and the next one fails. The failing() check above ensures the difference is
    // positive.
    if (script_.failAfterFrames) take = std::min(take, *script_.failAfterFrames - stream->frames);
    // Without pacing, a take of zero is instead a success with nothing accepted.
    if (take == 0 && paced()) {
        pass(held, timeoutMs);
        return STATUS_TIMEOUT;
    }
    stream->written.insert(stream->written.end(), data.begin(), data.begin() + std::ptrdiff_t(take * frameBytes));
    stream->frames += take;
    accepted = uint32_t(take * frameBytes);
    // Filling the queue before the start costs no time; afterwards a write lasts as long as its
    // frames play.
    if (stream->started) pass(held, msOf(*stream, take));
    return STATUS_SUCCESS;
}

NTSTATUS FakeAudioLink::read(uint64_t id, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs) {
    return readAs(id, data, got, timeoutMs, false);
}

NTSTATUS FakeAudioLink::readWhole(uint64_t id, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs) {
    return readAs(id, data, got, timeoutMs, true);
}

NTSTATUS FakeAudioLink::readAs(uint64_t id, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs, bool whole) {
    std::unique_lock held(lock_);
    got = 0;
    Stream* stream = live(id, audio::Direction::Capture);
    if (!stream) return STATUS_INVALID_DEVICE_REQUEST;
    calls_.push_back({"read", timeoutMs, data.size(), whole});
    if (failing(*stream)) return script_.failStatus;
    if (timesOut()) {
        pass(held, timeoutMs);
        return STATUS_TIMEOUT;
    }
    const uint32_t frameBytes = stream->format.frameBytes();
    uint64_t take = data.size() / frameBytes;
    // A stalled stream yields nothing, so the read waits out its timeout below.
    if (paced()) take = std::min<uint64_t>(take, script_.stalled ? 0 : script_.framesPerPeriod);
    if (script_.failAfterFrames) take = std::min(take, *script_.failAfterFrames - stream->frames);
    if (take == 0 && paced()) {
        pass(held, timeoutMs);
        return STATUS_TIMEOUT;
    }
    // The position counts bytes and is kept between calls, so successive reads join into one
    // unbroken pattern.
    for (size_t i = 0; i < take * frameBytes; ++i) data[i] = patternByte(stream->readPosition++);
    stream->frames += take;
    got = uint32_t(take * frameBytes);
    pass(held, msOf(*stream, take));
    return STATUS_SUCCESS;
}

// A drain lasts as long as a full queue, however little was written: 4800 frames at 48000 take 100
// ms.
NTSTATUS FakeAudioLink::drain(uint64_t id, uint32_t timeoutMs) {
    std::unique_lock held(lock_);
    Stream* stream = live(id, audio::Direction::Render);
    if (!stream) return STATUS_INVALID_DEVICE_REQUEST;
    calls_.push_back({"drain", timeoutMs, 0});
    if (timesOut() || (paced() && script_.drainTimesOut)) {
        pass(held, timeoutMs);
        return STATUS_TIMEOUT;
    }
    // What is queued plays out.
    pass(held, msOf(*stream, script_.queueFrames));
    return STATUS_SUCCESS;
}

NTSTATUS FakeAudioLink::counters(uint64_t id, audio::StreamCounters& out) {
    std::lock_guard guard(lock_);
    Stream* stream = live(id);
    if (!stream) return STATUS_INVALID_HANDLE;
    calls_.push_back({"counters"});
    out = script_.counters;
    // When paced, the frame count is the stream's real one; the other counters still come from the
    // script.
    if (paced()) out.frames = stream->frames;
    return STATUS_SUCCESS;
}

NTSTATUS FakeAudioLink::close(uint64_t id) {
    std::lock_guard guard(lock_);
    Stream* stream = live(id);
    if (!stream) return STATUS_INVALID_HANDLE;
    calls_.push_back({"close"});
    // Closed even when the script returns a failure, so a second close gets STATUS_INVALID_HANDLE.
    stream->closed = true;
    return script_.close;
}

}  // namespace velmo::testing
