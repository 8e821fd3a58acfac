// Which endpoint velmo midi goes through; see midi_endpoint.h.
//
// The host does not serve MIDI pins over its socket yet: until it does, the
// host's endpoint refuses every call with STATUS_NOT_SUPPORTED, and the
// commands say so in one line.
#include "tools/velmo/midi/midi_endpoint.h"

#include <atomic>

namespace velmo::cli::midi {

namespace {

class HostNotServingMidi final : public MidiEndpoint {
public:
    NTSTATUS ports(std::vector<PortInfo>&) override { return STATUS_NOT_SUPPORTED; }
    uint64_t nowUs() override { return 0; }
    NTSTATUS openOutput(uint32_t) override { return STATUS_NOT_SUPPORTED; }
    uint32_t maxSendBytes() override { return 0; }
    NTSTATUS send(uint64_t, std::span<const uint8_t>, uint32_t) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS drain(uint32_t) override { return STATUS_NOT_SUPPORTED; }
    void closeOutput() override {}
    NTSTATUS openCapture(std::span<const uint32_t>) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS receive(std::vector<ReceivedBytes>&, uint32_t) override { return STATUS_NOT_SUPPORTED; }
    uint64_t droppedPackets() override { return 0; }
    void closeCapture() override {}
};

std::atomic<MidiEndpoint*> installed{nullptr};

}  // namespace

MidiEndpoint* midiEndpoint() {
    if (MidiEndpoint* endpoint = installed.load()) return endpoint;
    static HostNotServingMidi host;
    return &host;
}

void installMidiEndpoint(MidiEndpoint* endpoint) { installed.store(endpoint); }

}  // namespace velmo::cli::midi
