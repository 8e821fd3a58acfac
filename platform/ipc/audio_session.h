// The host's side of one audio stream connection: its requests carried to
// the system audio engine through an AudioLink. The session holds the
// stream (a SessionStream) from a successful open until its close, or until
// the session ends, when it closes the stream in the engine.
//
// Called from the one thread that serves the connection, at passive level;
// the server decides which requests a connection may send in its state.
// Every wait a client asks for is cut to the session's longest wait, so the
// reply leaves well within the connection's message timeout. A payload its
// type does not allow, or a request the stream's direction does not take
// (a write or a drain on a capture stream, a read on a render stream), is
// refused unanswered: the connection ends. A write or read with the header
// flag kWaitForWhole is carried as the link's writeWhole or readWhole.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/audio/audio_link.h"
#include "platform/ipc/session_stream.h"
#include "platform/ipc/transport.h"

namespace ipc {

bool isAudioRequest(MessageType type);

class AudioSession {
public:
    // Without a link the host serves no audio: opens fail with STATUS_NOT_SUPPORTED.
    AudioSession(audio::AudioLink* link, uint32_t longestWaitMs);
    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;

    using Outcome = SessionOutcome;
    // Carries one audio request; the reply's payload goes to `reply`. A
    // stopping host answers "gone" without reaching the engine, except to
    // close.
    Outcome carry(const Message& request, bool hostStopping, std::vector<uint8_t>& reply);

    bool streaming() const { return stream_.held(); }
    // Closes the stream in the engine, if one is open.
    void close() { stream_.close(); }

private:
    Outcome open(const Message& request, bool hostStopping, std::vector<uint8_t>& reply);
    Outcome write(const Message& request, std::vector<uint8_t>& reply);
    Outcome read(const Message& request, std::vector<uint8_t>& reply);
    Outcome drain(const Message& request, std::vector<uint8_t>& reply);

    SessionStream<audio::AudioLink, audio::Direction> stream_;  // closed as the session ends
};

}  // namespace ipc
