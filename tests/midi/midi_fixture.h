// The MIDI miniport on a fake adapter, bound by the real DirectMusic port, on
// the manual clock. The fake adapter records the packets queued for the
// device and may hold its send queue busy or refuse packets; it plays the
// adapter's MIDI client table so a test can deliver received packets the way
// the bulk IN completion does (at dispatch level).
//
// Test code: it may allocate, but never from the kernel pool except through
// the objects under test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/midi/fake_adapter.h"
#include "driver/midi/miniport_midi.h"
#include "platform/km/clock.h"
#include "platform/portcls/midi_pin.h"

namespace miditest {

// "09 90 3C 64" words from bytes, and back.
uint32_t packet(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
std::vector<uint8_t> bytesOf(const std::vector<uint32_t>& packets);

class MidiFixture : public ::testing::Test {
protected:
    MidiFixture();
    ~MidiFixture() override;

    // Creates the port and the miniport, unbound.
    NTSTATUS create();
    // Binds the miniport through the port (the device start's way), creating both first if need be.
    NTSTATUS bind();
    // Opens a stream directly on the miniport, with the fixture's allocator and clock.
    NTSTATUS newStream(ULONG pin, DMUS_STREAM_TYPE type, PMXF* stream, PSERVICEGROUP* group = nullptr);
    pc::MidiPin* openPin(ULONG pin);
    void advance(km::Nanoseconds duration) { clock_.advance(duration); }
    REFERENCE_TIME now() const { return clock_.now() / 100; }

    km::ManualClock clock_;
    km::ClockScope scope_{clock_};
    FakeMidiAdapter* adapter = nullptr;
    PPORT port = nullptr;
    IMiniportDMus* miniport = nullptr;    // referenced
    velmo::MiniportMidi* midi = nullptr;  // the same object
    pc::MidiAllocator* allocator = nullptr;
};

// A sink that keeps copies of what it receives and returns the events.
class RecordingSink final : public IMXF {
public:
    explicit RecordingSink(PAllocatorMXF allocator) : allocator_(allocator) {}
    LONG QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    NTSTATUS SetState(KSSTATE) override { return STATUS_SUCCESS; }
    NTSTATUS PutMessage(PDMUS_KERNEL_EVENT event) override;
    NTSTATUS ConnectOutput(PMXF) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS DisconnectOutput(PMXF) override { return STATUS_UNSUCCESSFUL; }

    struct Event {
        std::vector<uint8_t> bytes;
        REFERENCE_TIME time;
        USHORT group;
        USHORT flags;
    };
    std::vector<Event> events;

private:
    PAllocatorMXF allocator_;
};

}  // namespace miditest
