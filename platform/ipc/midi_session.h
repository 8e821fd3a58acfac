// The host's side of MIDI: the port list a short connection asks for, and
// one MIDI stream per connection, carried to a MidiLink. The session holds
// the stream (a SessionStream) from a successful open until its close, or
// until the session ends, when it closes the stream.
//
// Called from the one thread that serves the connection, at passive level;
// the server decides which requests a connection may send in its state.
// Every wait a client asks for is cut to the session's longest wait, so the
// reply leaves well within the connection's message timeout. A payload its
// type does not allow, or a request the stream's direction does not take (a
// send or a drain on a capture stream, a receive on a render stream), is
// refused unanswered: the connection ends.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/ipc/session_stream.h"
#include "platform/midi/midi_link.h"

namespace ipc {

// The requests of an open MIDI stream (not the port list, nor the open).
bool isMidiStreamRequest(MessageType type);
bool isMidiRequest(MessageType type);

class MidiSession {
public:
    // Without a link the host serves no MIDI: lists and opens fail with STATUS_NOT_SUPPORTED.
    MidiSession(midi::MidiLink* link, uint32_t longestWaitMs);
    MidiSession(const MidiSession&) = delete;
    MidiSession& operator=(const MidiSession&) = delete;

    using Outcome = SessionOutcome;
    // Carries one MIDI request; the reply's payload goes to `reply`. A
    // stopping host answers "gone" without reaching the link, except to close.
    Outcome carry(const Message& request, bool hostStopping, std::vector<uint8_t>& reply);

    bool streaming() const { return stream_.held(); }
    // Closes the stream, if one is open.
    void close() { stream_.close(); }

private:
    Outcome ports(const Message& request, bool hostStopping, std::vector<uint8_t>& reply);
    Outcome open(const Message& request, bool hostStopping, std::vector<uint8_t>& reply);
    Outcome send(const Message& request, std::vector<uint8_t>& reply);
    Outcome receive(const Message& request, std::vector<uint8_t>& reply);
    Outcome drain(const Message& request, std::vector<uint8_t>& reply);

    SessionStream<midi::MidiLink, midi::Direction> stream_;  // closed as the session ends
    // Reused by every receive, so a stream's replies allocate no more than their message.
    std::vector<midi::Received> pieces_;
};

}  // namespace ipc
