// The devices' MIDI ports in this very process, as a MidiLink: the host
// serves its socket's MIDI streams through it, and tests reach the real
// miniport with it. Each stream is one pc::MidiPin on the "Midi" filter of a
// started device node, opened and run at open.
//
// A device that leaves (the manager's node listener) fails its streams'
// pins with STATUS_DEVICE_REMOVED, which ends their waits, and closes them
// while the device's stack is still there; a later close only forgets the
// stream. On a thread that is inside a call on that very stream the pin is
// closed at the call's end instead.
//
// Any passive-level thread. `calls` of a stream is held for a whole call,
// waits included; `pinLock` only to read or clear the pin pointer; the
// link's filter lock around the pins' opens, starts and closes, which the
// port serialises per filter. Order: calls, then filter; pinLock innermost.
// Must not outlive the manager; its destructor closes the streams left.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/midi/midi_link.h"
#include "platform/pnp/manager.h"

namespace midi {

class LocalMidiLink final : public MidiLink {
public:
    explicit LocalMidiLink(pnp::Manager& manager);
    ~LocalMidiLink() override;
    LocalMidiLink(const LocalMidiLink&) = delete;
    LocalMidiLink& operator=(const LocalMidiLink&) = delete;

    NTSTATUS ports(std::vector<PortInfo>& out, uint64_t& nowUs) override;
    uint64_t nowUs() override;
    NTSTATUS open(uint32_t port, Direction direction, uint64_t& stream, uint32_t& maxSendBytes) override;
    NTSTATUS send(uint64_t stream, uint64_t timeUs, std::span<const uint8_t> bytes, uint32_t& accepted,
                  uint32_t timeoutMs) override;
    NTSTATUS drain(uint64_t stream, uint32_t timeoutMs) override;
    NTSTATUS receive(uint64_t stream, std::span<Received> out, uint32_t& got, uint32_t timeoutMs) override;
    NTSTATUS counters(uint64_t stream, Counters& out) override;
    NTSTATUS close(uint64_t stream) override;

    size_t openStreams() const;

    struct Stream;  // internal

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace midi
