// The device's MIDI function behind its bulk endpoints: two cables, each with
// an output port and an input port running at the MIDI 1.0 wire rate (31250
// baud, ten bits a byte: 320 us).
//
// OUT: each USB-MIDI event packet the host sends is taken apart into the 1 to
// 3 bytes its code index says; they wait in the cable's output buffer and
// leave the port back to back, each starting once the one before it has gone
// (never before the packet arrived). A packet whose bytes do not fit the
// buffers is refused whole (NAK), so a host faster than the wire waits and
// loses nothing. What left each port, with its start time, is the MIDI
// transcript.
//
// IN: bytes arriving at an input port (from its own cable's output in
// loop-back, from a file, or never) are put back together into messages by the
// port's packer, the firmware's own, and each complete message becomes event
// packets queued for the bulk IN endpoint, which NAKs while none waits.
//
// Times are microseconds of the device's time source. Every call passes the
// present; what is due by then is done first, so the results do not depend on
// how often the device is called. Called by SimulatedDevice under its lock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "device/config.h"

namespace device {

inline constexpr uint64_t kMidiByteMicroseconds = 320;
inline constexpr uint32_t kMidiPacketBytes = 4;

// USB-MIDI 1.0: the MIDI bytes an event packet carries, by code index number
// (the low nibble of byte 0). 0 and 1 are reserved and carry none.
inline constexpr std::array<uint8_t, 16> kCodeIndexBytes = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};

// One byte that left an output port.
struct MidiWireByte {
    uint8_t cable = 0;
    uint8_t byte = 0;
    uint64_t time = 0;  // us when its start bit began

    bool operator==(const MidiWireByte&) const = default;
};

// "cable 0 +1320us 90"
std::string toString(const MidiWireByte& sent);

// Turns one port's bytes back into USB-MIDI event packets (byte 0 the cable
// and code index, then up to three MIDI bytes), keeping running status and
// letting real-time bytes through anywhere, inside SysEx too.
class MidiPacker {
public:
    enum class State {
        Idle,     // no message in progress
        Message,  // a channel or system common message waits for data bytes
        SysEx,    // inside a system-exclusive message
    };

    explicit MidiPacker(uint8_t cable = 0) : cable_(cable) {}
    void reset();
    // The packets `byte` completes (none, one, or two when a status byte cuts a SysEx short).
    void push(uint8_t byte, std::vector<uint32_t>& packets);
    State state() const { return state_; }

private:
    uint32_t packet(uint8_t codeIndex, uint8_t b0, uint8_t b1 = 0, uint8_t b2 = 0) const;
    void flushSysEx(std::vector<uint32_t>& packets);

    uint8_t cable_ = 0;
    State state_ = State::Idle;
    uint8_t status_ = 0;    // running status of a channel message, or the system common in progress
    uint8_t needed_ = 0;    // data bytes the message takes
    uint8_t held_[3] = {};  // data bytes so far, or SysEx bytes not yet sent
    uint8_t count_ = 0;
};

// What the MIDI function noticed, since boot.
struct MidiCounters {
    uint64_t packetsTaken = 0;         // bulk OUT event packets accepted
    uint64_t outNaks = 0;              // bulk OUT packets refused for want of room
    uint64_t packetsIgnored = 0;       // for a cable without ports, or a reserved code index
    uint64_t partialPackets = 0;       // bulk OUT packets that were not whole event packets (the rest ignored)
    uint64_t inPolls = 0;              // bulk IN packets the host asked for
    uint64_t packetsSent = 0;          // event packets sent on bulk IN
    uint64_t inputPacketsDropped = 0;  // found the input queue full
};

class MidiPorts {
public:
    explicit MidiPorts(const MidiConfig& config);

    // Power-on: buffers, transcript and counters empty; the file inputs wait
    // for the host again.
    void reset();
    // Does what is due by `now`: bytes leave, loop back, come in from files.
    void run(uint64_t now);
    // Whether run() has anything to do at some time: bytes on their way out
    // or in, or a file input playing. When not, the time is not worth reading.
    bool busy() const;

    // One bulk OUT packet; false when it must be NAKed (nothing was taken).
    bool take(std::span<const uint8_t> data, uint64_t now);
    // One bulk IN poll with `room` bytes: whole event packets written, 0 for a
    // NAK. A raw answer waiting goes first, as it is: it may claim more than
    // the room (the bus sees babble) or end in a part packet.
    uint32_t give(std::span<uint8_t> room, uint64_t now);
    // The earliest time (us) at which give() could write a packet, as things
    // stand at `now`: `now` when one waits or a file input waits for its first
    // poll, the next byte to come in otherwise, ~0 when nothing is on its way.
    uint64_t quietUntil(uint64_t now) const;
    // Queues one bulk IN answer of any bytes, for hosts under test.
    void queueRawIn(std::span<const uint8_t> bytes);

    // Bytes that have left the output ports by the last call; each cable's in
    // order of time.
    const std::vector<MidiWireByte>& sent() const { return sent_; }
    std::vector<MidiWireByte> sent(uint8_t cable) const;
    const MidiCounters& counters() const { return counters_; }

private:
    struct Scheduled {
        uint8_t byte;
        uint64_t start;
    };
    struct Arrival {
        uint8_t byte;
        uint64_t time;  // its stop bit has been received
    };
    struct Port {
        std::deque<Scheduled> output;  // not yet started
        uint64_t lineFree = 0;         // when the last scheduled byte has gone
        std::deque<Arrival> arrivals;  // loop-back bytes on their way in
        std::vector<uint8_t> file;
        size_t fileNext = 0;
        bool fileStarted = false;
        uint64_t fileStart = 0;
        MidiPacker packer;
    };

    void runPort(uint8_t cable, Port& port, uint64_t now);
    void receive(uint8_t cable, Port& port, uint8_t byte);

    MidiConfig config_;
    std::array<Port, kMidiCables> ports_;
    std::deque<uint32_t> inQueue_;
    std::deque<std::vector<uint8_t>> rawIn_;
    std::vector<MidiWireByte> sent_;
    std::vector<uint32_t> scratch_;
    MidiCounters counters_;
    uint64_t now_ = 0;
};

}  // namespace device
