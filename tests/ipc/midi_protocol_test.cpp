// The MIDI stream messages: every field through encode and decode, each
// type's length rules in the header, and every decoder against cut-short,
// overlong and out-of-range input.
#include <gtest/gtest.h>

#include "platform/ipc/protocol.h"
#include "tests/ipc/payload_checks.h"
#include "tests/ipc/midi_pieces.h"

namespace ipc {
namespace {

using testing::checkedHeader;
using testing::DecodeCase;
using testing::expectOnlyWholePayloadsDecode;

using testing::piece;
using testing::samePieces;

// Passes each MIDI payload through its encoder and straight into the matching decoder, then
// compares the fields. The output variables are shared between the steps, so each expected value
// differs from what an earlier step left behind wherever a stale one could hide a field that was
// not written. Values wider than 32 bits and lists with unlike entries make a cut or swapped field
// show.
TEST(MidiPayloads, EveryFieldRoundTrips) {
    NTSTATUS status = STATUS_SUCCESS;
    uint64_t hostUs = 0;
    // The three entries cover both directions, send only and receive only, so exchanged flags
    // would show. The port numbers have gaps, so a number rebuilt from the position in the list
    // would fail.
    const std::vector<midi::PortInfo> ports = {
        {0, "MIDI 1", true, true}, {7, "out only", true, false}, {15, "in only", false, true}};
    std::vector<midi::PortInfo> gotPorts;
    ASSERT_TRUE(
        decodeMidiPortsReply(encodeMidiPortsReply(STATUS_SUCCESS, 0x123456789ABCull, ports), status, hostUs, gotPorts));
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(hostUs, 0x123456789ABCull);
    EXPECT_EQ(gotPorts, ports);

    uint32_t port = 0;
    midi::Direction direction{};
    ASSERT_TRUE(decodeMidiOpen(encodeMidiOpen(15, midi::Direction::Capture), port, direction));
    EXPECT_EQ(port, 15u);
    EXPECT_EQ(direction, midi::Direction::Capture);

    // A failure status travels with the other fields filled in, so the decoder must read them
    // whatever the status is. The time needs 40 bits; cut to 32 it would come back as 0xFFFFFF01.
    uint32_t most = 0;
    ASSERT_TRUE(
        decodeMidiOpenReply(encodeMidiOpenReply(STATUS_NO_SUCH_DEVICE, 512, 0xFFFFFFFF01ull), status, most, hostUs));
    EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(most, 512u);
    EXPECT_EQ(hostUs, 0xFFFFFFFF01ull);

    const std::vector<uint8_t> sysex = {0xF0, 0x7E, 0x00, 0x09, 0x01, 0xF7};
    uint32_t waitMs = 0;
    uint64_t timeUs = 0;
    std::span<const uint8_t> bytes;
    // Kept in a named vector because the decoded bytes are a span, which owns no storage; they are
    // still read after the decode call has ended.
    const std::vector<uint8_t> send = encodeMidiSend(750, 0x8000000000000001ull, sysex);
    ASSERT_TRUE(decodeMidiSend(send, waitMs, timeUs, bytes));
    EXPECT_EQ(waitMs, 750u);
    EXPECT_EQ(timeUs, 0x8000000000000001ull) << "all 64 bits of a presentation time";
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), sysex);

    uint32_t accepted = 0;
    // A timeout can come with a count: both have to arrive, so a sender can tell how far it got.
    ASSERT_TRUE(decodeMidiSendReply(encodeMidiSendReply(STATUS_TIMEOUT, 300), status, accepted));
    EXPECT_EQ(status, STATUS_TIMEOUT);
    EXPECT_EQ(accepted, 300u);

    ASSERT_TRUE(decodeMidiDrain(encodeMidiDrain(0xFFFFFFFF), waitMs));
    EXPECT_EQ(waitMs, 0xFFFFFFFFu) << "a wait travels as asked; the host caps it";

    uint32_t maxPieces = 0;
    ASSERT_TRUE(decodeMidiReceive(encodeMidiReceive(20, kMaxMidiPieces), waitMs, maxPieces));
    EXPECT_EQ(waitMs, 20u);
    EXPECT_EQ(maxPieces, kMaxMidiPieces) << "the most a reply can carry";

    // Lengths of one to four bytes, with times out of order: the decoder must keep the order of
    // the list and not sort it.
    const std::vector<midi::Received> pieces = {piece(1, {0xF8}), piece(2, {0xC0, 0x05}),
                                                piece(0xFFFFFFFFFFull, {0x90, 0x3C, 0x64}),
                                                piece(3, {0xF0, 0x01, 0x02, 0x03})};
    std::vector<midi::Received> gotPieces;
    ASSERT_TRUE(decodeMidiReceiveReply(encodeMidiReceiveReply(STATUS_SUCCESS, pieces), status, gotPieces));
    EXPECT_TRUE(samePieces(gotPieces, pieces));

    // All six values differ, so two exchanged counters would show. Three of them pass 32 bits:
    // 0x100000001 would shrink to 1 if cut.
    const midi::Counters counters{0x100000001ull, 2, 0x300000003ull, 4, 0x500000005ull, 0xFFFFFFFF};
    midi::Counters gotCounters;
    ASSERT_TRUE(decodeMidiCountersReply(encodeMidiCountersReply(STATUS_SUCCESS, counters), status, gotCounters));
    EXPECT_EQ(gotCounters, counters);
}

// Pairs a well-formed payload of each kind with its decoder and leaves the cutting and lengthening
// to expectOnlyWholePayloadsDecode. The lambdas write into shared variables whose contents are not
// looked at; only the decoder's verdict counts.
TEST(MidiPayloads, CutShortOrOverlongIsRefused) {
    NTSTATUS status;
    uint32_t a, b;
    uint64_t t;
    midi::Direction direction;
    std::vector<midi::PortInfo> ports;
    std::vector<midi::Received> pieces;
    midi::Counters counters;
    std::span<const uint8_t> bytes;
    const midi::Received one[] = {piece(9, {0x90, 0x3C, 0x64})};
    // The send is the one case marked false. Its MIDI bytes run to the end of the payload, so
    // extra bytes make a longer send and not a malformed one. The other payloads have a length
    // settled by their type or by what they contain.
    const DecodeCase cases[] = {
        {"ports reply", encodeMidiPortsReply(STATUS_SUCCESS, 5, {{0, "MIDI 1", true, true}}),
         [&](auto p) { return decodeMidiPortsReply(p, status, t, ports); }, true},
        {"open", encodeMidiOpen(0, midi::Direction::Render), [&](auto p) { return decodeMidiOpen(p, a, direction); },
         true},
        {"open reply", encodeMidiOpenReply(STATUS_SUCCESS, 512, 5),
         [&](auto p) { return decodeMidiOpenReply(p, status, a, t); }, true},
        {"send", encodeMidiSend(5, 6, {}), [&](auto p) { return decodeMidiSend(p, a, t, bytes); }, false},
        {"send reply", encodeMidiSendReply(STATUS_SUCCESS, 3),
         [&](auto p) { return decodeMidiSendReply(p, status, a); }, true},
        {"drain", encodeMidiDrain(5), [&](auto p) { return decodeMidiDrain(p, a); }, true},
        {"receive", encodeMidiReceive(5, 64), [&](auto p) { return decodeMidiReceive(p, a, b); }, true},
        {"receive reply", encodeMidiReceiveReply(STATUS_SUCCESS, one),
         [&](auto p) { return decodeMidiReceiveReply(p, status, pieces); }, true},
        {"counters reply", encodeMidiCountersReply(STATUS_SUCCESS, {}),
         [&](auto p) { return decodeMidiCountersReply(p, status, counters); }, true},
    };
    expectOnlyWholePayloadsDecode(cases);
}

// Most cases here start from a good encoding and change single bytes at fixed offsets, so a change
// to the payload layout means working these offsets out again.
TEST(MidiPayloads, ValuesOutOfRangeAreRefused) {
    NTSTATUS status;
    uint32_t a, b;
    uint64_t t;
    midi::Direction direction;
    std::span<const uint8_t> bytes;
    std::vector<midi::PortInfo> ports;
    std::vector<midi::Received> pieces;

    std::vector<uint8_t> badDirection = encodeMidiOpen(0, midi::Direction::Render);
    // The port number fills bytes 0 to 3, so byte 4 is the low byte of the direction.
    badDirection[4] = 2;
    EXPECT_FALSE(decodeMidiOpen(badDirection, a, direction)) << "neither render nor capture";

    // The encoder has to pass the excessive value through unchanged, or the decoder's own limit
    // would not be reached.
    EXPECT_FALSE(decodeMidiReceive(encodeMidiReceive(0, kMaxMidiPieces + 1), a, b)) << "more than a reply carries";
    EXPECT_FALSE(decodeMidiOpenReply(encodeMidiOpenReply(STATUS_SUCCESS, kMaxMidiSendBytes + 1, 0), status, a, t))
        << "a send larger than a message could carry";

    std::vector<uint8_t> tooMuch = encodeMidiSend(0, 0, {});
    // The empty send is just the 12 bytes of wait and time, so this leaves one MIDI byte more than
    // the limit.
    tooMuch.resize(tooMuch.size() + kMaxMidiSendBytes + 1);
    EXPECT_FALSE(decodeMidiSend(tooMuch, a, t, bytes));

    // The ports reply: a count past the limit, flags nobody defined, a name with a NUL.
    std::vector<uint8_t> manyPorts = encodeMidiPortsReply(STATUS_SUCCESS, 0, {});
    // The count follows a 4-byte status and an 8-byte time, which puts its low byte at 12.
    manyPorts[12] = uint8_t(kMaxMidiPorts + 1);
    EXPECT_FALSE(decodeMidiPortsReply(manyPorts, status, t, ports));
    std::vector<uint8_t> badFlags = encodeMidiPortsReply(STATUS_SUCCESS, 0, {{0, "x", true, true}});
    // The first port starts at byte 16 with its 4-byte number, so its flags are at 20. The OR
    // keeps the valid flags and adds an undefined one.
    badFlags[20] |= 4;
    EXPECT_FALSE(decodeMidiPortsReply(badFlags, status, t, ports));
    EXPECT_TRUE(ports.empty()) << "nothing of a refused list is kept";
    // The explicit length of 3 keeps the NUL and the "b"; built from the literal alone, the string
    // would stop at "a" and be valid.
    EXPECT_FALSE(decodeMidiPortsReply(
        encodeMidiPortsReply(STATUS_SUCCESS, 0, {{0, std::string("a\0b", 3), true, true}}), status, t, ports));

    // A piece of no bytes, or of more than a packet's, and a count the bytes do not match.
    const midi::Received one[] = {piece(1, {0x90, 0x3C, 0x64})};
    const std::vector<uint8_t> good = encodeMidiReceiveReply(STATUS_SUCCESS, one);
    // Status and count take 8 bytes and the piece's time another 8, so its length byte is at 16.
    const size_t lengthAt = 8 + 8;
    // Zero, the first length past the limit, and the largest a byte can hold.
    for (const uint8_t length : {uint8_t(0), uint8_t(midi::kMaxReceivedBytes + 1), uint8_t(0xFF)}) {
        std::vector<uint8_t> bad = good;
        bad[lengthAt] = length;
        EXPECT_FALSE(decodeMidiReceiveReply(bad, status, pieces)) << "a piece of " << int(length) << " bytes";
    }
    std::vector<uint8_t> padded = good;
    // The piece's bytes start at 17 and three are used, so this is byte 20, the first of the
    // unused ones.
    padded[lengthAt + 1 + 3] = 0x55;
    EXPECT_FALSE(decodeMidiReceiveReply(padded, status, pieces)) << "bytes past a piece's length are zero";
    std::vector<uint8_t> miscounted = good;
    // Claims two pieces where the payload has bytes for one.
    miscounted[4] = 2;
    EXPECT_FALSE(decodeMidiReceiveReply(miscounted, status, pieces));
    std::vector<uint8_t> tooMany = encodeMidiReceiveReply(STATUS_SUCCESS, {});
    // The count is stored low byte first, so its upper part goes in byte 5 and its lower part in
    // byte 4. The payload is then grown to the size that count calls for, so the count and the
    // size agree.
    tooMany[5] = uint8_t((kMaxMidiPieces + 1) >> 8);
    tooMany[4] = uint8_t(kMaxMidiPieces + 1);
    tooMany.resize(8 + (kMaxMidiPieces + 1) * kMidiPieceSize, 1);
    EXPECT_FALSE(decodeMidiReceiveReply(tooMany, status, pieces));
}

// Checks the length a header announces against its type, before any payload is decoded. Lengths on
// or next to a limit are used because an off-by-one shows there: an open is 4 + 4 bytes, so 8
// passes while 7 and 9 fail. A send has 12 fixed bytes, so 12 + kMaxMidiSendBytes is the last
// length allowed and 13 + kMaxMidiSendBytes the first refused.
TEST(MidiHeader, EachTypeKeepsToItsLengths) {
    struct Case {
        MessageType type;
        uint32_t length;
        HeaderCheck want;
    };
    constexpr Case kCases[] = {
        {MessageType::MidiPorts, 0, HeaderCheck::Ok},
        {MessageType::MidiPorts, 1, HeaderCheck::BadLength},
        {MessageType::MidiOpen, 8, HeaderCheck::Ok},
        {MessageType::MidiOpen, 7, HeaderCheck::BadLength},
        {MessageType::MidiOpen, 9, HeaderCheck::BadLength},
        {MessageType::MidiSend, 12, HeaderCheck::Ok},
        {MessageType::MidiSend, 11, HeaderCheck::BadLength},
        {MessageType::MidiSend, 12 + kMaxMidiSendBytes, HeaderCheck::Ok},
        {MessageType::MidiSend, 13 + kMaxMidiSendBytes, HeaderCheck::BadLength},
        {MessageType::MidiDrain, 4, HeaderCheck::Ok},
        {MessageType::MidiDrain, 0, HeaderCheck::BadLength},
        {MessageType::MidiReceive, 8, HeaderCheck::Ok},
        {MessageType::MidiReceive, 12, HeaderCheck::BadLength},
        {MessageType::MidiCounters, 4, HeaderCheck::BadLength},
        {MessageType::MidiClose, 4, HeaderCheck::BadLength},
        {MessageType::MidiPortsReply, 15, HeaderCheck::BadLength},
        {MessageType::MidiOpenReply, 16, HeaderCheck::Ok},
        {MessageType::MidiOpenReply, 17, HeaderCheck::BadLength},
        {MessageType::MidiSendReply, 4, HeaderCheck::BadLength},
        {MessageType::MidiReceiveReply, 8 + kMaxMidiPieces * kMidiPieceSize, HeaderCheck::Ok},
        {MessageType::MidiReceiveReply, 9 + kMaxMidiPieces * kMidiPieceSize, HeaderCheck::BadLength},
        {MessageType::MidiCountersReply, 47, HeaderCheck::BadLength},
        {MessageType::MidiCloseReply, 4, HeaderCheck::Ok},
    };
    // A failed expectation does not stop the loop, so the message names the type and length to
    // tell the rows apart.
    for (const Case& c : kCases)
        EXPECT_EQ(checkedHeader(c.type, c.length), c.want) << toString(c.type) << " of " << c.length << " bytes";
    // Each request is answered by its own reply type.
    EXPECT_EQ(replyTo(MessageType::MidiReceive), MessageType::MidiReceiveReply);
    EXPECT_EQ(replyTo(MessageType::MidiClose), MessageType::MidiCloseReply);
}

}  // namespace
}  // namespace ipc
