// A fake adapter for the MIDI miniport's tests: it records the packets queued
// for the device and may hold its send queue busy or refuse packets; it plays
// the adapter's MIDI client table so a test can deliver received packets the
// way the bulk IN completion does (at dispatch level). Built like the driver
// (kernel code, no run-time type information), since it derives from the
// adapter's generic half.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/adapter/adapter_base.h"

namespace miditest {

class FakeMidiAdapter final : public AdapterCommon {
public:
    FakeMidiAdapter();

    NTSTATUS RegisterMidiClient(IMidiInClient* client, PULONG index) override;
    NTSTATUS UnregisterMidiClient(IMidiInClient* client) override;
    NTSTATUS QueueMidiOutWord(ULONG word) override;
    ULONG IsMidiOutQueueEmpty() override;
    LONG MidiCaptureOpened() override;
    LONG MidiCaptureClosed() override;
    LONG MidiRenderOpened() override;
    LONG MidiRenderClosed() override;
    ULONG IsDfuOnly() override;

    // A packet arriving for `cable`, at dispatch level.
    void receive(ULONG cable, ULONG packet);

    std::vector<uint32_t> sent;  // packets queued for the device, in order
    bool queueBusy = false;      // the device still holds packets
    bool refuse = false;         // QueueMidiOutWord refuses
    bool dfuOnly = false;
    LONG captureOpen = 0;
    LONG renderOpen = 0;
    ULONG nextCable = 0;
    IMidiInClient* clients[2] = {};
};

}  // namespace miditest
