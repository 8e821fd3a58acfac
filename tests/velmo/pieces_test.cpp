// The pure parts of play and record: their usage and value forms, the sample
// packing between left-justified samples and stream bytes, the peak meter's
// levels and the progress line. Their command lines are parsed in the one
// table of command_line_test.cpp.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/velmo/audio_commands.h"
#include "tools/velmo/command_line.h"
#include "tools/velmo/peak_meter.h"
#include "tools/velmo/sample_packing.h"
#include "tools/velmo/stream_progress.h"

namespace velmo::cli {
namespace {

TEST(AudioCommandLine, UsageShowsTheOptionsOfRecord) {
    std::ostringstream usage;
    printUsage(usage);
    EXPECT_NE(usage.str().find("  play FILE "), std::string::npos);
    EXPECT_NE(usage.str().find("  record FILE --seconds N [--rate HZ] [--bits 16|24|32]  "), std::string::npos)
        << usage.str();
}

TEST(AudioValueForms, SecondsArePositiveAndBitsAreTheThreeWidths) {
    EXPECT_EQ(parseSeconds("5"), 5.0);
    EXPECT_EQ(parseSeconds("2.5"), 2.5);
    for (const char* bad : {"0", "-1", "", "5s", "1e3", "nan", "86401"})
        EXPECT_EQ(parseSeconds(bad), std::nullopt) << bad;
    EXPECT_EQ(parseBits("24"), 24u);
    for (const char* bad : {"8", "20", "24bit", ""}) EXPECT_EQ(parseBits(bad), std::nullopt) << bad;
}

// One sample in each width keeps its top bits, least significant byte first.
TEST(SamplePacking, KeepsTheTopBitsLittleEndian) {
    struct Case {
        uint32_t bits;
        std::vector<uint8_t> bytes;
    };
    for (const Case& c : {Case{16, {0x34, 0x12}}, Case{24, {0x56, 0x34, 0x12}}, Case{32, {0x78, 0x56, 0x34, 0x12}}}) {
        SCOPED_TRACE(c.bits);
        std::vector<uint8_t> bytes;
        packSamples(std::vector<int32_t>{0x12345678}, c.bits, bytes);
        EXPECT_EQ(bytes, c.bytes);
        std::vector<int32_t> back;
        unpackSamples(bytes, c.bits, back);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(uint32_t(back[0]), 0x12345678u & ~((1u << (32 - c.bits)) - 1)) << std::hex << back[0];
    }
    // The sign lives in the top byte.
    std::vector<int32_t> back;
    unpackSamples(std::vector<uint8_t>{0x00, 0x80}, 16, back);
    EXPECT_EQ(back, std::vector<int32_t>{std::numeric_limits<int32_t>::min()});
}

TEST(SamplePacking, MonoPlaysOnBothChannels) {
    std::vector<int32_t> stereo;
    toStereo(std::vector<int32_t>{1, -2, 3}, 1, stereo);
    EXPECT_EQ(stereo, (std::vector<int32_t>{1, 1, -2, -2, 3, 3}));
    toStereo(std::vector<int32_t>{1, -2}, 2, stereo);
    EXPECT_EQ(stereo, (std::vector<int32_t>{1, -2}));
}

TEST(PeakMeter, LevelsInDbfsPerChannel) {
    struct Case {
        int32_t peak;
        const char* text;
    };
    for (const Case& c : {Case{0, "-inf dBFS"}, Case{0x7FFFFFFF, "0.0 dBFS"}, Case{0x7FFF0000, "0.0 dBFS"},
                          Case{0x40000000, "-6.0 dBFS"}, Case{0x00800000, "-48.2 dBFS"}, Case{1, "-186.6 dBFS"}}) {
        EXPECT_EQ(dbfsText(c.peak), c.text) << c.peak;
    }
    PeakMeter meter;
    meter.add(std::vector<int32_t>{100, -5, -300, 7, std::numeric_limits<int32_t>::min(), 0});
    EXPECT_EQ(meter.left(), std::numeric_limits<int32_t>::max());  // the most negative sample is full scale
    EXPECT_EQ(meter.right(), 7);
    meter.reset();
    EXPECT_EQ(meter.left(), 0);
    EXPECT_EQ(meterBar(0x40000000), "[#########-]");
    EXPECT_EQ(meterBar(0), "[----------]");
}

TEST(StreamProgress, ShowsTimeDoneOfTheWholeAndBothMeters) {
    EXPECT_EQ(clockText(0, 48000), "0:00.0");
    EXPECT_EQ(clockText(48000 * 65 + 4800 * 3, 48000), "1:05.3");
    EXPECT_EQ(clockText(uint64_t(44100) * 3723, 44100), "1:02:03.0");
    PeakMeter peaks;
    peaks.add(std::vector<int32_t>{0x40000000, 0});
    EXPECT_EQ(renderStreamProgress("play", 52920, 132300, 44100, peaks),
              "play 0:01.2 / 0:03.0  L [#########-]  -6.0 dBFS  R [----------]  -inf dBFS");
}

}  // namespace
}  // namespace velmo::cli
