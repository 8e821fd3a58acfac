// The one stream a host connection holds, shared by the audio and MIDI
// sessions: held from a successful open until its close, or until the
// session ends (with its connection, however that came about), when it is
// closed in the link as a last handle closes a file. Also the answers every
// request of a stream gets alike, before the link is reached.
//
// Called from the one thread that serves the connection, at passive level.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/ipc/transport.h"

namespace ipc {

// What the server does with a connection once a session has carried its request.
enum class SessionOutcome {
    Reply,           // answer and carry on
    ReplyAndHangUp,  // answer, then end the connection (a close, a stopping host)
    Refuse,          // end the connection unanswered
};

// `Link` has close(stream); `Direction` is its streams' direction.
template <typename Link, typename Direction>
class SessionStream {
public:
    // The reply of a request type that carries only a status.
    using StatusReply = std::vector<uint8_t> (*)(MessageType type, NTSTATUS status);

    SessionStream(Link* link, uint32_t longestWaitMs, MessageType closeType, StatusReply statusReply)
        : link_(link), longestWaitMs_(longestWaitMs), closeType_(closeType), statusReply_(statusReply) {}
    ~SessionStream() { close(); }
    SessionStream(const SessionStream&) = delete;
    SessionStream& operator=(const SessionStream&) = delete;

    Link* link() const { return link_; }
    bool held() const { return stream_ != 0; }
    uint64_t id() const { return stream_; }
    Direction direction() const { return direction_; }
    // Every wait a client asks for, cut to the session's longest.
    uint32_t capped(uint32_t waitMs) const { return waitMs < longestWaitMs_ ? waitMs : longestWaitMs_; }

    // A stopping host, or one without a link: the answer to a request that
    // would open (or list) without a stream.
    std::optional<SessionOutcome> answeredWithoutTheLink(MessageType type, bool hostStopping,
                                                         std::vector<uint8_t>& reply) const {
        if (hostStopping) {
            reply = statusReply_(type, STATUS_DEVICE_NOT_CONNECTED);
            return SessionOutcome::ReplyAndHangUp;
        }
        if (!link_) {
            reply = statusReply_(type, STATUS_NOT_SUPPORTED);
            return SessionOutcome::Reply;
        }
        return std::nullopt;
    }

    // Holds what the link's open gave; its status, where a success without
    // a stream is a failure (no stream to serve).
    NTSTATUS hold(NTSTATUS status, uint64_t stream, Direction direction) {
        if (NT_SUCCESS(status) && stream == 0) status = STATUS_UNSUCCESSFUL;
        stream_ = NT_SUCCESS(status) ? stream : 0;
        direction_ = direction;
        return status;
    }

    // A request on the stream answered without reaching the link: refused
    // before an open, the close itself, and "gone" once the host stops
    // (except to close).
    std::optional<SessionOutcome> answeredHere(MessageType type, bool hostStopping, std::vector<uint8_t>& reply) {
        if (!stream_) return SessionOutcome::Refuse;
        if (type == closeType_) {
            const NTSTATUS status = link_->close(stream_);
            stream_ = 0;
            reply = encodeStatus(status);
            return SessionOutcome::ReplyAndHangUp;
        }
        if (hostStopping) {
            reply = statusReply_(type, STATUS_DEVICE_NOT_CONNECTED);
            return SessionOutcome::ReplyAndHangUp;
        }
        return std::nullopt;
    }

    // Closes the stream in the link, if one is held.
    void close() {
        if (!stream_) return;
        link_->close(stream_);
        stream_ = 0;
    }

private:
    Link* link_;
    uint32_t longestWaitMs_;
    MessageType closeType_;
    StatusReply statusReply_;
    uint64_t stream_ = 0;
    Direction direction_ = Direction::Render;
};

}  // namespace ipc
