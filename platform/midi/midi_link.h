// How programs reach the MIDI ports of the devices: the seam below their MIDI
// calls, as audio::AudioLink is below their audio calls. Behind it are the
// system side of the DirectMusic port's pins (pc::MidiPin) on the "Midi"
// filters of the devices present: in this process (midi::LocalMidiLink, the
// host itself and tests) or in the velmowdm host over its socket
// (ipc::HostMidiLink).
//
// A port is one MIDI filter; ports are numbered in the order their devices
// are found. A render stream takes MIDI 1.0 bytes with a presentation time;
// a capture stream gives the messages the device delivered, each with the
// time the port served it. Times are microseconds on the host's master
// clock (nowUs()); a presentation time that has passed, or 0, means at once.
//
// Any thread may call, synchronously; calls never throw. The calls of one
// stream are carried one at a time. Every wait is bounded by the timeout
// given. A device that leaves makes its streams' calls fail with
// STATUS_DEVICE_REMOVED; the stream stays until it is closed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/km/status.h"

namespace midi {

enum class Direction : uint32_t {
    Render = 0,   // the program's bytes out of the port
    Capture = 1,  // what comes in at the port, to the program
};

struct PortInfo {
    uint32_t index = 0;
    std::string name;
    bool output = false;  // has a render pin
    bool input = false;   // has a capture pin
    friend bool operator==(const PortInfo&, const PortInfo&) = default;
};

// One received piece: the bytes of one USB-MIDI packet (1 to 3 MIDI bytes;
// a SysEx comes as several).
struct Received {
    uint64_t timeUs = 0;
    uint8_t length = 0;
    uint8_t bytes[4] = {};
};
inline constexpr size_t kMaxReceivedBytes = sizeof(Received::bytes);

struct Counters {
    uint64_t bytesSent = 0;       // render: bytes handed to the driver
    uint64_t eventsSent = 0;      // render
    uint64_t received = 0;        // capture: pieces queued for the program
    uint64_t lost = 0;            // capture: pieces the pin's queue had no room for
    uint64_t packetsDropped = 0;  // capture: packets the driver's full queue dropped
    uint32_t eventsInDriver = 0;  // render: handed over and not yet sent
    friend bool operator==(const Counters&, const Counters&) = default;
};

class MidiLink {
public:
    virtual ~MidiLink() = default;

    // The ports of the devices present (none is a success). `nowUs` is the
    // master clock as the list was taken.
    virtual NTSTATUS ports(std::vector<PortInfo>& out, uint64_t& nowUs) = 0;
    // The master clock now.
    virtual uint64_t nowUs() = 0;
    // Opens the render or capture pin of `port` and runs it. STATUS_NO_SUCH_DEVICE
    // for a port that is not there (or has no pin of that direction); the pin's
    // refusals as they are. `maxSendBytes` is the most one send takes whole.
    // `stream` is never 0.
    virtual NTSTATUS open(uint32_t port, Direction direction, uint64_t& stream, uint32_t& maxSendBytes) = 0;
    // Render: queues `bytes` to leave at `timeUs`, waiting up to timeoutMs for
    // room; `accepted` is what was taken (STATUS_TIMEOUT when short of all).
    virtual NTSTATUS send(uint64_t stream, uint64_t timeUs, std::span<const uint8_t> bytes, uint32_t& accepted,
                          uint32_t timeoutMs) = 0;
    // Render: waits until everything sent has left the driver.
    virtual NTSTATUS drain(uint64_t stream, uint32_t timeoutMs) = 0;
    // Capture: takes up to out.size() pieces, waiting up to timeoutMs for the
    // first; STATUS_TIMEOUT when none came.
    virtual NTSTATUS receive(uint64_t stream, std::span<Received> out, uint32_t& got, uint32_t timeoutMs) = 0;
    virtual NTSTATUS counters(uint64_t stream, Counters& out) = 0;
    // Stops and closes the stream; it is gone whatever the status.
    virtual NTSTATUS close(uint64_t stream) = 0;
};

}  // namespace midi
