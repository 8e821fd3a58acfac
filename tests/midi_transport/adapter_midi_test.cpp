// The adapter's MIDI operations on the real driver and the simulated device,
// on the manual clock: the transport starts for the first registered client
// and stops after the last, packets go out and (on the loop-back device) come
// back to the client of their cable, a registration that cannot start the
// transport is refused whole, and removal with MIDI running leaves nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "device/descriptors.h"
#include "device/variants.h"
#include "driver/midi/miniport_midi.h"
#include "driver/usb/usb_memory.h"
#include "platform/portcls/inspect.h"
#include "platform/km/pool.h"
#include "tests/support/rig.h"
#include "tests/midi_transport/event_packets.h"
#include "tests/support/pool_failure.h"

namespace velmo::testing {
namespace {

class RecordingClient final : public IMidiInClient {
public:
    void DispatchMidiIn(ULONG word) override { packets.push_back(word); }
    std::vector<ULONG> packets;
};

class AdapterMidi : public ::testing::Test {
protected:
    explicit AdapterMidi(device::Config config = *device::variantByName("loopback")) : rig_(std::move(config)) {}
    // The driver's MIDI miniport registers as a client when the device
    // starts; the tests here play the clients themselves, so it steps aside
    // for them and comes back before the device goes.
    void SetUp() override {
        ASSERT_EQ(rig_.start(), STATUS_SUCCESS);
        if (PMINIPORT miniport = pc::subdeviceMiniport(rig_.functionDevice(), "Midi")) {
            miniport_ = static_cast<MiniportMidi*>(static_cast<IMiniportDMus*>(miniport));
            miniport->Release();
            ASSERT_EQ(adapter().UnregisterMidiClient(miniport_), STATUS_SUCCESS);
        }
    }
    void TearDown() override {
        ULONG cable = 0;
        if (miniport_) adapter().RegisterMidiClient(miniport_, &cable);
    }

    IAdapterCommon& adapter() { return *rig_.adapter(); }
    device::SimulatedDevice& device() { return rig_.device(); }
    void advanceMs(uint64_t ms) { rig_.clock().advance(km::Nanoseconds(ms) * km::kMillisecond); }
    ULONG registerClient(IMidiInClient& client) {
        ULONG index = 0xFFFF;
        EXPECT_EQ(adapter().RegisterMidiClient(&client, &index), STATUS_SUCCESS);
        return index;
    }
    uint32_t inResets() { return device().usbState().pipeResets(device::kMidiInEndpoint); }
    uint32_t outResets() { return device().usbState().pipeResets(device::kMidiOutEndpoint); }
    // Whether the bus is still asking the device's bulk IN endpoint.
    bool listening() {
        const uint64_t polls = device().midiCounters().inPolls;
        advanceMs(2);
        return device().midiCounters().inPolls != polls;
    }

    Rig rig_;
    MiniportMidi* miniport_ = nullptr;
};

TEST_F(AdapterMidi, LoopbackBringsEachCablesPacketsBackToItsClient) {
    RecordingClient first, second;
    ASSERT_EQ(registerClient(first), 0u);
    ASSERT_EQ(registerClient(second), 1u);
    const std::vector<ULONG> cable0 = {packet(0x09, 0x90, 0x3C, 0x64), packet(0x04, 0xF0, 0x7E, 0x01),
                                       packet(0x06, 0x02, 0xF7), packet(0x0F, 0xF8)};
    const std::vector<ULONG> cable1 = {packet(0x1C, 0xC1, 0x05), packet(0x18, 0x81, 0x3C, 0x00)};
    for (ULONG w : cable0) ASSERT_EQ(adapter().QueueMidiOutWord(w), STATUS_SUCCESS);
    for (ULONG w : cable1) ASSERT_EQ(adapter().QueueMidiOutWord(w), STATUS_SUCCESS);
    EXPECT_FALSE(adapter().IsMidiOutQueueEmpty());
    advanceMs(30);
    EXPECT_TRUE(adapter().IsMidiOutQueueEmpty());
    EXPECT_EQ(first.packets, cable0);
    EXPECT_EQ(second.packets, cable1);

    // At the device: cable 0's bytes left back to back at the wire rate.
    const std::vector<uint8_t> bytes0 = {0x90, 0x3C, 0x64, 0xF0, 0x7E, 0x01, 0x02, 0xF7, 0xF8};
    const std::vector<device::MidiWireByte> sent = device().midiSent(0);
    ASSERT_EQ(sent.size(), bytes0.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].byte, bytes0[i]) << i;
        if (i > 0) {
            EXPECT_EQ(sent[i].time - sent[i - 1].time, device::kMidiByteMicroseconds) << i;
        }
    }
}

TEST_F(AdapterMidi, TheFirstClientStartsTheTransportAndTheLastStopsIt) {
    RecordingClient a, b, c;
    const uint32_t in = inResets(), out = outResets();
    EXPECT_FALSE(listening());
    registerClient(a);
    EXPECT_EQ(inResets(), in + 1);
    EXPECT_EQ(outResets(), out + 1);
    registerClient(b);
    registerClient(c);  // counted, not stored
    EXPECT_EQ(inResets(), in + 1) << "started once";
    EXPECT_EQ(adapter().UnregisterMidiClient(&c), STATUS_SUCCESS);
    EXPECT_EQ(adapter().UnregisterMidiClient(&a), STATUS_SUCCESS);
    EXPECT_TRUE(listening()) << "one client left";
    EXPECT_EQ(adapter().UnregisterMidiClient(&b), STATUS_SUCCESS);
    EXPECT_FALSE(listening()) << "stopped with the last";

    // One too many changes nothing, and the next first client starts it again.
    EXPECT_EQ(adapter().UnregisterMidiClient(&b), STATUS_SUCCESS);
    EXPECT_EQ(registerClient(a), 0u);
    EXPECT_EQ(inResets(), in + 2);
    EXPECT_TRUE(listening());
}

TEST_F(AdapterMidi, ARegistrationWhoseTransportCannotStartIsRefusedWhole) {
    RecordingClient client;
    for (uint64_t nth = 1;; ++nth) {
        const SIZE_T before = km::pool::books().liveAllocations;
        const LONG irps = km::liveIrps();
        ULONG index = 0xFFFF;
        NTSTATUS status;
        bool fired;
        {
            FailureSwitch failing(nth);
            status = adapter().RegisterMidiClient(&client, &index);
            fired = km::pool::failureFired();
        }
        if (!fired) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_GT(nth, 10u);
            break;
        }
        SCOPED_TRACE(::testing::Message() << "allocation " << nth << " failed");
        EXPECT_EQ(km::statusName(status), km::statusName(STATUS_INSUFFICIENT_RESOURCES));
        EXPECT_EQ(index, 0xFFFFu) << "no index for a refused client";
        EXPECT_EQ(km::pool::books().liveAllocations, before);
        EXPECT_EQ(km::liveIrps(), irps);
        EXPECT_FALSE(listening());
        ASSERT_LT(nth, 200u);
    }
    // The last registration went through, under cable 0: the refusals left no entry.
    const ULONG w = packet(0x0F, 0xFE);
    ASSERT_EQ(adapter().QueueMidiOutWord(w), STATUS_SUCCESS);
    advanceMs(10);
    EXPECT_EQ(client.packets, std::vector<ULONG>{w});
}

device::Config fileAtCable1(const std::string& path) {
    device::Config c;
    c.midiPorts.ports[1].input = device::MidiInputSource::File;
    c.midiPorts.ports[1].inputFile = path;
    return c;
}

const std::vector<uint8_t> kFileBytes = {0xB1, 0x07, 0x64, 0x0A, 0x40, 0xF0, 0x43, 0x10, 0x4C, 0xF7};

std::string writeFileBytes() {
    const std::string path = ::testing::TempDir() + "adapter_midi_input.bin";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(kFileBytes.data(), 1, kFileBytes.size(), f);
        std::fclose(f);
    }
    return path;
}

class AdapterMidiFromAFile : public AdapterMidi {
protected:
    AdapterMidiFromAFile() : AdapterMidi(fileAtCable1(writeFileBytes())) {}
};

// The file's bytes enter cable 1's input at the wire rate once the host
// listens; its client hears them as event packets, running status expanded.
TEST_F(AdapterMidiFromAFile, ItsBytesReachTheClientOfItsCableAsMessages) {
    RecordingClient first, second;
    registerClient(first);
    registerClient(second);
    // Its first message is whole after 0.96 ms, the second after 1.6 ms.
    rig_.clock().advance(1500 * km::kMicrosecond);
    EXPECT_EQ(second.packets.size(), 1u);
    advanceMs(10);
    EXPECT_TRUE(first.packets.empty());
    EXPECT_EQ(second.packets, (std::vector<ULONG>{packet(0x1B, 0xB1, 0x07, 0x64), packet(0x1B, 0xB1, 0x0A, 0x40),
                                                  packet(0x14, 0xF0, 0x43, 0x10), packet(0x16, 0x4C, 0xF7)}));
}

class AdapterMidiWithoutPipes : public AdapterMidi {
protected:
    AdapterMidiWithoutPipes() : AdapterMidi(*device::variantByName("no-midi")) {}
};

TEST_F(AdapterMidiWithoutPipes, ARegistrationIsRefusedAsAnInvalidHandle) {
    RecordingClient client;
    ULONG index = 0xFFFF;
    EXPECT_EQ(km::statusName(adapter().RegisterMidiClient(&client, &index)), km::statusName(STATUS_INVALID_HANDLE));
    EXPECT_EQ(index, 0xFFFFu);
    EXPECT_EQ(adapter().HasMidi(), 0u);
}

TEST(AdapterMidiRemoval, UnpluggingWithMidiRunningRetiresEveryTransferAndLeavesNothing) {
    const SIZE_T before = km::pool::books().liveAllocations;
    {
        Rig rig(*device::variantByName("loopback"));
        ASSERT_EQ(rig.start(), STATUS_SUCCESS);
        RecordingClient client;
        ULONG index = 0xFFFF;
        // The driver's MIDI miniport took cable 0 as the device started.
        ASSERT_EQ(rig.adapter()->RegisterMidiClient(&client, &index), STATUS_SUCCESS);
        ASSERT_EQ(index, 1u);
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(rig.adapter()->QueueMidiOutWord(packet(0x19, 0x90, uint8_t(i), 0x40)), STATUS_SUCCESS);
        rig.clock().advance(20 * km::kMillisecond);
        ASSERT_FALSE(client.packets.empty());
        rig.unplug();  // the adapter goes with the stack, stopping the transport as it does
        EXPECT_EQ(km::liveIrps(), 0);
        EXPECT_EQ(km::pool::liveAllocationsWithTag(kUsbObjectTag), 0u);
        EXPECT_EQ(km::pool::liveAllocationsWithTag(kUsbBufferTag), 0u);
        const size_t heard = client.packets.size();
        const uint64_t taken = rig.device().midiCounters().packetsTaken;
        rig.clock().advance(20 * km::kMillisecond);
        EXPECT_EQ(client.packets.size(), heard) << "nothing reaches a client after removal";
        EXPECT_EQ(rig.device().midiCounters().packetsTaken, taken);
    }
    EXPECT_EQ(km::pool::books().liveAllocations, before);
}

}  // namespace
}  // namespace velmo::testing
