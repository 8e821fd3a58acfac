// Bytes into whole messages (running status, real-time bytes anywhere,
// SysEx of any length and cut short), their monitor text, and the hex that
// `velmo midi send` takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/velmo/midi/midi_messages.h"

namespace velmo::cli::midi {
namespace {

using Bytes = std::vector<uint8_t>;

// Each chunk arrives at its index in microseconds, so a message's time says
// in which chunk its first byte came.
struct AssembleCase {
    const char* name;
    std::vector<Bytes> chunks;
    // In order of completion, not of start: a real-time byte comes before the SysEx it interrupts,
    // though its time is later.
    std::vector<Message> expected;
    // Bytes that ended up in no message, including the status byte of a note that was cut off.
    uint64_t stray = 0;
    // What the assembler still holds after the last chunk. These bytes are not counted as stray,
    // since more input could complete them.
    Bytes pending{};
};

// In the split case, 3E arrives in chunk 2 and reuses the status 90, so the second note is 90 3E
// 00 at time 2. In the case where SysEx cancels running status, the 3E 00 after F7 has no status
// to reuse, so both bytes are stray. A cut-off SysEx still comes out, marked cutShort, whereas a
// cut-off note is dropped and its bytes 90 3C count as 2 stray.
const AssembleCase kAssembleCases[] = {
    {"note on", {{0x90, 0x3C, 0x64}}, {{0, {0x90, 0x3C, 0x64}}}},
    {"running status is expanded",
     {{0x90, 0x3C, 0x64, 0x3E, 0x00}},
     {{0, {0x90, 0x3C, 0x64}}, {0, {0x90, 0x3E, 0x00}}}},
    {"a message split over chunks takes its first byte's time",
     {{0x90}, {0x3C}, {0x64, 0x3E}, {0x00}},
     {{0, {0x90, 0x3C, 0x64}}, {2, {0x90, 0x3E, 0x00}}}},
    {"program change takes one data byte, and runs", {{0xC5, 0x07, 0x08}}, {{0, {0xC5, 0x07}}, {0, {0xC5, 0x08}}}},
    {"a real-time byte inside a note does not disturb it",
     {{0x90, 0x3C, 0xF8, 0x64}},
     {{0, {0xF8}}, {0, {0x90, 0x3C, 0x64}}}},
    {"a real-time byte inside a SysEx comes out first and the SysEx goes on",
     {{0xF0, 0x7E, 0x7F}, {0xFE, 0x09, 0x01}, {0xF7}},
     {{1, {0xFE}}, {0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}}},
    {"a status byte cuts a SysEx short; what it collected is kept",
     {{0xF0, 0x01, 0x02, 0x90, 0x3C, 0x64}},
     {{0, {0xF0, 0x01, 0x02}, true}, {0, {0x90, 0x3C, 0x64}}}},
    {"SysEx cancels running status",
     {{0x90, 0x3C, 0x64, 0xF0, 0x01, 0xF7, 0x3E, 0x00}},
     {{0, {0x90, 0x3C, 0x64}}, {0, {0xF0, 0x01, 0xF7}}},
     2},
    {"song position takes two data bytes, and a following data byte is stray",
     {{0xF2, 0x10, 0x20, 0x30}},
     {{0, {0xF2, 0x10, 0x20}}},
     1},
    {"quarter frame, song select, tune request",
     {{0xF1, 0x05, 0xF3, 0x02, 0xF6}},
     {{0, {0xF1, 0x05}}, {0, {0xF3, 0x02}}, {0, {0xF6}}}},
    {"data with no status since the start is stray", {{0x3C, 0x64}}, {}, 2},
    {"a stray F7 belongs to nothing", {{0xF7}}, {}, 1},
    {"a note cut off by another status is stray", {{0x90, 0x3C, 0xB0, 0x07, 0x7F}}, {{0, {0xB0, 0x07, 0x7F}}}, 2},
    {"an open SysEx is pending", {{0xF0, 0x01, 0x02}}, {}, 0, {0xF0, 0x01, 0x02}},
    {"a note short of data is pending", {{0xE0, 0x00}}, {}, 0, {0xE0, 0x00}},
};

TEST(Assembler, MakesWholeMessagesFromAnyChunksOfBytes) {
    for (const AssembleCase& c : kAssembleCases) {
        SCOPED_TRACE(c.name);
        // A new assembler for each case, because running status, pending bytes and the stray count
        // last from one feed to the next.
        Assembler assembler;
        std::vector<Message> out;
        for (size_t i = 0; i < c.chunks.size(); ++i) assembler.feed(c.chunks[i], i, out);
        // Must stop the test on a mismatch, since the loop below indexes both lists by the same i.
        ASSERT_EQ(out.size(), c.expected.size());
        for (size_t i = 0; i < out.size(); ++i) {
            // Compared as hex text so that a failure prints readable bytes.
            EXPECT_EQ(hexText(out[i].bytes), hexText(c.expected[i].bytes)) << "message " << i;
            EXPECT_EQ(out[i].timeUs, c.expected[i].timeUs) << "message " << i;
            EXPECT_EQ(out[i].cutShort, c.expected[i].cutShort) << "message " << i;
        }
        EXPECT_EQ(assembler.strayBytes(), c.stray);
        EXPECT_EQ(hexText(assembler.pending()), hexText(c.pending));
    }
}

TEST(Assembler, KeepsASysExOfAnyLengthWithRealTimeBytesInside) {
    // 64 KiB of data in three-byte chunks, as USB-MIDI packets bring it, a clock byte every 1000 bytes.
    Bytes expected = {0xF0};
    // The remainder keeps each value below 0x80; a byte with the high bit set would be a status
    // and end the SysEx or count as real-time.
    for (size_t i = 0; i < 64 * 1024; ++i) expected.push_back(static_cast<uint8_t>(i % 0x80));
    expected.push_back(0xF7);
    Bytes stream;
    size_t clocks = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        // Counts positions in the SysEx, not in the stream, so the clock bytes already inserted do
        // not shift the next. The SysEx is 65538 bytes long, which gives 65 clocks, at 1000 to
        // 65000.
        if (i > 0 && i % 1000 == 0) {
            stream.push_back(0xF8);
            ++clocks;
        }
        stream.push_back(expected[i]);
    }
    Assembler assembler;
    std::vector<Message> out;
    // The time passed is the chunk's offset in the stream, so the SysEx, which starts in the first
    // chunk, must carry time 0. The stream is 65603 bytes long and its last chunk has only 2,
    // hence the min: subspan must not reach past the end.
    for (size_t i = 0; i < stream.size(); i += 3)
        assembler.feed(std::span(stream).subspan(i, std::min<size_t>(3, stream.size() - i)), i, out);
    // Each clock is complete as soon as it is read, while the SysEx waits for its F7, so it comes
    // last.
    ASSERT_EQ(out.size(), clocks + 1);
    for (size_t i = 0; i < clocks; ++i) EXPECT_EQ(out[i].kind(), Kind::Clock);
    EXPECT_EQ(out.back().bytes, expected);
    EXPECT_FALSE(out.back().cutShort);
    EXPECT_EQ(out.back().timeUs, 0u);
}

struct DescribeCase {
    Bytes bytes;
    // Given to describe() with the bytes, as the assembler would set it.
    bool cutShort;
    const char* text;
};

// Channels are shown as the low four bits of the status, counted from 0, so 8F is channel 15.
// Two-byte values put the low seven bits first: song position 10 20 is 16 + 32 * 128 = 4112. Pitch
// bend is centred by subtracting 8192, so 00 40 gives 0 and 7F 7F gives 16383 - 8192 = 8191.
// Quarter frame 35 splits into type 3 and value 5.
const DescribeCase kDescribeCases[] = {
    {{0x90, 0x3C, 0x64}, false, "Note on                 0, note 60, velocity 100"},
    {{0x8F, 0x3C, 0x40}, false, "Note off               15, note 60, velocity 64"},
    {{0xA1, 0x3C, 0x10}, false, "Polyphonic aftertouch   1, note 60, value 16"},
    {{0xB2, 0x07, 0x7F}, false, "Control change          2, controller 7, value 127"},
    {{0xC3, 0x05}, false, "Program change          3, program 5"},
    {{0xD4, 0x20}, false, "Channel aftertouch      4, value 32"},
    {{0xE5, 0x00, 0x40}, false, "Pitch bend              5, value 0"},
    {{0xE5, 0x00, 0x00}, false, "Pitch bend              5, value -8192"},
    {{0xE5, 0x7F, 0x7F}, false, "Pitch bend              5, value 8191"},
    {{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, false, "System exclusive           6 bytes: F0 7E 7F 09 01 F7"},
    {{0xF0, 0x01, 0x02}, true, "System exclusive           3 bytes (cut short): F0 01 02"},
    {{0xF1, 0x35}, false, "MTC quarter frame          type 3, value 5"},
    {{0xF2, 0x10, 0x20}, false, "Song position pointer      value 4112"},
    {{0xF3, 0x02}, false, "Song select                value 2"},
    {{0xF6}, false, "Tune request"},
    {{0xF8}, false, "Clock"},
    {{0xFA}, false, "Start"},
    {{0xFB}, false, "Continue"},
    {{0xFC}, false, "Stop"},
    {{0xFE}, false, "Active sensing"},
    {{0xFF}, false, "System reset"},
    {{0xFD}, false, "Undefined                  FD"},
};

TEST(Describe, NamesEachKindWithItsChannelAndData) {
    for (const DescribeCase& c : kDescribeCases) {
        SCOPED_TRACE(hexText(c.bytes));
        EXPECT_EQ(describe(Message{0, c.bytes, c.cutShort}), c.text);
    }
}

// The length shown covers the whole message, F0 and F7 included, though only its first bytes are
// printed. In full, 1000 bytes of hex would take about 3000 characters, so the limit of 100 shows
// that the text was shortened.
TEST(Describe, ShowsTheLengthAndFirstBytesOfALongSysEx) {
    Bytes sysex(1000, 0x11);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    const std::string text = describe(Message{0, sysex, false});
    EXPECT_NE(text.find("1000 bytes: F0 11 11"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(" ...")) << text;
    EXPECT_LT(text.size(), 100u);
}

struct HexCase {
    // Split as the shell would pass them: one word may hold several bytes, separated by spaces or
    // commas or run together.
    std::vector<std::string> words;
    std::optional<Bytes> bytes;  // empty: refused
    const char* errorContains = "";
};

// Digits are paired within a word, so 903C64 is three bytes, while a lone 9 is refused rather than
// read as 09. A 0x prefix may be in either case but needs digits after it. With 90 and 3G, the
// error must name 3G, not the good word before it.
const HexCase kHexCases[] = {
    {{"90", "3C", "64"}, Bytes{0x90, 0x3C, 0x64}},
    {{"90 3c 64"}, Bytes{0x90, 0x3C, 0x64}},  // one quoted word, either case
    {{"903C64"}, Bytes{0x90, 0x3C, 0x64}},
    {{"0x90", "0X3C,64"}, Bytes{0x90, 0x3C, 0x64}},
    {{"9"}, std::nullopt, "'9' is not whole hex bytes"},
    {{"90", "3G"}, std::nullopt, "'3G' is not hex"},
    {{"0x"}, std::nullopt, "'0x' is not a hex byte"},
    {{"  "}, std::nullopt, "empty word"},
};

TEST(HexBytes, TakesPairsOfHexDigitsAndNamesTheWrongWord) {
    for (const HexCase& c : kHexCases) {
        SCOPED_TRACE(c.words.front());
        std::string error;
        const std::optional<Bytes> got = parseHexBytes(c.words, error);
        // Ends the test if the outcome is the wrong way round, so *got below is read only when it
        // holds a value.
        ASSERT_EQ(got.has_value(), c.bytes.has_value()) << error;
        if (c.bytes)
            EXPECT_EQ(*got, *c.bytes);
        else
            EXPECT_NE(error.find(c.errorContains), std::string::npos) << error;
    }
}

struct WholeCase {
    Bytes bytes;
    // Real-time bytes count as messages of their own: F0 01 F8 02 F7 is 2, the clock and the SysEx
    // around it.
    size_t messages;  // 0: refused
    const char* errorContains = "";
};

// Positions in the errors count from 1: in 90 3C B0 07 7F the B0 is byte 3. Running status is
// accepted here too, so 90 3C 64 3E 00 makes 2 messages.
const WholeCase kWholeCases[] = {
    {{0x90, 0x3C, 0x64, 0x3E, 0x00}, 2},
    {{0xF0, 0x01, 0xF8, 0x02, 0xF7}, 2},
    {{0xFE}, 1},
    {{0x3C, 0x64}, 0, "start with data (3C)"},
    {{0x90, 0x3C}, 0, "the Note on message 90 3C needs 2 data bytes"},
    {{0xC0}, 0, "the Program change message C0 needs 1 data byte"},
    {{0xF0, 0x01, 0x02}, 0, "ends without F7"},
    {{0xF0, 0x01, 0x90, 0x3C, 0x64}, 0, "at byte 1 ends without F7 (cut short by 90)"},
    {{0x90, 0x3C, 0xB0, 0x07, 0x7F}, 0, "the message before byte 3 (B0) is short of data"},
    {{0xF6, 0x3C}, 0, "byte 2 (3C) is data with no status"},
    {{0x90, 0x3C, 0x64, 0xF7}, 0, "F7 at byte 4 ends no system-exclusive message"},
};

// Input that the assembler would count as stray, keep pending or mark cutShort is refused here as
// a whole, with an error that says where or why.
TEST(WholeMessages, RefusesBytesThatAreNotWholeMessages) {
    for (const WholeCase& c : kWholeCases) {
        SCOPED_TRACE(hexText(c.bytes));
        std::string error;
        const std::optional<std::vector<Message>> got = wholeMessages(c.bytes, error);
        ASSERT_EQ(got.has_value(), c.messages != 0) << error;
        if (got)
            EXPECT_EQ(got->size(), c.messages);
        else
            EXPECT_NE(error.find(c.errorContains), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace velmo::cli::midi
