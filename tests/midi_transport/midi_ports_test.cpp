// The device's MIDI function on its own: the firmware's packer (bytes arriving
// at an input port into USB-MIDI event packets), the output ports' wire-rate
// pacing and back-pressure, loop-back and the file input, all on explicit
// times in microseconds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "device/midi_ports.h"
#include "tests/midi_transport/event_packets.h"

namespace {

using device::kMidiByteMicroseconds;
using device::MidiConfig;
using device::MidiInputSource;
using device::MidiPacker;
using device::MidiPorts;
using device::MidiWireByte;
using velmo::testing::packet;

// Each word gets a leading space, so the result can follow "got" or "expected" directly in a
// failure message. The buffer has room for the space, eight digits and the terminator, ten
// characters in all.
std::string hexWords(const std::vector<uint32_t>& words) {
    std::string s;
    char buffer[12];
    for (uint32_t w : words) {
        std::snprintf(buffer, sizeof buffer, " %08X", w);
        s += buffer;
    }
    return s;
}

// Rows are written for cable 0, with the upper half of every header left zero, because the test
// itself puts the cable number there. A row that set those bits would be wrong on cable 1.
struct PackerCase {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> packets;
};

// Packets stand in the order the packer completes them, which need not be the order their first
// bytes arrived. In the row with 0xF8 inside a SysEx, the real-time packet comes first, since the
// packer still holds only 0xF0 and 0x01 then. A SysEx goes out three bytes at a time under 0x04,
// and its last packet's header tells how many bytes remain: 0x05 for one, 0x06 for two, 0x07 for
// three. So F0 01 02 03 F7 becomes a full packet and a two-byte end.
const PackerCase kPackerCases[] = {
    {"NoteOn", {0x90, 0x3C, 0x64}, {packet(0x09, 0x90, 0x3C, 0x64)}},
    {"RunningStatusRepeatsTheStatus",
     {0x90, 0x3C, 0x64, 0x3E, 0x00},
     {packet(0x09, 0x90, 0x3C, 0x64), packet(0x09, 0x90, 0x3E, 0x00)}},
    {"ProgramChangeTakesOneDataByte", {0xC5, 0x07, 0x08}, {packet(0x0C, 0xC5, 0x07), packet(0x0C, 0xC5, 0x08)}},
    {"PitchBend", {0xE1, 0x00, 0x40}, {packet(0x0E, 0xE1, 0x00, 0x40)}},
    {"SongPositionIsThreeByteCommon", {0xF2, 0x10, 0x20}, {packet(0x03, 0xF2, 0x10, 0x20)}},
    {"SongSelectIsTwoByteCommonWithoutRunningStatus", {0xF3, 0x05, 0x06}, {packet(0x02, 0xF3, 0x05)}},
    {"TuneRequestStandsAlone", {0xF6}, {packet(0x05, 0xF6)}},
    {"EmptySysEx", {0xF0, 0xF7}, {packet(0x06, 0xF0, 0xF7)}},
    {"SysExOfOneByte", {0xF0, 0x7E, 0xF7}, {packet(0x07, 0xF0, 0x7E, 0xF7)}},
    {"SysExOverTwoPackets", {0xF0, 0x01, 0x02, 0x03, 0xF7}, {packet(0x04, 0xF0, 0x01, 0x02), packet(0x06, 0x03, 0xF7)}},
    {"RealTimeInsideSysExLeavesItWhole",
     {0xF0, 0x01, 0xF8, 0x02, 0x03, 0x04, 0xF7},
     {packet(0x0F, 0xF8), packet(0x04, 0xF0, 0x01, 0x02), packet(0x07, 0x03, 0x04, 0xF7)}},
    {"StatusInsideSysExSendsWhatWasCollected",
     {0xF0, 0x01, 0x90, 0x3C, 0x64},
     {packet(0x06, 0xF0, 0x01), packet(0x09, 0x90, 0x3C, 0x64)}},
    {"RealTimeInsideANoteKeepsIt", {0x90, 0x3C, 0xFE, 0x64}, {packet(0x0F, 0xFE), packet(0x09, 0x90, 0x3C, 0x64)}},
    {"DataWithoutStatusIsDropped", {0x3C, 0x64, 0xF8}, {packet(0x0F, 0xF8)}},
    {"StrayEndOfSysExPassesAlone", {0xF7}, {packet(0x05, 0xF7)}},
};

void PrintTo(const PackerCase& c, std::ostream* os) { *os << c.name; }

class Packer : public ::testing::TestWithParam<PackerCase> {};

TEST_P(Packer, TurnsBytesIntoEventPackets) {
    const PackerCase& c = GetParam();
    for (uint8_t cable : {0, 1}) {
        // A new packer per cable, so no running status or half-collected SysEx carries over from
        // the previous pass.
        MidiPacker packer(cable);
        std::vector<uint32_t> packets;
        for (uint8_t b : c.bytes) packer.push(b, packets);
        std::vector<uint32_t> expected = c.packets;
        // Moves the expectation to this cable: header 0x09 stays 0x09 on cable 0 and becomes 0x19
        // on cable 1. The word's low byte is the header, so the shift by 4 lands in its upper
        // half.
        for (uint32_t& w : expected) w |= uint32_t(cable) << 4;
        EXPECT_EQ(packets, expected) << "cable " << int(cable) << ": got" << hexWords(packets) << ", expected"
                                     << hexWords(expected);
    }
}

INSTANTIATE_TEST_SUITE_P(MidiPorts, Packer, ::testing::ValuesIn(kPackerCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The bytes of some packets as the bus carries them.
std::vector<uint8_t> bytesOf(std::initializer_list<uint32_t> packets) {
    std::vector<uint8_t> out;
    // Low byte first, undoing packet(): the header leads each group of four.
    for (uint32_t p : packets)
        for (int b = 0; b < 4; ++b) out.push_back(uint8_t(p >> (8 * b)));
    return out;
}

// One byte takes 320 us, so the note taken at 1000 starts its bytes at 1000, 1320 and 1640. 0xF8
// arrives at 1200 but must wait until 1960, when the line is free. 0xFA arrives long after that
// and starts at its own arrival time, 6000.
TEST(MidiOutputPort, BytesLeaveBackToBackAtTheWireRateAndNeverBeforeTheyArrive) {
    MidiPorts ports(MidiConfig{});
    ASSERT_TRUE(ports.take(bytesOf({packet(0x09, 0x90, 0x3C, 0x64)}), 1000));
    ASSERT_TRUE(ports.take(bytesOf({packet(0x1C, 0xC1, 0x05)}), 1100));  // cable 1 has its own wire
    ASSERT_TRUE(ports.take(bytesOf({packet(0x0F, 0xF8)}), 1200));        // queued behind the note
    ports.run(5000);
    ASSERT_TRUE(ports.take(bytesOf({packet(0x0F, 0xFA)}), 6000));  // the line was idle
    ports.run(7000);
    const std::vector<MidiWireByte> cable0 = {
        {0, 0x90, 1000}, {0, 0x3C, 1320}, {0, 0x64, 1640}, {0, 0xF8, 1960}, {0, 0xFA, 6000}};
    const std::vector<MidiWireByte> cable1 = {{1, 0xC1, 1100}, {1, 0x05, 1420}};
    EXPECT_EQ(ports.sent(0), cable0);
    EXPECT_EQ(ports.sent(1), cable1);
}

TEST(MidiOutputPort, TheTranscriptHoldsOnlyBytesWhoseTimeHasCome) {
    MidiPorts ports(MidiConfig{});
    ASSERT_TRUE(ports.take(bytesOf({packet(0x09, 0x90, 0x3C, 0x64)}), 0));
    ports.run(kMidiByteMicroseconds);  // the second byte starts exactly now
    EXPECT_EQ(ports.sent().size(), 2u);
}

// A byte stops counting against the buffer once it starts on the wire. At 319 two bytes still
// wait, and three more would make five. At 320 only 0x64 waits, so the new note brings the total
// to four, which just fits.
TEST(MidiOutputPort, AFullBufferRefusesThePacketWholeUntilTheWireHasTakenEnough) {
    MidiConfig config;
    config.outputBufferBytes = 4;
    MidiPorts ports(config);
    const std::vector<uint8_t> note = bytesOf({packet(0x09, 0x90, 0x3C, 0x64)});
    ASSERT_TRUE(ports.take(note, 0));  // 0x90 leaves at once; two bytes wait
    EXPECT_FALSE(ports.take(note, 10)) << "five bytes would wait where four fit";
    EXPECT_EQ(ports.counters().outNaks, 1u);
    EXPECT_FALSE(ports.take(note, 319));
    EXPECT_TRUE(ports.take(note, 320)) << "0x3C has started: three bytes wait with these";
    ports.run(100000);
    const std::vector<MidiWireByte> sent = ports.sent(0);
    ASSERT_EQ(sent.size(), 6u) << "nothing refused was half taken";
    // The second note was taken at 320 yet starts at 960, right behind the first, so the six start
    // times are evenly spaced from 0 to 1600.
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].time, i * kMidiByteMicroseconds) << i;
}

TEST(MidiOutputPort, PacketsForOtherCablesAndReservedCodesCarryNothing) {
    MidiPorts ports(MidiConfig{});
    // Cable 2 does not exist here, and codes 0 and 1 carry no MIDI bytes. The transfer is still
    // accepted: such packets are counted as ignored, not held back, so the host would not retry
    // them.
    ASSERT_TRUE(ports.take(bytesOf({packet(0x29, 0x90, 1, 2), packet(0x00, 0x90, 1, 2), packet(0x01, 0x90, 1, 2)}), 0));
    ports.run(10000);
    EXPECT_TRUE(ports.sent().empty());
    EXPECT_EQ(ports.counters().packetsIgnored, 3u);
}

TEST(MidiLoopback, AByteComesBackInOnceItHasWhollyLeft) {
    MidiConfig config;
    config.ports[1].input = MidiInputSource::Loopback;
    MidiPorts ports(config);
    std::vector<uint8_t> room(512);
    constexpr uint64_t kNothingOnItsWay = ~uint64_t(0);
    EXPECT_EQ(ports.quietUntil(0), kNothingOnItsWay) << "a bus may sleep until the host sends";
    ASSERT_TRUE(ports.take(bytesOf({packet(0x19, 0x91, 0x40, 0x7F), packet(0x09, 0x90, 0x40, 0x7F)}), 0));
    // The foretold time may be early but not late: a bus that slept past 960 us would deliver the
    // packet late.
    EXPECT_LE(ports.quietUntil(0), 3 * kMidiByteMicroseconds) << "never later than the packet it foretells";
    EXPECT_GT(ports.quietUntil(0), 0u);
    EXPECT_EQ(ports.give(room, 3 * kMidiByteMicroseconds - 1), 0u) << "the last byte is still on the wire";
    ASSERT_EQ(ports.give(room, 3 * kMidiByteMicroseconds), 4u);
    EXPECT_EQ(std::vector<uint8_t>(room.begin(), room.begin() + 4), (std::vector<uint8_t>{0x19, 0x91, 0x40, 0x7F}))
        << "only cable 1 loops back";
    EXPECT_EQ(ports.give(room, 100000), 0u);
    EXPECT_EQ(ports.quietUntil(100000), kNothingOnItsWay);
}

TEST(MidiFileInput, PlaysFromTheFirstPollAtTheWireRate) {
    const std::string path = ::testing::TempDir() + "midi_ports_input.bin";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const uint8_t bytes[] = {0x90, 0x3C, 0x64, 0x3C, 0x00};
        std::fwrite(bytes, 1, sizeof bytes, f);
        std::fclose(f);
    }
    MidiConfig config;
    config.ports[0].input = MidiInputSource::File;
    config.ports[0].inputFile = path;
    MidiPorts ports(config);
    std::vector<uint8_t> room(512);
    ports.run(50000);
    EXPECT_EQ(ports.quietUntil(50000), 50000u) << "the file waits for a poll to start";
    // This poll returns nothing but starts the file's clock, so the times below count from 50000.
    // The first message is whole after three bytes, at 50960, and the second after two more, at
    // 51600, because it reuses the status 0x90.
    EXPECT_EQ(ports.give(room, 50000), 0u) << "nothing arrives before the host listens";
    EXPECT_LE(ports.quietUntil(50000), 50000 + 3 * kMidiByteMicroseconds);
    EXPECT_GT(ports.quietUntil(50000), 50000u);
    EXPECT_EQ(ports.give(room, 50000 + 3 * kMidiByteMicroseconds - 1), 0u);
    EXPECT_EQ(ports.give(room, 50000 + 3 * kMidiByteMicroseconds), 4u);
    EXPECT_EQ(ports.give(room, 50000 + 5 * kMidiByteMicroseconds), 4u) << "running status";
    EXPECT_EQ(std::vector<uint8_t>(room.begin(), room.begin() + 4), (std::vector<uint8_t>{0x09, 0x90, 0x3C, 0x00}));
    std::remove(path.c_str());
}

// The output buffer is large enough to accept all three bytes, so the loss can only happen on the
// input side. They have looped back by 960 us with no poll in between: two packets fill the queue,
// the third is dropped, and the poll at 10000 gets 8 bytes.
TEST(MidiInputQueue, DropsAndCountsWhatFindsItFull) {
    MidiConfig config;
    config.ports[0].input = MidiInputSource::Loopback;
    config.inputQueuePackets = 2;
    config.outputBufferBytes = 64;
    MidiPorts ports(config);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ports.take(bytesOf({packet(0x0F, 0xF8)}), 0));
    std::vector<uint8_t> room(512);
    EXPECT_EQ(ports.give(room, 10000), 8u);
    EXPECT_EQ(ports.counters().inputPacketsDropped, 1u);
}

}  // namespace
