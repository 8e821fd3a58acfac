// Audio requests, decoded, checked against the stream's direction and
// carried to the link; what the link reports goes back as it is, with
// counts cut to what the message held.
#include "platform/ipc/audio_session.h"

#include <algorithm>
#include <optional>

namespace ipc {

namespace {

// The reply of `type` that carries only a status.
std::vector<uint8_t> statusReply(MessageType type, NTSTATUS status) {
    // Open, write, read and counters replies have a body besides the status, so they are encoded
    // with an empty or zero one; the other types share the plain status form that start and drain
    // use in carry().
    switch (type) {
        case MessageType::AudioOpen: return encodeAudioOpenReply(status, {});
        case MessageType::AudioWrite: return encodeAudioWriteReply(status, 0);
        case MessageType::AudioRead: return encodeAudioReadReply(status, {});
        case MessageType::AudioCounters: return encodeAudioCountersReply(status, {});
        default: return encodeStatus(status);
    }
}

}  // namespace

bool isAudioRequest(MessageType type) {
    switch (type) {
        case MessageType::AudioOpen:
        case MessageType::AudioStart:
        case MessageType::AudioWrite:
        case MessageType::AudioRead:
        case MessageType::AudioDrain:
        case MessageType::AudioCounters:
        case MessageType::AudioClose: return true;
        default: return false;
    }
}

// The stream gets statusReply so that it can answer a request by itself in the form that request's
// type calls for.
AudioSession::AudioSession(audio::AudioLink* link, uint32_t longestWaitMs)
    : stream_(link, longestWaitMs, MessageType::AudioClose, statusReply) {}

AudioSession::Outcome AudioSession::carry(const Message& request, bool hostStopping, std::vector<uint8_t>& reply) {
    const MessageType type = request.header.type;
    // Open goes first because it is the one request made while no stream is held; the calls
    // further down all need stream_.id().
    if (type == MessageType::AudioOpen) return open(request, hostStopping, reply);
    if (const std::optional<Outcome> early = stream_.answeredHere(type, hostStopping, reply)) return *early;
    // The link pointer may be null in a session made without one, so it is dereferenced only once
    // answeredHere has let the request through.
    audio::AudioLink& link = *stream_.link();
    switch (type) {
        case MessageType::AudioStart: reply = encodeStatus(link.start(stream_.id())); return Outcome::Reply;
        case MessageType::AudioWrite: return write(request, reply);
        case MessageType::AudioRead: return read(request, reply);
        case MessageType::AudioDrain: return drain(request, reply);
        case MessageType::AudioCounters: {
            audio::StreamCounters counters;
            const NTSTATUS status = link.counters(stream_.id(), counters);
            reply = encodeAudioCountersReply(status, counters);
            return Outcome::Reply;
        }
        // AudioClose has no case above, so it must be settled by answeredHere; a type that gets
        // this far ends the connection.
        default: return Outcome::Refuse;
    }
}

AudioSession::Outcome AudioSession::open(const Message& request, bool hostStopping, std::vector<uint8_t>& reply) {
    audio::Direction direction{};
    audio::Format format;
    // A second open while a stream is held is refused. Decoding comes before the check below, so a
    // malformed payload is refused even when the host is stopping.
    if (stream_.held() || !decodeAudioOpen(request.payload, direction, format)) return Outcome::Refuse;
    // Has to precede the link()->open call, which needs a link.
    if (const std::optional<Outcome> early =
            stream_.answeredWithoutTheLink(MessageType::AudioOpen, hostStopping, reply))
        return *early;
    uint64_t stream = 0;
    audio::StreamInfo info;
    const NTSTATUS opened = stream_.link()->open(direction, format, stream, info);
    // hold() gets the link's status together with the new stream, and what it returns is the
    // status the client sees, which also decides whether info is sent.
    const NTSTATUS status = stream_.hold(opened, stream, direction);
    // A failed open sends default info, whatever the link had filled in.
    if (!NT_SUCCESS(status)) info = {};
    reply = encodeAudioOpenReply(status, info);
    return Outcome::Reply;
}

AudioSession::Outcome AudioSession::write(const Message& request, std::vector<uint8_t>& reply) {
    uint32_t waitMs = 0;
    std::span<const uint8_t> data;
    if (stream_.direction() != audio::Direction::Render || !decodeAudioWrite(request.payload, waitMs, data))
        return Outcome::Refuse;
    uint32_t accepted = 0;
    const NTSTATUS status = (request.header.flags & kWaitForWhole)
                                ? stream_.link()->writeWhole(stream_.id(), data, accepted, stream_.capped(waitMs))
                                : stream_.link()->write(stream_.id(), data, accepted, stream_.capped(waitMs));
    // If the message held 480 bytes and the link reports 512, the client is told 480.
    reply = encodeAudioWriteReply(status, std::min<uint32_t>(accepted, uint32_t(data.size())));
    return Outcome::Reply;
}

AudioSession::Outcome AudioSession::read(const Message& request, std::vector<uint8_t>& reply) {
    uint32_t waitMs = 0, maxBytes = 0;
    if (stream_.direction() != audio::Direction::Capture || !decodeAudioRead(request.payload, waitMs, maxBytes))
        return Outcome::Refuse;
    std::vector<uint8_t> data(maxBytes);
    uint32_t got = 0;
    const NTSTATUS status = (request.header.flags & kWaitForWhole)
                                ? stream_.link()->readWhole(stream_.id(), data, got, stream_.capped(waitMs))
                                : stream_.link()->read(stream_.id(), data, got, stream_.capped(waitMs));
    // first() must not be asked for more than the buffer holds: with maxBytes 4096, a got of 1000
    // sends 1000 bytes and a got of 5000 sends 4096. Bytes read are sent even beside a failing
    // status.
    reply = encodeAudioReadReply(status, std::span(data).first(std::min(got, maxBytes)));
    return Outcome::Reply;
}

AudioSession::Outcome AudioSession::drain(const Message& request, std::vector<uint8_t>& reply) {
    uint32_t waitMs = 0;
    // The direction is tested before the payload is decoded, as in write() and read(); failing
    // either test leaves reply untouched.
    if (stream_.direction() != audio::Direction::Render || !decodeAudioDrain(request.payload, waitMs))
        return Outcome::Refuse;
    reply = encodeStatus(stream_.link()->drain(stream_.id(), stream_.capped(waitMs)));
    return Outcome::Reply;
}

}  // namespace ipc
