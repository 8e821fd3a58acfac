// The MIDI input clients: the two-entry table the adapter routes received
// packets through, by cable, and the open-stream counts.
#include <gtest/gtest.h>

#include <vector>

#include "adapter_bench.h"

namespace adaptertest {
namespace {

// Drives the adapter's MIDI input from both ends: recording clients are registered, packets are
// pushed in under a cable number, and each client's list shows what reached it. The fixture starts
// its own bench for each test, so the first registration is expected to get index 0, and
// registration order decides which cable a client hears. Comparing whole vectors catches misrouted
// and repeated packets as well as lost ones.
class RecordingClient final : public IMidiInClient {
public:
    void DispatchMidiIn(ULONG packet) override { packets.push_back(packet); }
    std::vector<ULONG> packets;
};

class MidiClients : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(bench.start(), STATUS_SUCCESS); }

    ULONG registerClient(IMidiInClient& client) {
        // Starts at the value that stands for no index, so 0xFFFF comes back whether the adapter
        // leaves it alone or writes it. The call is expected to succeed even when both entries are
        // taken, so a caller has to look at the index, not the status.
        ULONG index = 0xFFFF;
        EXPECT_EQ(bench.adapter()->RegisterMidiClient(&client, &index), STATUS_SUCCESS);
        return index;
    }
    // Packets arrive from the bulk IN completion, at dispatch level.
    void receive(ULONG cable, ULONG packet) {
        km::AtDispatchLevel dispatch;
        bench.adapter()->OnMidiInPacket(cable, &packet);
    }

    Bench bench;
    RecordingClient first, second, third;
};

TEST_F(MidiClients, PacketsReachTheClientRegisteredUnderTheirCable) {
    EXPECT_EQ(registerClient(first), 0u);
    EXPECT_EQ(registerClient(second), 1u);
    receive(0, 0x00903C40);
    receive(1, 0x19903C40);
    // Cables 2 and 15 have no entry. They must be dropped, not folded onto entries 0 and 1, as
    // taking the cable modulo 2 would do.
    receive(2, 0x29903C40);
    receive(15, 0xF9903C40);
    EXPECT_EQ(first.packets, std::vector<ULONG>{0x00903C40});
    EXPECT_EQ(second.packets, std::vector<ULONG>{0x19903C40});
}

TEST_F(MidiClients, AThirdClientGetsNoIndexAndNoPackets) {
    registerClient(first);
    registerClient(second);
    EXPECT_EQ(registerClient(third), 0xFFFFu) << "no index reported";
    receive(0, 1);
    receive(1, 2);
    EXPECT_EQ(first.packets, std::vector<ULONG>{1});
    EXPECT_EQ(second.packets, std::vector<ULONG>{2});
    EXPECT_TRUE(third.packets.empty());
}

TEST_F(MidiClients, ADepartedClientGetsNothingAndItsPartnerKeepsItsCable) {
    registerClient(first);
    registerClient(second);
    EXPECT_EQ(bench.adapter()->UnregisterMidiClient(&first), STATUS_SUCCESS);
    receive(0, 1);
    receive(1, 2);
    EXPECT_TRUE(first.packets.empty());
    EXPECT_EQ(second.packets, std::vector<ULONG>{2});

    // The freed cable is given out again.
    EXPECT_EQ(registerClient(third), 0u);
    receive(0, 3);
    EXPECT_EQ(third.packets, std::vector<ULONG>{3});
}

TEST_F(MidiClients, AnUnstoredClientLeavingTakesNoEntryWithIt) {
    registerClient(first);
    registerClient(second);
    registerClient(third);
    // The third client was refused an entry, so leaving has to compare pointers: freeing the last
    // or any occupied entry would silence one of the other two.
    bench.adapter()->UnregisterMidiClient(&third);
    receive(0, 1);
    receive(1, 2);
    EXPECT_EQ(first.packets, std::vector<ULONG>{1});
    EXPECT_EQ(second.packets, std::vector<ULONG>{2});
}

TEST_F(MidiClients, NoClientNoPacketAndNoPointerAreDropped) {
    receive(0, 1);
    bench.adapter()->OnMidiInPacket(0, nullptr);
    registerClient(first);
    bench.adapter()->OnMidiInPacket(0, nullptr);
    EXPECT_TRUE(first.packets.empty());
}

TEST_F(MidiClients, StreamCountsRiseAndFallOneAtATime) {
    IAdapterCommon& adapter = *bench.adapter();
    EXPECT_EQ(adapter.MidiCaptureOpened(), 1);
    EXPECT_EQ(adapter.MidiCaptureOpened(), 2);
    // Render has its own count: it starts at 1 while capture already stands at 2. Each call
    // returns the count after its change.
    EXPECT_EQ(adapter.MidiRenderOpened(), 1);
    EXPECT_EQ(adapter.MidiCaptureClosed(), 1);
    EXPECT_EQ(adapter.MidiRenderClosed(), 0);
    EXPECT_EQ(adapter.MidiCaptureClosed(), 0);
}

}  // namespace
}  // namespace adaptertest
