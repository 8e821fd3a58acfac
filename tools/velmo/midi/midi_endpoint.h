// How velmo midi reaches the device's MIDI ports: the seam below its MIDI
// calls, as audio::AudioLink is below play and record. Behind it is the
// system's MIDI port of the driver's MIDI filter (render and capture pins,
// events with presentation times on the port's master clock), reached
// through a midi::MidiLink: the velmowdm host's over its socket, or one a
// test gives endpointOver(); tests may also install a fake.
//
// Bytes go out and come in as MIDI 1.0 bytes. A send carries whole messages
// or one piece of a system-exclusive message (at most maxSendBytes()); the
// pieces of one SysEx are sent in order and leave the port back to back. What
// is received comes in chunks as the device delivered it: a chunk may end in
// the middle of a message, and the caller reassembles (midi_messages.h).
//
// One command's thread. Every wait is bounded by the timeout given; on a
// manual clock a wait lets time pass.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/km/status.h"
#include "platform/midi/midi_link.h"

namespace velmo::cli::midi {

struct PortInfo {
    uint32_t index = 0;  // the device's cable number
    std::string name;
    bool output = false;  // velmo can send to it
    bool input = false;   // velmo can receive from it
};

struct ReceivedBytes {
    uint64_t timeUs = 0;  // on the master clock
    uint32_t port = 0;
    std::vector<uint8_t> bytes;
};

class MidiEndpoint {
public:
    virtual ~MidiEndpoint() = default;

    // The ports of the device's MIDI filter. STATUS_NO_SUCH_DEVICE without
    // one; STATUS_DEVICE_NOT_CONNECTED while the host cannot be reached.
    virtual NTSTATUS ports(std::vector<PortInfo>& out) = 0;
    // Microseconds on the port's master clock, which presentation and
    // arrival times use.
    virtual uint64_t nowUs() = 0;

    // Opens the render pin of `port`; STATUS_UNSUCCESSFUL while it is taken.
    virtual NTSTATUS openOutput(uint32_t port) = 0;
    virtual uint32_t maxSendBytes() = 0;
    // Queues `bytes` to leave at `timeUs` (or at once when that has passed),
    // waiting up to timeoutMs for room: STATUS_TIMEOUT, with nothing queued,
    // when there was none.
    virtual NTSTATUS send(uint64_t timeUs, std::span<const uint8_t> bytes, uint32_t timeoutMs) = 0;
    // Waits until everything sent has left the port: STATUS_TIMEOUT while
    // some has not within timeoutMs.
    virtual NTSTATUS drain(uint32_t timeoutMs) = 0;
    virtual void closeOutput() = 0;

    // Opens the capture pins of `ports`.
    virtual NTSTATUS openCapture(std::span<const uint32_t> ports) = 0;
    // Appends what has arrived, waiting up to timeoutMs for the first chunk;
    // STATUS_TIMEOUT (a success) when nothing came.
    virtual NTSTATUS receive(std::vector<ReceivedBytes>& out, uint32_t timeoutMs) = 0;
    // Packets the capture queues dropped, full, since openCapture.
    virtual uint64_t droppedPackets() = 0;
    virtual void closeCapture() = 0;
};

// An endpoint over `link` (which must outlive it); what it opens it closes
// as it goes.
std::unique_ptr<MidiEndpoint> endpointOver(::midi::MidiLink& link);

// The endpoint of this process: the installed one, else the one to the
// velmowdm host. Never null.
MidiEndpoint* midiEndpoint();
// Installs `endpoint` (not owned; null goes back to the host's).
void installMidiEndpoint(MidiEndpoint* endpoint);

}  // namespace velmo::cli::midi
