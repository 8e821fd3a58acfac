// The "Midi" filter of the real driver on the simulated device, on the manual
// clock: its pins open through the DirectMusic port's system side, received
// packets reach every capture pin, and pins left open across a removal end
// cleanly and free their streams.
#include <gtest/gtest.h>

#include <vector>

#include "driver/midi/midi_translation.h"
#include "driver/midi/miniport_midi.h"
#include "platform/km/irql.h"
#include "platform/km/pool.h"
#include "platform/portcls/inspect.h"
#include "platform/portcls/midi_pin.h"
#include "tests/support/rig.h"

namespace velmo::testing {
namespace {

REFERENCE_TIME MidiPinNow() { return pc::MidiPin::now(); }

ULONG word(UCHAR b0, UCHAR b1, UCHAR b2, UCHAR b3) {
    const UCHAR p[4] = {b0, b1, b2, b3};
    return MidiPacketWord(p);
}

class MidiFilter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(rig.start(), STATUS_SUCCESS);
        miniport = pc::subdeviceMiniport(rig.functionDevice(), "Midi");
        ASSERT_NE(miniport, nullptr);
    }
    void TearDown() override {
        if (miniport) miniport->Release();
    }
    pc::MidiPin* open(ULONG pin) {
        pc::MidiPin* opened = nullptr;
        EXPECT_EQ(pc::MidiPin::open(*miniport, pin, &opened), STATUS_SUCCESS) << "pin " << pin;
        return opened;
    }
    // As the bulk IN completion delivers it: at dispatch level, cable from byte 0.
    void receive(ULONG packet) {
        IAdapterCommon* adapter = rig.adapter();
        km::AtDispatchLevel level;
        adapter->OnMidiInPacket(packet >> 4 & 0xF, &packet);
    }

    Rig rig;
    PMINIPORT miniport = nullptr;
};

TEST_F(MidiFilter, OnlyItsSinkPinsOpen) {
    struct Case {
        ULONG pin;
        NTSTATUS status;
        bool capture;
    };
    const Case cases[] = {
        {kMidiPinLegacyOut, STATUS_SUCCESS, false},
        {kMidiPinDirectMusicOut, STATUS_SUCCESS, false},
        {kMidiPinBridgeToDevice, STATUS_INVALID_DEVICE_REQUEST, false},
        {kMidiPinBridgeFromDevice, STATUS_INVALID_DEVICE_REQUEST, false},
        {kMidiPinCapture, STATUS_SUCCESS, true},
        {kMidiPinCount, STATUS_INVALID_DEVICE_REQUEST, false},
    };
    for (const Case& c : cases) {
        pc::MidiPin* pin = nullptr;
        EXPECT_EQ(pc::MidiPin::open(*miniport, c.pin, &pin), c.status) << "pin " << c.pin;
        if (!pin) continue;
        EXPECT_EQ(pin->capture(), c.capture);
        EXPECT_EQ(pin->state(), KSSTATE_PAUSE);
        EXPECT_EQ(pin->start(), STATUS_SUCCESS);
        pin->close();
    }
}

TEST_F(MidiFilter, EveryCapturePinHearsThePacketsOfItsCable) {
    pc::MidiPin* a = open(kMidiPinCapture);
    pc::MidiPin* b = open(kMidiPinCapture);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->start(), STATUS_SUCCESS);
    ASSERT_EQ(b->start(), STATUS_SUCCESS);
    receive(word(0x04, 0xF0, 0x7E, 0x7F));
    receive(word(0x07, 0x09, 0x01, 0xF7));
    receive(word(0x19, 0x90, 0x3C, 0x64));  // cable 1: no miniport of its own
    for (pc::MidiPin* pin : {a, b}) {
        pc::MidiRecord records[4];
        ULONG got = 0;
        ASSERT_EQ(pin->receive(records, 4, got, 0), STATUS_SUCCESS);
        std::vector<uint8_t> bytes;
        for (ULONG k = 0; k < got; ++k)
            bytes.insert(bytes.end(), records[k].bytes, records[k].bytes + records[k].length);
        EXPECT_EQ(bytes, (std::vector<uint8_t>{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}));
        EXPECT_EQ(pin->counters().packetsDropped, 0u);
    }
    a->close();
    b->close();
}

// A departing device's pins are failed and closed while its stack is still
// there, as the system does for wave pins: calls then end with the failure,
// and closing frees the streams with events still waiting in them.
TEST_F(MidiFilter, PinsFailedByADepartureRefuseCallsAndCloseCleanly) {
    pc::MidiPin* render = open(kMidiPinLegacyOut);
    pc::MidiPin* capture = open(kMidiPinCapture);
    ASSERT_TRUE(render && capture);
    ASSERT_EQ(render->start(), STATUS_SUCCESS);
    ASSERT_EQ(capture->start(), STATUS_SUCCESS);
    const UCHAR bytes[] = {0x90, 0x3C, 0x64, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xF7};
    ULONG accepted = 0;
    ASSERT_EQ(render->send(bytes, sizeof bytes, MidiPinNow() + 10'000'000, accepted, 0), STATUS_SUCCESS);
    EXPECT_EQ(render->counters().eventsInDriver, 1u) << "waiting for its time";
    render->fail(STATUS_DEVICE_NOT_CONNECTED);
    capture->fail(STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(render->send(bytes, 3, 0, accepted, 0), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(accepted, 0u);
    pc::MidiRecord record;
    ULONG got = 0;
    EXPECT_EQ(capture->receive(&record, 1, got, 1000), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(capture->start(), STATUS_DEVICE_NOT_CONNECTED);
    render->close();
    capture->close();
    EXPECT_EQ(km::pool::liveAllocationsWithTag(km::tag("PcNw")), 0u) << "a stream outlived its pin";
    EXPECT_EQ(km::pool::liveAllocationsWithTag(km::tag("PcMa")), 0u) << "a pool outlived its pin";
    EXPECT_EQ(km::pool::liveAllocationsWithTag(km::tag("PcMe")), 0u);
    miniport->Release();
    miniport = nullptr;
    rig.unplug();
    rig.clock().advance(10 * km::kMillisecond);
}

}  // namespace
}  // namespace velmo::testing
