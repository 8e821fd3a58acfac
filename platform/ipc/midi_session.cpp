// MIDI requests, decoded, checked against the stream's direction and carried
// to the link; what the link reports goes back as it is, with counts cut to
// what the message held.
#include "platform/ipc/midi_session.h"

#include <algorithm>
#include <optional>

namespace ipc {

namespace {

// The reply of `type` that carries only a status.
std::vector<uint8_t> statusReply(MessageType type, NTSTATUS status) {
    // Each reply type has its own layout, so a bare status still needs the other fields, zero or
    // empty, for the client's decoder to read it. Drain and close replies are a plain status and
    // take the default.
    switch (type) {
        case MessageType::MidiPorts: return encodeMidiPortsReply(status, 0, {});
        case MessageType::MidiOpen: return encodeMidiOpenReply(status, 0, 0);
        case MessageType::MidiSend: return encodeMidiSendReply(status, 0);
        case MessageType::MidiReceive: return encodeMidiReceiveReply(status, {});
        case MessageType::MidiCounters: return encodeMidiCountersReply(status, {});
        default: return encodeStatus(status);
    }
}

}  // namespace

// Requests that act on a stream already open. The port list and the open are left out because they
// are valid only while none is held. isMidiRequest() builds on this list, so a new stream request
// added here counts there too.
bool isMidiStreamRequest(MessageType type) {
    switch (type) {
        case MessageType::MidiSend:
        case MessageType::MidiDrain:
        case MessageType::MidiReceive:
        case MessageType::MidiCounters:
        case MessageType::MidiClose: return true;
        default: return false;
    }
}

bool isMidiRequest(MessageType type) {
    return type == MessageType::MidiPorts || type == MessageType::MidiOpen || isMidiStreamRequest(type);
}

MidiSession::MidiSession(midi::MidiLink* link, uint32_t longestWaitMs)
    : stream_(link, longestWaitMs, MessageType::MidiClose, statusReply) {}

// The port list and the open go first, as they need no stream. The rest pass through
// answeredHere(), which may settle them; only what it leaves reaches the switch and goes to the
// link with the held stream's id. Refuse is returned without a reply being written for it.
MidiSession::Outcome MidiSession::carry(const Message& request, bool hostStopping, std::vector<uint8_t>& reply) {
    const MessageType type = request.header.type;
    if (type == MessageType::MidiPorts) return ports(request, hostStopping, reply);
    if (type == MessageType::MidiOpen) return open(request, hostStopping, reply);
    if (const std::optional<Outcome> early = stream_.answeredHere(type, hostStopping, reply)) return *early;
    switch (type) {
        case MessageType::MidiSend: return send(request, reply);
        case MessageType::MidiReceive: return receive(request, reply);
        case MessageType::MidiDrain: return drain(request, reply);
        // Counters are given for both directions, so unlike send, receive and drain there is no
        // direction check.
        case MessageType::MidiCounters: {
            midi::Counters counters;
            const NTSTATUS status = stream_.link()->counters(stream_.id(), counters);
            reply = encodeMidiCountersReply(status, counters);
            return Outcome::Reply;
        }
        default: return Outcome::Refuse;
    }
}

MidiSession::Outcome MidiSession::ports(const Message& request, bool hostStopping, std::vector<uint8_t>& reply) {
    // A listing has no payload and belongs on a connection without a stream; anything else is
    // refused, not answered with a status.
    if (stream_.held() || !request.payload.empty()) return Outcome::Refuse;
    // Asked after the check above, so a malformed request is refused even while the host is
    // stopping.
    if (const std::optional<Outcome> early =
            stream_.answeredWithoutTheLink(MessageType::MidiPorts, hostStopping, reply))
        return *early;
    std::vector<midi::PortInfo> list;
    uint64_t nowUs = 0;
    const NTSTATUS status = stream_.link()->ports(list, nowUs);
    // A failed listing carries no ports, even if the link had filled in some.
    if (!NT_SUCCESS(status)) list.clear();
    reply = encodeMidiPortsReply(status, nowUs, list);
    return Outcome::Reply;
}

MidiSession::Outcome MidiSession::open(const Message& request, bool hostStopping, std::vector<uint8_t>& reply) {
    uint32_t port = 0;
    midi::Direction direction{};
    // A session holds one stream at most. A second open is refused before the link is asked, so no
    // stream is opened that nobody would hold.
    if (stream_.held() || !decodeMidiOpen(request.payload, port, direction)) return Outcome::Refuse;
    if (const std::optional<Outcome> early = stream_.answeredWithoutTheLink(MessageType::MidiOpen, hostStopping, reply))
        return *early;
    uint64_t stream = 0;
    uint32_t maxSendBytes = 0;
    const NTSTATUS opened = stream_.link()->open(port, direction, stream, maxSendBytes);
    // From here on the status that counts is the one hold() returns, not the link's own: it
    // decides both the size limit and what the client is told.
    const NTSTATUS status = stream_.hold(opened, stream, direction);
    // A client sends what one message carries at most.
    maxSendBytes = NT_SUCCESS(status) ? std::min(maxSendBytes, kMaxMidiSendBytes) : 0;
    // The time is read after the open, close to the moment the reply leaves, because the client
    // sets its clock offset by it.
    reply = encodeMidiOpenReply(status, maxSendBytes, stream_.link()->nowUs());
    return Outcome::Reply;
}

MidiSession::Outcome MidiSession::send(const Message& request, std::vector<uint8_t>& reply) {
    uint32_t waitMs = 0;
    uint64_t timeUs = 0;
    std::span<const uint8_t> bytes;
    if (stream_.direction() != midi::Direction::Render || !decodeMidiSend(request.payload, waitMs, timeUs, bytes))
        return Outcome::Refuse;
    uint32_t accepted = 0;
    const NTSTATUS status = stream_.link()->send(stream_.id(), timeUs, bytes, accepted, stream_.capped(waitMs));
    // If the link reports 120 for a message of 100 bytes, the client is told 100. It would take a
    // count above what it sent as a broken host and hang up.
    reply = encodeMidiSendReply(status, std::min<uint32_t>(accepted, uint32_t(bytes.size())));
    return Outcome::Reply;
}

MidiSession::Outcome MidiSession::receive(const Message& request, std::vector<uint8_t>& reply) {
    uint32_t waitMs = 0, maxPieces = 0;
    if (stream_.direction() != midi::Direction::Capture || !decodeMidiReceive(request.payload, waitMs, maxPieces))
        return Outcome::Refuse;
    // A member, so its storage is used again by the next receive. Entries past the count may be
    // left from an earlier call and must not be sent.
    pieces_.resize(maxPieces);
    uint32_t got = 0;
    const NTSTATUS status = stream_.link()->receive(stream_.id(), pieces_, got, stream_.capped(waitMs));
    // Cut before it is used as a position in pieces_: a count above maxPieces would reach past the
    // end.
    got = std::min(got, maxPieces);
    // A piece with no bytes says nothing, and no reply may carry one.
    const auto end = std::remove_if(pieces_.begin(), pieces_.begin() + got, [](const midi::Received& p) {
        // Pieces longer than one may be are dropped as well. Lengths 3, 0, 2 leave 3 and 2, in
        // their order, and the reply carries two pieces.
        return p.length == 0 || p.length > midi::kMaxReceivedBytes;
    });
    reply = encodeMidiReceiveReply(status, std::span(pieces_.data(), size_t(end - pieces_.begin())));
    return Outcome::Reply;
}

MidiSession::Outcome MidiSession::drain(const Message& request, std::vector<uint8_t>& reply) {
    uint32_t waitMs = 0;
    if (stream_.direction() != midi::Direction::Render || !decodeMidiDrain(request.payload, waitMs))
        return Outcome::Refuse;
    // A timeout goes back as it is: the client asks again if its caller's time was longer than one
    // message may ask for.
    reply = encodeStatus(stream_.link()->drain(stream_.id(), stream_.capped(waitMs)));
    return Outcome::Reply;
}

}  // namespace ipc
