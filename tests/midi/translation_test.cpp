// The translation between MIDI bytes and USB-MIDI event packets: the packets
// each byte sequence gives, refusals of the send queue in the middle of a
// message, the bytes each received packet gives, and random streams that
// must come back as the same messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "driver/midi/midi_translation.h"
#include "tests/support/midi_streams.h"

namespace {

using velmo::MidiPacketQueue;
using velmo::MidiParserState;
using velmo::testing::hexText;
using velmo::testing::MidiBytes;

using Packet = std::vector<uint8_t>;  // 4 bytes

// Unpacks through the driver's own helper, so the expected packets can be written in wire order
// without repeating how a ULONG holds them. The first byte carries the cable and the code index,
// the other three the MIDI bytes.
Packet bytesOf(ULONG word) {
    UCHAR p[4];
    velmo::MidiPacketBytes(word, p);
    return {p[0], p[1], p[2], p[3]};
}

std::string packetsText(const std::vector<Packet>& packets) {
    std::string text;
    for (const Packet& p : packets) text += (text.empty() ? "" : ", ") + hexText(p);
    return text;
}

// A send queue that records what it took and refuses the packets whose
// numbers (0 = the first offered) are listed, each once.
class RecordingQueue final : public MidiPacketQueue {
public:
    std::vector<Packet> taken;
    // A test fills this before feeding. An entry is overwritten once it has been used, so each one
    // causes a single refusal.
    std::vector<size_t> refuse;

    bool QueuePacket(ULONG word) override {
        // Counts offers, not accepted packets, so a retried packet gets a new number. With refuse
        // = {1}, the second packet is turned away as number 1 and accepted as number 2 when it is
        // offered again.
        const size_t number = offered_++;
        for (size_t& r : refuse) {
            if (r == number) {
                r = SIZE_MAX;
                return false;
            }
        }
        taken.push_back(bytesOf(word));
        return true;
    }

private:
    size_t offered_ = 0;
};

// Keeps one parser state across calls to feed(), so a message may be split between them. The queue
// is public: tests set its refusals beforehand and read the accepted packets afterwards.
class Translator {
public:
    explicit Translator(ULONG cable = 0) : cable_(cable) { velmo::ResetParser(state_); }

    // Returns the consumed count of one call.
    ULONG feed(const MidiBytes& bytes) {
        ULONG consumed = 0;
        // A queue that refuses a packet does not make the call fail; it still returns true, and
        // only a consumed count below the input's size shows that it stopped early.
        EXPECT_TRUE(velmo::TranslateToPackets(state_, cable_, bytes.data(), ULONG(bytes.size()), queue, consumed));
        return consumed;
    }

    RecordingQueue queue;

private:
    MidiParserState state_{};
    ULONG cable_;
};

struct TranslationCase {
    const char* name;
    ULONG cable;
    MidiBytes input;
    std::vector<Packet> packets;
};

// A packet's first byte has the cable in its high nibble and the code index in its low one, so a
// note on is 0x09 on cable 0 and 0x19 on cable 1. SysEx goes out in threes under 0x04, and its end
// under 0x05, 0x06 or 0x07 for one, two or three last bytes; unused bytes are zero. A song
// position leaves the running status in place: after F2 10 20 a lone 3E gives no packet yet, and
// 3E 01 completes a note under the earlier 0x90.
const TranslationCase kTranslationCases[] = {
    {"NoteOn", 0, {0x90, 0x3C, 0x64}, {{0x09, 0x90, 0x3C, 0x64}}},
    {"RunningStatus", 0, {0x90, 0x3C, 0x64, 0x3E, 0x00}, {{0x09, 0x90, 0x3C, 0x64}, {0x09, 0x90, 0x3E, 0x00}}},
    {"ProgramChange", 0, {0xC5, 0x07}, {{0x0C, 0xC5, 0x07, 0x00}}},
    {"ChannelPressureRunning", 0, {0xD2, 0x10, 0x11}, {{0x0D, 0xD2, 0x10, 0x00}, {0x0D, 0xD2, 0x11, 0x00}}},
    {"SysExSixBytes", 0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, {{0x04, 0xF0, 0x7E, 0x7F}, {0x07, 0x09, 0x01, 0xF7}}},
    {"SysExEndAtThree", 0, {0xF0, 0x01, 0xF7}, {{0x07, 0xF0, 0x01, 0xF7}}},
    {"SysExEndAtTwo", 0, {0xF0, 0xF7}, {{0x06, 0xF0, 0xF7, 0x00}}},
    {"SysExEndAtOne",
     0,
     {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7},
     {{0x04, 0xF0, 0x01, 0x02}, {0x04, 0x03, 0x04, 0x05}, {0x05, 0xF7, 0x00, 0x00}}},
    {"Clock", 0, {0xF8}, {{0x0F, 0xF8, 0x00, 0x00}}},
    {"SongPositionThenRunningStatus",
     0,
     {0x90, 0x3C, 0x64, 0xF2, 0x10, 0x20, 0x3E},
     {{0x09, 0x90, 0x3C, 0x64}, {0x03, 0xF2, 0x10, 0x20}}},
    {"SongPositionContinuedChannel",
     0,
     {0x90, 0x3C, 0x64, 0xF2, 0x10, 0x20, 0x3E, 0x01},
     {{0x09, 0x90, 0x3C, 0x64}, {0x03, 0xF2, 0x10, 0x20}, {0x09, 0x90, 0x3E, 0x01}}},
    {"QuarterFrame", 0, {0xF1, 0x05}, {{0x02, 0xF1, 0x05, 0x00}}},
    {"SongSelect", 0, {0xF3, 0x05}, {{0x02, 0xF3, 0x05, 0x00}}},
    {"TuneRequest", 0, {0xF6}, {{0x05, 0xF6, 0x00, 0x00}}},
    {"DataOnlyAfterReset", 0, {0x10, 0x20, 0x30}, {}},
    {"Cable1NoteOn", 1, {0x90, 0x3C, 0x64}, {{0x19, 0x90, 0x3C, 0x64}}},
    {"Cable1ProgramChange", 1, {0xC5, 0x07}, {{0x1C, 0xC5, 0x07, 0x00}}},
    {"Cable1SysEx", 1, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, {{0x14, 0xF0, 0x7E, 0x7F}, {0x17, 0x09, 0x01, 0xF7}}},
    {"Cable1Clock", 1, {0xF8}, {{0x1F, 0xF8, 0x00, 0x00}}},
    // Real time inside other messages goes out at once; what it interrupted carries on.
    {"ClockInsideSysEx",
     0,
     {0xF0, 0x01, 0xF8, 0x02, 0x03, 0x04, 0xF7},
     {{0x0F, 0xF8, 0x00, 0x00}, {0x04, 0xF0, 0x01, 0x02}, {0x07, 0x03, 0x04, 0xF7}}},
    {"ActiveSensingBetweenSysExPackets",
     0,
     {0xF0, 0x01, 0x02, 0xFE, 0x03, 0xF7},
     {{0x04, 0xF0, 0x01, 0x02}, {0x0F, 0xFE, 0x00, 0x00}, {0x06, 0x03, 0xF7, 0x00}}},
    {"ClockInsideNoteOn", 0, {0x90, 0x3C, 0xF8, 0x64}, {{0x0F, 0xF8, 0x00, 0x00}, {0x09, 0x90, 0x3C, 0x64}}},
    {"ClockInsideSongPosition", 0, {0xF2, 0x10, 0xF8, 0x20}, {{0x0F, 0xF8, 0x00, 0x00}, {0x03, 0xF2, 0x10, 0x20}}},
    // A status byte inside a SysEx ends it; the bytes it collected go out first.
    {"NoteOnEndsSysEx",
     0,
     {0xF0, 0x01, 0x02, 0x03, 0x04, 0x90, 0x3C, 0x64},
     {{0x04, 0xF0, 0x01, 0x02}, {0x06, 0x03, 0x04, 0x00}, {0x09, 0x90, 0x3C, 0x64}}},
    {"NoteOnEndsSysExRightAfterStart",
     0,
     {0xF0, 0x90, 0x3C, 0x64},
     {{0x05, 0xF0, 0x00, 0x00}, {0x09, 0x90, 0x3C, 0x64}}},
    {"NoteOnEndsSysExOnPacketBoundary",
     0,
     {0xF0, 0x01, 0x02, 0x90, 0x3C, 0x64},
     {{0x04, 0xF0, 0x01, 0x02}, {0x09, 0x90, 0x3C, 0x64}}},
    {"TuneRequestEndsSysEx", 0, {0xF0, 0x01, 0xF6}, {{0x06, 0xF0, 0x01, 0x00}, {0x05, 0xF6, 0x00, 0x00}}},
    {"SysExStartEndsSysEx",
     0,
     {0xF0, 0x01, 0x02, 0x03, 0xF0, 0x04, 0xF7},
     {{0x04, 0xF0, 0x01, 0x02}, {0x05, 0x03, 0x00, 0x00}, {0x07, 0xF0, 0x04, 0xF7}}},
    {"DataAfterSysExEndedByStatusIsChannelData",
     0,
     {0xF0, 0x01, 0xC0, 0x05, 0x06},
     {{0x06, 0xF0, 0x01, 0x00}, {0x0C, 0xC0, 0x05, 0x00}, {0x0C, 0xC0, 0x06, 0x00}}},
    // An end of exclusive with none open goes out alone.
    {"StrayEndOfExclusiveAfterReset", 0, {0xF7}, {{0x05, 0xF7, 0x00, 0x00}}},
    {"StrayEndOfExclusiveAfterTuneRequest", 0, {0xF6, 0xF7}, {{0x05, 0xF6, 0x00, 0x00}, {0x05, 0xF7, 0x00, 0x00}}},
    {"StrayEndOfExclusiveAfterSongPosition",
     0,
     {0xF2, 0x01, 0x02, 0xF7},
     {{0x03, 0xF2, 0x01, 0x02}, {0x05, 0xF7, 0x00, 0x00}}},
};

class TranslationTable : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(TranslationTable, GivesThePackets) {
    const TranslationCase& c = GetParam();
    Translator t(c.cable);
    // Every byte counts as consumed, even when it completes nothing: in
    // SongPositionThenRunningStatus the last 0x3E waits in the parser state, yet all 7 bytes are
    // taken.
    EXPECT_EQ(t.feed(c.input), c.input.size());
    EXPECT_EQ(t.queue.taken, c.packets) << "input " << hexText(c.input) << "\n got      " << packetsText(t.queue.taken)
                                        << "\n expected " << packetsText(c.packets);
}

// Puts a call boundary between all the bytes of each row, so whatever the parser remembers of an
// unfinished message must live in its state and not in the input buffer. The packets have to be
// the same as for one whole call.
TEST_P(TranslationTable, GivesThePacketsOneByteAtATime) {
    const TranslationCase& c = GetParam();
    Translator t(c.cable);
    for (const uint8_t b : c.input) EXPECT_EQ(t.feed({b}), 1u);
    EXPECT_EQ(t.queue.taken, c.packets) << "got " << packetsText(t.queue.taken);
}

// The row's name becomes part of the test's name, so names must be unique within the table and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Translation, TranslationTable, ::testing::ValuesIn(kTranslationCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Translation, RefusesANullBufferOrNoBytes) {
    MidiParserState state{};
    RecordingQueue queue;
    const UCHAR byte = 0xF8;
    // A nonzero start shows that the count is set to 0 even when the call fails; it is set again
    // before the second call for the same reason.
    ULONG consumed = 7;
    EXPECT_FALSE(velmo::TranslateToPackets(state, 0, nullptr, 3, queue, consumed));
    EXPECT_EQ(consumed, 0u);
    consumed = 7;
    EXPECT_FALSE(velmo::TranslateToPackets(state, 0, &byte, 0, queue, consumed));
    EXPECT_EQ(consumed, 0u);
    EXPECT_TRUE(queue.taken.empty());
}

// A refused packet ends the call short; the next call, starting at the first
// byte not consumed, sends that packet and goes on, reading no byte twice.
struct RefusalCase {
    const char* name;
    MidiBytes input;
    size_t refused;               // number of the packet the queue refuses
    ULONG consumed;               // by the first call
    std::vector<Packet> packets;  // all, after the retry
};

// The byte that would complete a refused packet is not consumed, while those before it stay in the
// parser. In SecondNoteOfRunningStatus 0x3E is held and 0x00 triggers packet 1, so the first call
// takes 4 bytes and the retry starts at 0x00. One byte can also cause two packets: in
// TuneRequestAfterSysExEnd 0xF6 first closes the SysEx (packet 0, taken) and then sends itself
// (packet 1, refused). The count stays at 2, and the retry reads 0xF6 again without sending the
// closing packet twice.
const RefusalCase kRefusalCases[] = {
    {"SecondNoteOfRunningStatus",
     {0x90, 0x3C, 0x64, 0x3E, 0x00},
     1,
     4,
     {{0x09, 0x90, 0x3C, 0x64}, {0x09, 0x90, 0x3E, 0x00}}},
    {"FirstNote", {0x90, 0x3C, 0x64, 0x3E, 0x00}, 0, 2, {{0x09, 0x90, 0x3C, 0x64}, {0x09, 0x90, 0x3E, 0x00}}},
    {"QuarterFrameThenNote",
     {0x90, 0x3C, 0x64, 0xF1, 0x05, 0x3E, 0x01},
     1,
     4,
     {{0x09, 0x90, 0x3C, 0x64}, {0x02, 0xF1, 0x05, 0x00}, {0x09, 0x90, 0x3E, 0x01}}},
    {"SysExContinuation",
     {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7},
     1,
     5,
     {{0x04, 0xF0, 0x01, 0x02}, {0x04, 0x03, 0x04, 0x05}, {0x05, 0xF7, 0x00, 0x00}}},
    {"SysExEnd", {0xF0, 0x01, 0xF7}, 0, 2, {{0x07, 0xF0, 0x01, 0xF7}}},
    {"ClockInsideSysEx",
     {0xF0, 0x01, 0xF8, 0x02, 0xF7},
     0,
     2,
     {{0x0F, 0xF8, 0x00, 0x00}, {0x04, 0xF0, 0x01, 0x02}, {0x05, 0xF7, 0x00, 0x00}}},
    {"EndOfSysExForAStatus",
     {0xF0, 0x01, 0x90, 0x3C, 0x64},
     0,
     2,
     {{0x06, 0xF0, 0x01, 0x00}, {0x09, 0x90, 0x3C, 0x64}}},
    {"TuneRequestAfterSysExEnd",
     {0xF0, 0x01, 0xF6, 0x90, 0x3C, 0x64},
     1,
     2,
     {{0x06, 0xF0, 0x01, 0x00}, {0x05, 0xF6, 0x00, 0x00}, {0x09, 0x90, 0x3C, 0x64}}},
};

class RefusalTable : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTable, TheRetrySendsEverythingOnce) {
    const RefusalCase& c = GetParam();
    Translator t;
    t.queue.refuse = {c.refused};
    const ULONG first = t.feed(c.input);
    EXPECT_EQ(first, c.consumed);
    // The retry must start exactly at the first unconsumed byte: starting earlier would feed the
    // parser bytes it already holds, starting later would lose the one that completes the packet.
    const MidiBytes rest(c.input.begin() + first, c.input.end());
    // The only listed refusal was used up by the first call, so the rest must go through in one
    // go.
    EXPECT_EQ(t.feed(rest), rest.size());
    EXPECT_EQ(t.queue.taken, c.packets) << "got " << packetsText(t.queue.taken);
}

INSTANTIATE_TEST_SUITE_P(Translation, RefusalTable, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Translation, AQueueThatRefusesEverythingConsumesNothingButDataWithoutStatus) {
    Translator t;
    // The three calls below make one offer each, numbers 0 to 2, so the list covers them all.
    t.queue.refuse = {0, 1, 2, 3};
    EXPECT_EQ(t.feed({0x10, 0x90, 0x3C, 0x64}), 3u);  // the stray data byte, the status and one data byte
    // The parser still holds 0x90 and 0x3C, so this byte completes the same packet again. It is
    // refused again, and the byte stays unconsumed.
    EXPECT_EQ(t.feed({0x64}), 0u);
    // A real-time byte sent in place of the retry gets its own packet, which is refused too, so it
    // is not consumed either.
    EXPECT_EQ(t.feed({0xF8}), 0u);
    EXPECT_TRUE(t.queue.taken.empty());
}

TEST(Translation, ResetForgetsRunningStatusAndAnOpenSysEx) {
    MidiParserState state{};
    RecordingQueue queue;
    ULONG consumed = 0;
    // Leaves two things behind in the parser: running status 0x90 and an open SysEx holding F0 01,
    // too short to have given a packet.
    const MidiBytes before = {0x90, 0x3C, 0x64, 0xF0, 0x01};
    ASSERT_TRUE(velmo::TranslateToPackets(state, 0, before.data(), ULONG(before.size()), queue, consumed));
    velmo::ResetParser(state);
    // Without the reset, 0x02 would complete the packet 04 F0 01 02. After it, both data bytes
    // belong to nothing and are dropped, and 0xF7 goes out alone as a stray end.
    const MidiBytes after = {0x02, 0x03, 0xF7};
    ASSERT_TRUE(velmo::TranslateToPackets(state, 0, after.data(), ULONG(after.size()), queue, consumed));
    EXPECT_EQ(queue.taken, (std::vector<Packet>{{0x09, 0x90, 0x3C, 0x64}, {0x05, 0xF7, 0x00, 0x00}}))
        << packetsText(queue.taken);
}

// Received packets -----------------------------------------------------------------------

struct PacketCase {
    Packet packet;
    MidiBytes bytes;
};

// The code index alone decides how many bytes come out, and all sixteen values appear here. Codes
// 0x5 and 0xF give one byte, 0x2, 0x6, 0xC and 0xD give two, 0x1 gives none and the others three.
// So 05 F7 00 00 gives just F7, with its padding left out.
const PacketCase kPacketCases[] = {
    {{0x0B, 0xB0, 0x07, 0x7F}, {0xB0, 0x07, 0x7F}},
    {{0x0F, 0xFE, 0x00, 0x00}, {0xFE}},
    {{0x01, 0x11, 0x22, 0x33}, {}},
    {{0x02, 0xF1, 0x05, 0x00}, {0xF1, 0x05}},
    {{0x03, 0xF2, 0x10, 0x20}, {0xF2, 0x10, 0x20}},
    {{0x04, 0xF0, 0x7E, 0x7F}, {0xF0, 0x7E, 0x7F}},
    {{0x05, 0xF7, 0x00, 0x00}, {0xF7}},
    {{0x06, 0x01, 0xF7, 0x00}, {0x01, 0xF7}},
    {{0x07, 0x01, 0x02, 0xF7}, {0x01, 0x02, 0xF7}},
    {{0x08, 0x80, 0x3C, 0x00}, {0x80, 0x3C, 0x00}},
    {{0x09, 0x90, 0x3C, 0x64}, {0x90, 0x3C, 0x64}},
    {{0x0A, 0xA0, 0x3C, 0x10}, {0xA0, 0x3C, 0x10}},
    {{0x0C, 0xC5, 0x07, 0x00}, {0xC5, 0x07}},
    {{0x0D, 0xD5, 0x07, 0x00}, {0xD5, 0x07}},
    {{0x0E, 0xE0, 0x00, 0x40}, {0xE0, 0x00, 0x40}},
    {{0x00, 0x01, 0x02, 0x03}, {0x01, 0x02, 0x03}},
    // The cable nibble does not matter.
    {{0x39, 0x90, 0x3C, 0x64}, {0x90, 0x3C, 0x64}},
    {{0x1F, 0xF8, 0x00, 0x00}, {0xF8}},
};

TEST(PacketToBytes, GivesTheBytesOfEachCodeIndex) {
    for (const PacketCase& c : kPacketCases) {
        const UCHAR p[4] = {c.packet[0], c.packet[1], c.packet[2], c.packet[3]};
        const ULONG word = velmo::MidiPacketWord(p);
        // The fill value shows any write beyond the reported length. Together with the odd
        // starting length it also covers the 0x01 packet, which succeeds with length 0 and must
        // leave all four bytes alone.
        UCHAR out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        ULONG length = 99;
        ASSERT_TRUE(velmo::PacketToBytes(&word, out, 4, length)) << hexText(c.packet);
        EXPECT_EQ(MidiBytes(out, out + length), c.bytes) << hexText(c.packet);
        for (ULONG k = length; k < 4; ++k) EXPECT_EQ(out[k], 0xAA) << "wrote past the length of " << hexText(c.packet);
    }
}

TEST(PacketToBytes, RefusesNullsAndTooSmallOutputs) {
    const UCHAR p[4] = {0x09, 0x90, 0x3C, 0x64};
    const ULONG word = velmo::MidiPacketWord(p);
    UCHAR out[4] = {};
    // Nonzero, so that the first refusal can be seen to clear it.
    ULONG length = 9;
    EXPECT_FALSE(velmo::PacketToBytes(nullptr, out, 4, length));
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(velmo::PacketToBytes(&word, nullptr, 4, length));
    // The capacity is compared with what the packet needs, not with a fixed four bytes: a note on
    // is refused for 0 and 2, while the clock below is accepted for 1.
    EXPECT_FALSE(velmo::PacketToBytes(&word, out, 0, length));
    // Three bytes do not fit in two: nothing is written.
    EXPECT_FALSE(velmo::PacketToBytes(&word, out, 2, length));
    EXPECT_EQ(out[0], 0);
    // One byte fits in one.
    const UCHAR clock[4] = {0x0F, 0xF8, 0, 0};
    const ULONG clockWord = velmo::MidiPacketWord(clock);
    EXPECT_TRUE(velmo::PacketToBytes(&clockWord, out, 1, length));
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(out[0], 0xF8);
}

// Round trip -------------------------------------------------------------------------------

// Bytes through the translation and back, with the queue refusing about one
// packet in `refuseOneIn` (never when 0) and every refused call retried from
// its first unconsumed byte, the way the miniport retries.
MidiBytes throughPackets(const MidiBytes& input, uint32_t seed, uint32_t refuseOneIn) {
    MidiParserState state{};
    velmo::ResetParser(state);
    // One generator drives both the refusals and the call sizes, so a seed replays the whole run.
    // The queue keeps a reference to it; a copy would repeat the numbers drawn for the sizes.
    std::mt19937 random(seed);
    class Queue final : public MidiPacketQueue {
    public:
        Queue(std::mt19937& random, uint32_t refuseOneIn) : random_(random), refuseOneIn_(refuseOneIn) {}
        bool QueuePacket(ULONG word) override {
            // The test for 0 comes first: it avoids a remainder by zero and draws no random number
            // when refusals are off.
            if (refuseOneIn_ && random_() % refuseOneIn_ == 0) return false;
            words.push_back(word);
            return true;
        }
        std::vector<ULONG> words;

    private:
        std::mt19937& random_;
        uint32_t refuseOneIn_;
    } queue(random, refuseOneIn);
    size_t at = 0;
    // A call may consume nothing when its first byte's packet is refused; the loop then tries
    // again from the same place with a fresh draw. It ends only because some draws accept, so
    // refuseOneIn must not be 1, which would refuse every packet forever.
    while (at < input.size()) {
        // Calls of random sizes, as events of random lengths arrive.
        const size_t chunk = 1 + random() % 40;
        const ULONG count = ULONG(std::min(chunk, input.size() - at));
        ULONG consumed = 0;
        // Cable 1 rather than 0, so that the check on the cable nibble below cannot pass on a
        // nibble that was never set.
        EXPECT_TRUE(velmo::TranslateToPackets(state, 1, input.data() + at, count, queue, consumed));
        at += consumed;
    }
    MidiBytes output;
    for (const ULONG word : queue.words) {
        UCHAR bytes[4];
        ULONG length = 0;
        EXPECT_TRUE(velmo::PacketToBytes(&word, bytes, 4, length));
        // The packet's first byte is the lowest byte of the word, with the cable in bits 4 to 7.
        // PacketToBytes ignores the cable, so a wrong one would not show in the output bytes.
        EXPECT_EQ(word & 0xF0, 0x10u) << "cable";
        output.insert(output.end(), bytes, bytes + length);
    }
    return output;
}

// The seed picks both the stream and the way it is cut into calls, so the number in the failure
// message is enough to repeat a failing run. No packet is refused here; only the splitting is put
// to the test.
TEST(TranslationRoundTrip, RandomStreamsComeBackAsTheSameMessages) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        const MidiBytes input = velmo::testing::randomMidiStream(seed, 150);
        const std::string mismatch = velmo::testing::midiRoundTripMismatch(
            input, [&](const MidiBytes& bytes) { return throughPackets(bytes, seed, 0); });
        ASSERT_EQ(mismatch, "") << "seed " << seed;
    }
}

// The same 200 streams, now with about one offer in three refused. Any byte lost or sent twice by
// a retry would change the messages and show up as a mismatch.
TEST(TranslationRoundTrip, RandomStreamsSurviveRefusals) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        const MidiBytes input = velmo::testing::randomMidiStream(seed, 150);
        const std::string mismatch = velmo::testing::midiRoundTripMismatch(
            input, [&](const MidiBytes& bytes) { return throughPackets(bytes, seed, 3); });
        ASSERT_EQ(mismatch, "") << "seed " << seed;
    }
}

// The comparison itself must see a lost, changed or reordered message.
TEST(TranslationRoundTrip, TheComparisonSeesDamage) {
    // Two notes, the second under running status, then a SysEx F0 01 02 F7 with a clock inside it,
    // then a program change.
    const MidiBytes input = {0x90, 0x3C, 0x64, 0x3E, 0x00, 0xF0, 0x01, 0xF8, 0x02, 0xF7, 0xC0, 0x05};
    const auto same = [](const MidiBytes& b) { return b; };
    // What the packets make of this input: the second note gets its status 0x90 written out, and
    // the clock moves ahead of the SysEx because F0 01 was still being collected when it arrived.
    // The bytes differ but the messages do not, so this must count as equal.
    const auto expanded = [](const MidiBytes&) {
        return MidiBytes{0x90, 0x3C, 0x64, 0x90, 0x3E, 0x00, 0xF8, 0xF0, 0x01, 0x02, 0xF7, 0xC0, 0x05};
    };
    // Has the same allowed shift of the clock as above, but the SysEx has lost its 0x01.
    const auto lostSysExByte = [](const MidiBytes&) {
        return MidiBytes{0x90, 0x3C, 0x64, 0x3E, 0x00, 0xF8, 0xF0, 0x02, 0xF7, 0xC0, 0x05};
    };
    // Nothing is missing here; the two notes have only changed places, so just a check of the
    // order can catch it.
    const auto swapped = [](const MidiBytes&) {
        return MidiBytes{0x90, 0x3E, 0x00, 0x3C, 0x64, 0xF0, 0x01, 0xF8, 0x02, 0xF7, 0xC0, 0x05};
    };
    const auto lastLost = [](const MidiBytes&) {
        return MidiBytes{0x90, 0x3C, 0x64, 0x3E, 0x00, 0xF0, 0x01, 0xF8, 0x02, 0xF7};
    };
    // A real-time byte after the status that cut a SysEx short, re-packed
    // into packets, comes before the SysEx's last byte; still the same messages.
    const auto cutShortRepacked = [](const MidiBytes&) {
        return MidiBytes{0x90, 0x3C, 0x64, 0x3E, 0x00, 0xF0, 0x01, 0xF8,
                         0x02, 0xF7, 0xF0, 0x03, 0xFE, 0x04, 0xC0, 0x05};
    };
    // The status 0xC0 ends the SysEx after 0x04, and 0xFE arrives between that status and its data
    // byte 0x05.
    const MidiBytes cutShort = {0x90, 0x3C, 0x64, 0x3E, 0x00, 0xF0, 0x01, 0xF8,
                                0x02, 0xF7, 0xF0, 0x03, 0x04, 0xC0, 0xFE, 0x05};
    EXPECT_EQ(velmo::testing::midiRoundTripMismatch(cutShort, cutShortRepacked), "");
    EXPECT_EQ(velmo::testing::midiRoundTripMismatch(input, same), "");
    EXPECT_EQ(velmo::testing::midiRoundTripMismatch(input, expanded), "");
    // An empty text means no mismatch. These last three matter most: a comparison that always
    // returned an empty text would pass every check above and let the random round trips succeed
    // whatever the translation did.
    EXPECT_NE(velmo::testing::midiRoundTripMismatch(input, lostSysExByte), "");
    EXPECT_NE(velmo::testing::midiRoundTripMismatch(input, swapped), "");
    EXPECT_NE(velmo::testing::midiRoundTripMismatch(input, lastLost), "");
}

}  // namespace
