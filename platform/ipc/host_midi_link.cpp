// MIDI requests to the host. A reply that claims more than was asked for is
// a broken host, not data.
#include "platform/ipc/host_midi_link.h"

#include <algorithm>
#include <chrono>

namespace ipc {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Carries MIDI calls to the host process as messages and turns the replies into results. A port
// list or an open makes its own connection; an open's connection is then kept in a table under a
// handle, and later calls look that handle up, take the connection's lock and exchange messages on
// it. Port lists and opens also refresh one clock offset that all threads share and nowUs() reads.
// A stream has to be opened before its other calls work, and once closed its handle is no longer
// found.
uint64_t steadyUs() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now().time_since_epoch()).count());
}

}  // namespace

struct HostMidiLink::Stream : HostStream {
    midi::Direction direction = midi::Direction::Render;
};

HostMidiLink::HostMidiLink(std::string socketPath, int timeoutMs) : streams_(std::move(socketPath), timeoutMs) {}

HostMidiLink::~HostMidiLink() = default;

// The sum is signed because the offset is negative when the host's clock reads less than ours:
// steady 5000 with offset -3000 gives 2000.
uint64_t HostMidiLink::nowUs() { return uint64_t(int64_t(steadyUs()) + offsetUs_.load()); }

// Sent at 1000 and heard at 1400 puts the middle at 1200; a host time of 9200 then stores an
// offset of 8000. The last answer replaces the one before, whichever thread got it.
void HostMidiLink::heard(uint64_t hostUs, uint64_t sentUs) {
    const uint64_t middle = sentUs + (steadyUs() - sentUs) / 2;
    offsetUs_.store(int64_t(hostUs) - int64_t(middle));
}

NTSTATUS HostMidiLink::ports(std::vector<midi::PortInfo>& out, uint64_t& now) {
    return guarded([&] {
        out.clear();
        HostConnection connection;
        Message reply;
        const uint64_t sent = steadyUs();
        NTSTATUS status = streams_.connect(connection, MessageType::MidiPorts, {}, reply);
        if (!NT_SUCCESS(status)) return status;
        uint64_t hostUs = 0;
        // Up to here status tells whether the exchange worked; the decode overwrites it with the
        // host's own result, which is why it is tested a second time below.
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
        // Cleared first so that no failure leaves a handle behind. Handles count from 1, so 0 is
        // never an open stream.
        stream = 0;
        maxSendBytes = 0;
        if (direction != midi::Direction::Render && direction != midi::Direction::Capture)
            return STATUS_INVALID_PARAMETER;
        auto opened = std::make_shared<Stream>();
        // Kept on this side so that a call in the wrong direction is turned down without a
        // message.
        opened->direction = direction;
        Message reply;
        const uint64_t sent = steadyUs();
        NTSTATUS status =
            streams_.connect(opened->connection, MessageType::MidiOpen, encodeMidiOpen(port, direction), reply);
        if (!NT_SUCCESS(status)) return status;
        uint32_t most = 0;
        uint64_t hostUs = 0;
        if (!decodeMidiOpenReply(reply.payload, status, most, hostUs)) return brokenHost(opened->connection);
        if (!NT_SUCCESS(status)) return status;
        // A render stream that takes nothing whole is not one to trust.
        if (direction == midi::Direction::Render && most == 0) return brokenHost(opened->connection);
        heard(hostUs, sent);
        // Until here only this call owns the stream, so the early returns above drop it with its
        // connection. It enters the table once nothing more can be refused.
        stream = streams_.add(std::move(opened));
        maxSendBytes = most;
        return STATUS_SUCCESS;
    });
}

NTSTATUS HostMidiLink::send(uint64_t stream, uint64_t timeUs, std::span<const uint8_t> bytes, uint32_t& accepted,
                            uint32_t timeoutMs) {
    return guarded([&] {
        accepted = 0;
        std::shared_ptr<Stream> s = streams_.find(stream);
        if (!s) return STATUS_INVALID_HANDLE;
        if (s->direction != midi::Direction::Render) return STATUS_INVALID_DEVICE_REQUEST;
        // Held for the whole send, so the chunks of one send are never mixed with another thread's
        // requests on the same stream.
        std::lock_guard serial(s->connection.lock);
        // The count goes back in 32 bits, so no more than that can be taken in one call.
        const size_t total = std::min<size_t>(bytes.size(), 0xFFFFFFFFu);
        // Once some is taken the rest follows within the link's own timeout.
        const HostDeadline first(timeoutMs), rest(streams_.timeoutMs());
        NTSTATUS status = STATUS_SUCCESS;
        // An empty send skips the loop and succeeds without a message.
        while (accepted < total) {
            // Starts at the first byte not yet taken. If the host takes 60 of a 100-byte chunk,
            // the next chunk begins at the 61st byte, with the same timeUs.
            const std::span<const uint8_t> chunk =
                bytes.subspan(accepted, std::min<size_t>(total - accepted, kMaxMidiSendBytes));
            uint32_t taken = 0;
            // The lambda reports a timeout with bytes taken as success, which also keeps askUntil
            // from sending the same chunk again and repeating those bytes.
            status = askUntil(accepted == 0 ? first : rest, *s, [&](uint32_t waitMs) {
                // The host may rightly use all of waitMs before it answers, so that is added to
                // the link's timeout: 30000 with a wait of 5000 allows 35000 ms.
                const NTSTATUS result =
                    request(s->connection, MessageType::MidiSend, encodeMidiSend(waitMs, timeUs, chunk),
                            streams_.timeoutMs() + int(waitMs), [&](std::span<const uint8_t> payload, NTSTATUS& sent) {
                                if (decodeMidiSendReply(payload, sent, taken) && taken <= chunk.size()) return true;
                                // The count is added to accepted whatever the status, so a claim
                                // that was refused must not stay in it.
                                taken = 0;
                                return false;
                            });
                // Part taken is progress: the rest is asked for afresh.
                return taken > 0 && result == STATUS_TIMEOUT ? STATUS_SUCCESS : result;
            });
            // Added before the status is looked at, so the caller learns of bytes taken even when
            // the send then fails.
            accepted += taken;
            // STATUS_TIMEOUT passes NT_SUCCESS, so it has to be tested by name.
            if (!NT_SUCCESS(status) || status == STATUS_TIMEOUT) break;
            // Success with nothing taken would go round this loop without end, so it is reported
            // as a timeout.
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
        std::shared_ptr<Stream> s = streams_.find(stream);
        if (!s) return STATUS_INVALID_HANDLE;
        if (s->direction != midi::Direction::Render) return STATUS_INVALID_DEVICE_REQUEST;
        std::lock_guard serial(s->connection.lock);
        return askUntil(HostDeadline(timeoutMs), *s, [&](uint32_t waitMs) {
            return request(s->connection, MessageType::MidiDrain, encodeMidiDrain(waitMs),
                           streams_.timeoutMs() + int(waitMs), decodeStatus);
        });
    });
}

NTSTATUS HostMidiLink::receive(uint64_t stream, std::span<midi::Received> out, uint32_t& got, uint32_t timeoutMs) {
    return guarded([&] {
        got = 0;
        std::shared_ptr<Stream> s = streams_.find(stream);
        if (!s) return STATUS_INVALID_HANDLE;
        if (s->direction != midi::Direction::Capture) return STATUS_INVALID_DEVICE_REQUEST;
        // With no room for a piece there is nothing to wait for, so this returns at once whatever
        // the timeout.
        if (out.empty()) return STATUS_SUCCESS;
        std::lock_guard serial(s->connection.lock);
        const uint32_t most = uint32_t(std::min<size_t>(out.size(), kMaxMidiPieces));
        return askUntil(HostDeadline(timeoutMs), *s, [&](uint32_t waitMs) {
            return request(s->connection, MessageType::MidiReceive, encodeMidiReceive(waitMs, most),
                           streams_.timeoutMs() + int(waitMs), [&](std::span<const uint8_t> payload, NTSTATUS& status) {
                               // Decoded into a list of its own and counted before the copy: more
                               // than `most` pieces would run past the end of out, and a bad reply
                               // leaves out untouched.
                               std::vector<midi::Received> pieces;
                               if (!decodeMidiReceiveReply(payload, status, pieces) || pieces.size() > most)
                                   return false;
                               std::copy(pieces.begin(), pieces.end(), out.begin());
                               got = uint32_t(pieces.size());
                               return true;
                           });
        });
    });
}

NTSTATUS HostMidiLink::counters(uint64_t stream, midi::Counters& out) {
    return guarded([&] {
        out = {};
        std::shared_ptr<Stream> s = streams_.find(stream);
        if (!s) return STATUS_INVALID_HANDLE;
        // Either direction may ask. A send, drain or receive holds this lock through its whole
        // wait, so counters can be held up that long.
        std::lock_guard serial(s->connection.lock);
        return requestCounters(s->connection, MessageType::MidiCounters, streams_.timeoutMs(), out,
                               decodeMidiCountersReply);
    });
}

// The handle leaves the table first, so a second close gets STATUS_INVALID_HANDLE. A call still
// running on the stream has its own shared pointer, which keeps the connection object alive until
// it returns.
NTSTATUS HostMidiLink::close(uint64_t stream) { return streams_.close(stream, MessageType::MidiClose); }

}  // namespace ipc
