// Programs' link to the devices' MIDI ports in the velmowdm host process: a
// MidiLink over the host's socket. Each open stream is a connection of its
// own, which the host closes when it ends, however this process ends; a
// port list is a short connection of its own.
//
// Times: the host's master clock runs on the host's steady clock, from its
// own start. Every port list and open brings the host's time back, and the
// link keeps the offset between that and this process's steady clock (taken
// at the middle of the exchange), so nowUs() asks the host nothing.
//
// Any thread may call; the requests of one stream are carried one at a
// time, in the order they come. A send larger than one message goes as
// several; a wait longer than one message may ask the host for is asked for
// again until the caller's timeout has run out, and a send once begun goes
// on until all of it is taken (a SysEx cut short would swallow what follows)
// or the link's own timeout ends it. A host that does not answer in time
// loses the connection (and so the stream). The host must be this user's or
// root's, else nothing is sent.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/ipc/host_streams.h"
#include "platform/midi/midi_link.h"

namespace ipc {

class HostMidiLink final : public midi::MidiLink {
public:
    explicit HostMidiLink(std::string socketPath, int timeoutMs = 30000);
    ~HostMidiLink() override;  // hangs up every stream still open
    HostMidiLink(const HostMidiLink&) = delete;
    HostMidiLink& operator=(const HostMidiLink&) = delete;

    NTSTATUS ports(std::vector<midi::PortInfo>& out, uint64_t& nowUs) override;
    // This process's steady clock moved to the host's; before any list or
    // open has answered, the steady clock as it is.
    uint64_t nowUs() override;
    NTSTATUS open(uint32_t port, midi::Direction direction, uint64_t& stream, uint32_t& maxSendBytes) override;
    NTSTATUS send(uint64_t stream, uint64_t timeUs, std::span<const uint8_t> bytes, uint32_t& accepted,
                  uint32_t timeoutMs) override;
    NTSTATUS drain(uint64_t stream, uint32_t timeoutMs) override;
    NTSTATUS receive(uint64_t stream, std::span<midi::Received> out, uint32_t& got, uint32_t timeoutMs) override;
    NTSTATUS counters(uint64_t stream, midi::Counters& out) override;
    NTSTATUS close(uint64_t stream) override;

    size_t openStreams() const { return streams_.size(); }

private:
    struct Stream;
    // Keeps the host's time, answered between `sentUs` and now (this process's clock).
    void heard(uint64_t hostUs, uint64_t sentUs);

    HostStreams<Stream> streams_;
    std::atomic<int64_t> offsetUs_{0};
};

}  // namespace ipc
