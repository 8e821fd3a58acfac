/*
 * Stands in for an audio engine by answering from a script and keeping a record. Calls take the
 * one lock, look their stream up with live(), and, if they are a write, read or drain, pass
 * through timesOut(), which records them and may end them early. Closed streams stay in the map,
 * so a test can still inspect them afterwards.
 */
#include "tests/ipc/fake_audio_link.h"

#include <algorithm>

namespace ipc::testing {

// Takes bits 24 to 31 of the product: positions 0, 1 and 2 give 0, 158 and 60. Unlike a plain
// counter it does not repeat every 256 bytes.
uint8_t patternByte(uint64_t position) { return uint8_t((position * 2654435761u) >> 24); }

// Replaces all answers, including timeouts not yet used up. Streams and recorded calls stay.
void FakeAudioLink::script(const Script& script) {
    std::lock_guard guard(lock_);
    script_ = script;
}

std::map<uint64_t, FakeAudioLink::Stream> FakeAudioLink::streams() const {
    std::lock_guard guard(lock_);
    return streams_;
}

std::vector<FakeAudioLink::Call> FakeAudioLink::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

size_t FakeAudioLink::closed() const {
    std::lock_guard guard(lock_);
    return size_t(std::count_if(streams_.begin(), streams_.end(), [](const auto& s) { return s.second.closed; }));
}

// Unknown and closed ids look the same to callers. The pointer is good only while the lock is
// held.
FakeAudioLink::Stream* FakeAudioLink::live(uint64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() || it->second.closed ? nullptr : &it->second;
}

FakeAudioLink::Stream* FakeAudioLink::live(uint64_t id, audio::Direction direction) {
    Stream* stream = live(id);
    return stream && stream->direction == direction ? stream : nullptr;
}

bool FakeAudioLink::timesOut(const char* what, uint32_t waitMs, size_t bytes) {
    // Recorded before the decision, so calls that time out are listed too.
    calls_.push_back({what, waitMs, bytes});
    if (script_.timeouts == 0) return false;
    --script_.timeouts;
    return true;
}

NTSTATUS FakeAudioLink::open(audio::Direction direction, const audio::Format& format, uint64_t& stream,
                             audio::StreamInfo& info) {
    std::lock_guard guard(lock_);
    stream = 0;
    if (!NT_SUCCESS(script_.open)) return script_.open;
    // The script's refusal goes first. Refusing empty frames here keeps the remainders in write()
    // and read() from dividing by zero.
    if (format.frameBytes() == 0) return STATUS_INVALID_DEVICE_REQUEST;
    stream = next_++;
    Stream& opened = streams_[stream];
    opened.direction = direction;
    opened.format = format;
    info = {format, 480, 4800};
    return STATUS_SUCCESS;
}

NTSTATUS FakeAudioLink::start(uint64_t id) {
    std::lock_guard guard(lock_);
    Stream* stream = live(id);
    if (!stream) return STATUS_INVALID_HANDLE;
    stream->started = NT_SUCCESS(script_.start);
    return script_.start;
}

NTSTATUS FakeAudioLink::write(uint64_t id, std::span<const uint8_t> data, uint32_t& accepted, uint32_t timeoutMs) {
    std::lock_guard guard(lock_);
    accepted = 0;
    Stream* stream = live(id, audio::Direction::Render);
    if (!stream) return STATUS_INVALID_DEVICE_REQUEST;
    if (timesOut("write", timeoutMs, data.size())) return STATUS_TIMEOUT;
    const size_t fits = std::min(data.size(), script_.room);
    // With 4-byte frames and room for 4003 bytes, 4000 are taken. The room applies to each write
    // anew and is not used up.
    const size_t whole = fits - fits % stream->format.frameBytes();
    stream->written.insert(stream->written.end(), data.begin(), data.begin() + ptrdiff_t(whole));
    accepted = uint32_t(whole);
    return STATUS_SUCCESS;
}

NTSTATUS FakeAudioLink::read(uint64_t id, std::span<uint8_t> data, uint32_t& got, uint32_t timeoutMs) {
    std::lock_guard guard(lock_);
    got = 0;
    Stream* stream = live(id, audio::Direction::Capture);
    if (!stream) return STATUS_INVALID_DEVICE_REQUEST;
    if (timesOut("read", timeoutMs, data.size())) return STATUS_TIMEOUT;
    const size_t whole = data.size() - data.size() % stream->format.frameBytes();
    // The position moves only with bytes delivered, so a timeout leaves no hole in the pattern.
    for (size_t i = 0; i < whole; ++i) data[i] = patternByte(stream->readPosition++);
    got = uint32_t(whole);
    return STATUS_SUCCESS;
}

NTSTATUS FakeAudioLink::drain(uint64_t id, uint32_t timeoutMs) {
    std::lock_guard guard(lock_);
    if (!live(id, audio::Direction::Render)) return STATUS_INVALID_DEVICE_REQUEST;
    return timesOut("drain", timeoutMs, 0) ? STATUS_TIMEOUT : STATUS_SUCCESS;
}

NTSTATUS FakeAudioLink::counters(uint64_t id, audio::StreamCounters& out) {
    std::lock_guard guard(lock_);
    if (!live(id)) return STATUS_INVALID_HANDLE;
    out = script_.counters;
    return STATUS_SUCCESS;
}

NTSTATUS FakeAudioLink::close(uint64_t id) {
    std::lock_guard guard(lock_);
    Stream* stream = live(id);
    if (!stream) return STATUS_INVALID_HANDLE;
    // Closed even when the script answers with a failure; a second close gets
    // STATUS_INVALID_HANDLE.
    stream->closed = true;
    return script_.close;
}

}  // namespace ipc::testing
