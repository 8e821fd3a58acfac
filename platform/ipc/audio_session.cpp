// Audio requests, decoded, checked against the stream's direction and
// carried to the link; what the link reports goes back as it is, with
// counts cut to what the message held.
#include "platform/ipc/audio_session.h"

#include <algorithm>

namespace ipc {

namespace {

// The reply of `type` that carries only a status.
std::vector<uint8_t> statusReply(MessageType type, NTSTATUS status) {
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

AudioSession::AudioSession(audio::AudioLink* link, uint32_t longestWaitMs)
    : link_(link), longestWaitMs_(longestWaitMs) {}

AudioSession::~AudioSession() { close(); }

void AudioSession::close() {
    if (!stream_) return;
    link_->close(stream_);
    stream_ = 0;
}

AudioSession::Outcome AudioSession::carry(const Message& request, bool hostStopping, std::vector<uint8_t>& reply) {
    const MessageType type = request.header.type;
    if (type == MessageType::AudioOpen) return open(request, hostStopping, reply);
    if (!stream_) return Outcome::Refuse;
    if (type == MessageType::AudioClose) {
        const NTSTATUS status = link_->close(stream_);
        stream_ = 0;
        reply = encodeStatus(status);
        return Outcome::ReplyAndHangUp;
    }
    if (hostStopping) {
        reply = statusReply(type, STATUS_DEVICE_NOT_CONNECTED);
        return Outcome::ReplyAndHangUp;
    }
    switch (type) {
        case MessageType::AudioStart: reply = encodeStatus(link_->start(stream_)); return Outcome::Reply;
        case MessageType::AudioWrite: return write(request, reply);
        case MessageType::AudioRead: return read(request, reply);
        case MessageType::AudioDrain: return drain(request, reply);
        case MessageType::AudioCounters: {
            audio::StreamCounters counters;
            const NTSTATUS status = link_->counters(stream_, counters);
            reply = encodeAudioCountersReply(status, counters);
            return Outcome::Reply;
        }
        default: return Outcome::Refuse;
    }
}

AudioSession::Outcome AudioSession::open(const Message& request, bool hostStopping, std::vector<uint8_t>& reply) {
    audio::Direction direction{};
    audio::Format format;
    if (stream_ || !decodeAudioOpen(request.payload, direction, format)) return Outcome::Refuse;
    if (hostStopping) {
        reply = statusReply(MessageType::AudioOpen, STATUS_DEVICE_NOT_CONNECTED);
        return Outcome::ReplyAndHangUp;
    }
    if (!link_) {
        reply = statusReply(MessageType::AudioOpen, STATUS_NOT_SUPPORTED);
        return Outcome::Reply;
    }
    uint64_t stream = 0;
    audio::StreamInfo info;
    NTSTATUS status = link_->open(direction, format, stream, info);
    if (NT_SUCCESS(status) && stream == 0) status = STATUS_UNSUCCESSFUL;  // no stream to serve
    if (!NT_SUCCESS(status)) info = {};
    stream_ = NT_SUCCESS(status) ? stream : 0;
    direction_ = direction;
    reply = encodeAudioOpenReply(status, info);
    return Outcome::Reply;
}

AudioSession::Outcome AudioSession::write(const Message& request, std::vector<uint8_t>& reply) {
    uint32_t waitMs = 0;
    std::span<const uint8_t> data;
    if (direction_ != audio::Direction::Render || !decodeAudioWrite(request.payload, waitMs, data))
        return Outcome::Refuse;
    uint32_t accepted = 0;
    const NTSTATUS status = (request.header.flags & kWaitForWhole)
                                ? link_->writeWhole(stream_, data, accepted, capped(waitMs))
                                : link_->write(stream_, data, accepted, capped(waitMs));
    reply = encodeAudioWriteReply(status, std::min<uint32_t>(accepted, uint32_t(data.size())));
    return Outcome::Reply;
}

AudioSession::Outcome AudioSession::read(const Message& request, std::vector<uint8_t>& reply) {
    uint32_t waitMs = 0, maxBytes = 0;
    if (direction_ != audio::Direction::Capture || !decodeAudioRead(request.payload, waitMs, maxBytes))
        return Outcome::Refuse;
    std::vector<uint8_t> data(maxBytes);
    uint32_t got = 0;
    const NTSTATUS status = (request.header.flags & kWaitForWhole)
                                ? link_->readWhole(stream_, data, got, capped(waitMs))
                                : link_->read(stream_, data, got, capped(waitMs));
    reply = encodeAudioReadReply(status, std::span(data).first(std::min(got, maxBytes)));
    return Outcome::Reply;
}

AudioSession::Outcome AudioSession::drain(const Message& request, std::vector<uint8_t>& reply) {
    uint32_t waitMs = 0;
    if (direction_ != audio::Direction::Render || !decodeAudioDrain(request.payload, waitMs)) return Outcome::Refuse;
    reply = encodeStatus(link_->drain(stream_, capped(waitMs)));
    return Outcome::Reply;
}

}  // namespace ipc
