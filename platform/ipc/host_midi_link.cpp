// MIDI requests to the host. A reply that claims more than was asked for is
// a broken host, not data.
#include "platform/ipc/host_midi_link.h"

#include <algorithm>
#include <chrono>

namespace ipc {

namespace {

using SteadyClock = std::chrono::steady_clock;

uint64_t steadyUs() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now().time_since_epoch()).count());
}

NTSTATUS brokenHost(HostConnection& connection) {
    connection.socket.reset();
    return STATUS_DEVICE_NOT_CONNECTED;
}

// What is left until `end`, in milliseconds.
uint32_t leftMs(SteadyClock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()).count();
    return left > 0 ? uint32_t(std::min<int64_t>(left, 0x7FFFFFFF)) : 0;
}

}  // namespace

struct HostMidiLink::Stream {
    HostConnection connection;
    midi::Direction direction = midi::Direction::Render;
    // Set by close: a call waiting on another thread asks no more.
    std::atomic<bool> closing{false};
};

HostMidiLink::HostMidiLink(std::string socketPath, int timeoutMs)
    : socketPath_(std::move(socketPath)), timeoutMs_(timeoutMs) {}

HostMidiLink::~HostMidiLink() {
    std::lock_guard guard(lock_);
    streams_.clear();  // the sockets close; the host closes the streams
}

std::shared_ptr<HostMidiLink::Stream> HostMidiLink::find(uint64_t stream) const {
    std::lock_guard guard(lock_);
    auto it = streams_.find(stream);
    return it == streams_.end() ? nullptr : it->second;
}

uint64_t HostMidiLink::nowUs() { return uint64_t(int64_t(steadyUs()) + offsetUs_.load()); }

void HostMidiLink::heard(uint64_t hostUs, uint64_t sentUs) {
    const uint64_t middle = sentUs + (steadyUs() - sentUs) / 2;
    offsetUs_.store(int64_t(hostUs) - int64_t(middle));
}

NTSTATUS HostMidiLink::first(HostConnection& connection, MessageType type, std::span<const uint8_t> payload,
                             Message& reply) {
    return retryWhileBusy(timeoutMs_, [&] {
        connection.socket.reset();
        const NTSTATUS connected = connectToHost(socketPath_, timeoutMs_, connection.socket);
        if (!NT_SUCCESS(connected)) return connected;
        return exchange(connection, type, payload, reply, timeoutMs_);
    });
}

NTSTATUS HostMidiLink::ports(std::vector<midi::PortInfo>& out, uint64_t& now) {
    return guarded([&] {
        out.clear();
        HostConnection connection;
        Message reply;
        const uint64_t sent = steadyUs();
        NTSTATUS status = first(connection, MessageType::MidiPorts, {}, reply);
        if (!NT_SUCCESS(status)) return status;
        uint64_t hostUs = 0;
        if (!decodeMidiPortsReply(reply.payload, status, hostUs, out)) {
            out.clear();
            return brokenHost(connection);
        }
        if (!NT_SUCCESS(status)) {
            out.clear();
            return status;
        }
        heard(hostUs, sent);
        now = nowUs();
        return STATUS_SUCCESS;
    });
}

NTSTATUS HostMidiLink::open(uint32_t port, midi::Direction direction, uint64_t& stream, uint32_t& maxSendBytes) {
    return guarded([&] {
        stream = 0;
        maxSendBytes = 0;
        if (direction != midi::Direction::Render && direction != midi::Direction::Capture)
            return STATUS_INVALID_PARAMETER;
        auto opened = std::make_shared<Stream>();
        opened->direction = direction;
        Message reply;
        const uint64_t sent = steadyUs();
        NTSTATUS status = first(opened->connection, MessageType::MidiOpen, encodeMidiOpen(port, direction), reply);
        if (!NT_SUCCESS(status)) return status;
        uint32_t most = 0;
        uint64_t hostUs = 0;
        if (!decodeMidiOpenReply(reply.payload, status, most, hostUs)) return brokenHost(opened->connection);
        if (!NT_SUCCESS(status)) return status;
        // A render stream that takes nothing whole is not one to trust.
        if (direction == midi::Direction::Render && most == 0) return brokenHost(opened->connection);
        heard(hostUs, sent);
        std::lock_guard guard(lock_);
        stream = nextStream_++;
        streams_.emplace(stream, std::move(opened));
        maxSendBytes = most;
        return STATUS_SUCCESS;
    });
}

template <typename Ask>
NTSTATUS HostMidiLink::waiting(Stream& s, uint32_t timeoutMs, Ask ask) {
    const SteadyClock::time_point end = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const uint32_t left = leftMs(end);
        const uint32_t waitMs = std::min(left, kMaxAudioWaitMs);
        const NTSTATUS status = ask(waitMs);
        if (status != STATUS_TIMEOUT || left <= kMaxAudioWaitMs || s.closing.load()) return status;
    }
}

NTSTATUS HostMidiLink::send(uint64_t stream, uint64_t timeUs, std::span<const uint8_t> bytes, uint32_t& accepted,
                            uint32_t timeoutMs) {
    return guarded([&] {
        accepted = 0;
        std::shared_ptr<Stream> s = find(stream);
        if (!s) return STATUS_INVALID_HANDLE;
        if (s->direction != midi::Direction::Render) return STATUS_INVALID_DEVICE_REQUEST;
        std::lock_guard serial(s->connection.lock);
        const size_t total = std::min<size_t>(bytes.size(), 0xFFFFFFFFu);
        // Once some is taken the rest follows within the link's own timeout.
        const SteadyClock::time_point end = SteadyClock::now() + std::chrono::milliseconds(timeoutMs_);
        NTSTATUS status = STATUS_SUCCESS;
        while (accepted < total) {
            const std::span<const uint8_t> chunk =
                bytes.subspan(accepted, std::min<size_t>(total - accepted, kMaxMidiSendBytes));
            uint32_t taken = 0;
            status = waiting(*s, accepted == 0 ? timeoutMs : leftMs(end), [&](uint32_t waitMs) {
                Message reply;
                NTSTATUS result = exchange(s->connection, MessageType::MidiSend, encodeMidiSend(waitMs, timeUs, chunk),
                                           reply, timeoutMs_ + int(waitMs));
                if (!NT_SUCCESS(result)) return result;
                if (!decodeMidiSendReply(reply.payload, result, taken) || taken > chunk.size()) {
                    taken = 0;
                    return brokenHost(s->connection);
                }
                // Part taken is progress: the rest is asked for afresh.
                return taken > 0 && result == STATUS_TIMEOUT ? STATUS_SUCCESS : result;
            });
            accepted += taken;
            if (!NT_SUCCESS(status) || status == STATUS_TIMEOUT) break;
            if (taken == 0) {
                status = STATUS_TIMEOUT;
                break;
            }
        }
        if (status == STATUS_TIMEOUT && accepted == total) status = STATUS_SUCCESS;
        return status;
    });
}

NTSTATUS HostMidiLink::drain(uint64_t stream, uint32_t timeoutMs) {
    return guarded([&] {
        std::shared_ptr<Stream> s = find(stream);
        if (!s) return STATUS_INVALID_HANDLE;
        if (s->direction != midi::Direction::Render) return STATUS_INVALID_DEVICE_REQUEST;
        std::lock_guard serial(s->connection.lock);
        return waiting(*s, timeoutMs, [&](uint32_t waitMs) {
            Message reply;
            NTSTATUS status = exchange(s->connection, MessageType::MidiDrain, encodeMidiDrain(waitMs), reply,
                                       timeoutMs_ + int(waitMs));
            if (!NT_SUCCESS(status)) return status;
            if (!decodeStatus(reply.payload, status)) return brokenHost(s->connection);
            return status;
        });
    });
}

NTSTATUS HostMidiLink::receive(uint64_t stream, std::span<midi::Received> out, uint32_t& got, uint32_t timeoutMs) {
    return guarded([&] {
        got = 0;
        std::shared_ptr<Stream> s = find(stream);
        if (!s) return STATUS_INVALID_HANDLE;
        if (s->direction != midi::Direction::Capture) return STATUS_INVALID_DEVICE_REQUEST;
        if (out.empty()) return STATUS_SUCCESS;
        std::lock_guard serial(s->connection.lock);
        const uint32_t most = uint32_t(std::min<size_t>(out.size(), kMaxMidiPieces));
        return waiting(*s, timeoutMs, [&](uint32_t waitMs) {
            Message reply;
            NTSTATUS status = exchange(s->connection, MessageType::MidiReceive, encodeMidiReceive(waitMs, most), reply,
                                       timeoutMs_ + int(waitMs));
            if (!NT_SUCCESS(status)) return status;
            std::vector<midi::Received> pieces;
            if (!decodeMidiReceiveReply(reply.payload, status, pieces) || pieces.size() > most)
                return brokenHost(s->connection);
            std::copy(pieces.begin(), pieces.end(), out.begin());
            got = uint32_t(pieces.size());
            return status;
        });
    });
}

NTSTATUS HostMidiLink::counters(uint64_t stream, midi::Counters& out) {
    return guarded([&] {
        out = {};
        std::shared_ptr<Stream> s = find(stream);
        if (!s) return STATUS_INVALID_HANDLE;
        std::lock_guard serial(s->connection.lock);
        Message reply;
        NTSTATUS status = exchange(s->connection, MessageType::MidiCounters, {}, reply, timeoutMs_);
        if (!NT_SUCCESS(status)) return status;
        if (!decodeMidiCountersReply(reply.payload, status, out)) {
            out = {};
            return brokenHost(s->connection);
        }
        return status;
    });
}

NTSTATUS HostMidiLink::close(uint64_t stream) {
    std::shared_ptr<Stream> s;
    {
        std::lock_guard guard(lock_);
        auto it = streams_.find(stream);
        if (it == streams_.end()) return STATUS_INVALID_HANDLE;
        s = std::move(it->second);
        streams_.erase(it);
    }
    s->closing.store(true);
    std::lock_guard serial(s->connection.lock);
    // The host closes the stream whether it answers or not; the caller's
    // stream is gone either way.
    NTSTATUS closed = STATUS_SUCCESS;
    Message reply;
    const NTSTATUS status =
        guarded([&] { return exchange(s->connection, MessageType::MidiClose, {}, reply, timeoutMs_); });
    if (NT_SUCCESS(status) && !decodeStatus(reply.payload, closed)) closed = STATUS_SUCCESS;
    s->connection.socket.reset();
    return closed;
}

size_t HostMidiLink::openStreams() const {
    std::lock_guard guard(lock_);
    return streams_.size();
}

}  // namespace ipc
