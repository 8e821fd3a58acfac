// Clock source and feature unit class requests: the rate and its range, mute
// and volume per unit and channel, clamping, and the stalls for wrong sizes,
// selectors and entities.
#include <gtest/gtest.h>

#include "device/audio_controls.h"
#include "device/descriptors.h"
#include "device_test_support.h"

namespace device {
namespace {

using testing::hexOf;
using testing::Host;
using testing::le32;

constexpr uint16_t kClock = kClockSourceId << 8;  // wIndex: entity, interface 0

// USB sends numbers lowest byte first: 44100 is 0xAC44 and becomes 44 AC 00 00.
std::vector<uint8_t> le32Bytes(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
// The high byte is taken from the unsigned form, so no negative number is shifted. -20 * 256 is
// 0xEC00 and becomes 00 EC.
std::vector<uint8_t> le16Bytes(int16_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8)};
}

// Puts the device into its configured state before each test and gives short forms for the clock's
// rate requests. The device is declared before the host, which keeps a reference to it.
class AudioControlsTest : public ::testing::Test {
protected:
    void SetUp() override { host.configure(); }

    // 0xA1 is a class request to an interface that reads, 0x21 one that writes. In the value
    // 0x0100 the high byte selects the control, here the rate, and the low byte the channel, which
    // is 0 for the clock.
    testing::Reply getRate() { return host.in(0xA1, kRequestCur, 0x0100, kClock, 4); }
    testing::Reply setRate(uint32_t hz) { return host.out(0x21, kRequestCur, 0x0100, kClock, le32Bytes(hz)); }
    // The entity goes into the high byte of wIndex; the low byte is interface 0, as in kClock.
    static uint16_t unitIndex(uint8_t unit) { return static_cast<uint16_t>(unit << 8); }

    SimulatedDevice dev;
    Host host{dev};
};

TEST_F(AudioControlsTest, RateStartsAt44100) {
    EXPECT_EQ(getRate().bytes, (std::vector<uint8_t>{0x44, 0xAC, 0x00, 0x00}));
    EXPECT_EQ(dev.sampleRate(), 44100u);
    // The count starts at zero: neither configuring the device nor reading the rate counts as a
    // write.
    EXPECT_EQ(dev.rateWrites(), 0u);
}

TEST_F(AudioControlsTest, SetRate) {
    struct Case {
        uint32_t hz;
        bool supported;
    };
    // The order matters. 44100 comes back after the other rates, so returning to the initial one
    // is a real change, and the refused rates follow it. 44101 shows that the device does not
    // round to the nearest rate.
    constexpr Case kCases[] = {
        {48000, true}, {88200, true},  {96000, true}, {176400, true}, {192000, true},
        {44100, true}, {32000, false}, {0, false},    {44101, false}, {384000, false},
    };
    uint32_t writes = 0;
    for (const Case& c : kCases) {
        // A refused rate must leave the previous one in force, so it is noted before each write:
        // after 32000 is stalled, the device still runs at 44100.
        const uint32_t before = dev.sampleRate();
        EXPECT_EQ(setRate(c.hz).ok(), c.supported) << c.hz;
        EXPECT_EQ(dev.rateWrites(), ++writes) << "every write counts, accepted or not";
        const uint32_t held = c.supported ? c.hz : before;
        EXPECT_EQ(dev.sampleRate(), held) << c.hz;
        EXPECT_EQ(le32(getRate().bytes, 0), held) << c.hz;
    }
}

TEST_F(AudioControlsTest, RateRange) {
    constexpr uint32_t kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
    const std::vector<uint8_t> full = host.in(0xA1, kRequestRange, 0x0100, kClock, 256).bytes;
    // Two bytes of count and twelve for each of the six rates make 74. Asking for 256 must return
    // only these 74, without padding.
    ASSERT_EQ(full.size(), 2u + 12 * std::size(kRates)) << hexOf(full);
    EXPECT_EQ(testing::le16(full, 0), std::size(kRates));
    for (size_t i = 0; i < std::size(kRates); ++i) {
        // Minimum and maximum are equal and the step is 0, so each subrange names a single rate
        // and not a span.
        EXPECT_EQ(le32(full, 2 + 12 * i), kRates[i]) << "dMIN " << i;
        EXPECT_EQ(le32(full, 6 + 12 * i), kRates[i]) << "dMAX " << i;
        EXPECT_EQ(le32(full, 10 + 12 * i), 0u) << "dRES " << i;
    }
    // Hosts first ask for the count alone, then for the rest.
    for (uint16_t length : {2, 14, 73}) {
        const std::vector<uint8_t> part = host.in(0xA1, kRequestRange, 0x0100, kClock, length).bytes;
        EXPECT_EQ(part, std::vector<uint8_t>(full.begin(), full.begin() + length)) << length;
    }
}

TEST_F(AudioControlsTest, ClockRequestsThatStall) {
    struct Case {
        const char* what;
        uint8_t type, request;
        uint16_t value;
        uint16_t length;  // OUT: bytes sent
    };
    // Each row departs from a working request in one point, so a stall can be put down to that
    // point. A current value must be asked for in its exact size: 8 bytes stall here, whereas a
    // long range request is just answered short.
    constexpr Case kCases[] = {
        {"GET CUR, 2 bytes", 0xA1, kRequestCur, 0x0100, 2},
        {"GET CUR, 8 bytes", 0xA1, kRequestCur, 0x0100, 8},
        {"SET CUR, 3 bytes", 0x21, kRequestCur, 0x0100, 3},
        {"SET RANGE", 0x21, kRequestRange, 0x0100, 14},
        {"channel 1", 0xA1, kRequestCur, 0x0101, 4},
        {"unknown selector", 0xA1, kRequestCur, 0x0300, 4},
        {"MEM request", 0xA1, 0x03, 0x0100, 4},
        {"SET validity", 0x21, kRequestCur, 0x0200, 1},
    };
    for (const Case& c : kCases) {
        // Bit 7 of the request type gives the direction. Requests to the device carry `length`
        // zero bytes, since the content does not matter when the size or the selector is already
        // wrong.
        const testing::Reply r = (c.type & 0x80) != 0
                                     ? host.in(c.type, c.request, c.value, kClock, c.length)
                                     : host.out(c.type, c.request, c.value, kClock, std::vector<uint8_t>(c.length));
        EXPECT_TRUE(r.stalled()) << c.what;
    }
    // None of the refused writes may have changed the rate. The validity control can be read, so
    // its stall in the table comes from trying to write it.
    EXPECT_EQ(dev.sampleRate(), 44100u);
    EXPECT_EQ(host.in(0xA1, kRequestCur, 0x0200, kClock, 1).bytes, std::vector<uint8_t>{1}) << "clock valid";
}

// Each unit and channel holds its own mute and volume.
class FeatureUnitChannel : public AudioControlsTest,
                           public ::testing::WithParamInterface<std::tuple<uint8_t, uint8_t>> {};

// Writes one unit and channel over the bus, reads it back the same way, and then looks at all four
// directly in the device.
TEST_P(FeatureUnitChannel, MuteAndVolumeAreIndependent) {
    const auto [unit, channel] = GetParam();
    const uint16_t volume = static_cast<uint16_t>(kVolumeControl << 8 | channel);
    const uint16_t mute = static_cast<uint16_t>(kMuteControl << 8 | channel);

    EXPECT_EQ(host.in(0xA1, kRequestCur, volume, unitIndex(unit), 2).bytes, le16Bytes(0));
    EXPECT_EQ(host.in(0xA1, kRequestCur, mute, unitIndex(unit), 1).bytes, std::vector<uint8_t>{0});

    // -20 * 256 = -5120 stands for -20 dB. It lies on the whole-decibel grid, so it must come back
    // without being adjusted.
    ASSERT_TRUE(host.out(0x21, kRequestCur, volume, unitIndex(unit), le16Bytes(-20 * 256)).ok());
    ASSERT_TRUE(host.out(0x21, kRequestCur, mute, unitIndex(unit), {1}).ok());
    EXPECT_EQ(host.in(0xA1, kRequestCur, volume, unitIndex(unit), 2).bytes, le16Bytes(-20 * 256));
    EXPECT_EQ(host.in(0xA1, kRequestCur, mute, unitIndex(unit), 1).bytes, std::vector<uint8_t>{1});

    for (const uint8_t u : {kPlaybackFeatureUnit, kCaptureFeatureUnit}) {
        for (uint8_t ch = 1; ch <= 2; ++ch) {
            // Just the pair that was written may differ from the initial state. Storage shared
            // between channels or units would show up in one of the other three.
            const bool touched = u == unit && ch == channel;
            EXPECT_EQ(dev.volume(u, ch), touched ? -20 * 256 : 0) << "unit " << int(u) << " channel " << int(ch);
            EXPECT_EQ(dev.mute(u, ch), touched) << "unit " << int(u) << " channel " << int(ch);
        }
    }
}

// Two units times two channels give four tests, each with a new device.
INSTANTIATE_TEST_SUITE_P(All, FeatureUnitChannel,
                         ::testing::Combine(::testing::Values(kPlaybackFeatureUnit, kCaptureFeatureUnit),
                                            ::testing::Values(uint8_t{1}, uint8_t{2})));

TEST_F(AudioControlsTest, VolumeIsClampedAndSnappedToWholeDecibels) {
    struct Case {
        int16_t sent, held;
    };
    // The held value is a multiple of 256 between -32512 (-127 dB) and 0. For example, -400 / 256
    // is about -1.56 and goes to -2, giving -512; -384 / 256 is exactly -1.5 and goes up to -1,
    // giving -256.
    constexpr Case kCases[] = {
        {-256, -256},     {-32512, -32512},  // in range, on the grid
        {256, 0},         {0x7FFF, 0},       // above the top
        {-32768, -32512}, {-32513, -32512},  // below the bottom (0x8000 too)
        {-300, -256},     {-400, -512},      // between steps: the nearest
        {-384, -256},     {-1, 0},           // half way rounds up
    };
    const uint16_t volume = kVolumeControl << 8 | 1;
    for (const Case& c : kCases) {
        // A volume outside the range is accepted and adjusted, never stalled; an unsupported rate,
        // by contrast, is refused.
        ASSERT_TRUE(host.out(0x21, kRequestCur, volume, unitIndex(kPlaybackFeatureUnit), le16Bytes(c.sent)).ok())
            << c.sent;
        EXPECT_EQ(dev.volume(kPlaybackFeatureUnit, 1), c.held) << "sent " << c.sent;
    }
}

// The expected bytes are a count of 1, then the minimum 0x8100 (-32512), the maximum 0 and the
// step 0x0100 (256). These are the same limits and grid that a written volume is fitted to.
TEST_F(AudioControlsTest, VolumeRange) {
    // One subrange: -127 dB .. 0 dB in 1 dB steps.
    const std::vector<uint8_t> want{0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00, 0x01};
    for (const uint8_t unit : {kPlaybackFeatureUnit, kCaptureFeatureUnit}) {
        const std::vector<uint8_t> got = host.in(0xA1, kRequestRange, 0x0201, unitIndex(unit), 8).bytes;
        EXPECT_EQ(got, want) << "unit " << int(unit) << ": " << hexOf(got);
        // Channel 2 is asked for the first two bytes alone, which covers the second channel and
        // the shortened answer together.
        EXPECT_EQ(host.in(0xA1, kRequestRange, 0x0202, unitIndex(unit), 2).bytes,
                  std::vector<uint8_t>(want.begin(), want.begin() + 2));
    }
}

TEST_F(AudioControlsTest, FeatureUnitRequestsThatStall) {
    struct Case {
        const char* what;
        uint8_t type, request;
        uint16_t value, index, length;
    };
    const uint16_t fu10 = unitIndex(kPlaybackFeatureUnit);
    // The rows go through wrong channel, request, size, selector and entity in turn. A terminal
    // exists in the device but has no mute, while 0x3000 names an entity that is not there; both
    // must stall.
    const Case cases[] = {
        {"mute, master channel", 0xA1, kRequestCur, 0x0100, fu10, 1},
        {"volume, channel 3", 0xA1, kRequestCur, 0x0203, fu10, 2},
        {"mute range", 0xA1, kRequestRange, 0x0101, fu10, 8},
        {"mute, 2 bytes", 0xA1, kRequestCur, 0x0101, fu10, 2},
        {"volume, 1 byte", 0xA1, kRequestCur, 0x0201, fu10, 1},
        {"SET volume, 4 bytes", 0x21, kRequestCur, 0x0201, fu10, 4},
        {"SET volume range", 0x21, kRequestRange, 0x0201, fu10, 8},
        {"bass", 0xA1, kRequestCur, 0x0301, fu10, 1},
        {"a terminal", 0xA1, kRequestCur, 0x0101, kPlaybackInputTerminal << 8, 1},
        {"no such entity", 0xA1, kRequestCur, 0x0101, 0x3000, 1},
    };
    for (const Case& c : cases) {
        const testing::Reply r = (c.type & 0x80) != 0
                                     ? host.in(c.type, c.request, c.value, c.index, c.length)
                                     : host.out(c.type, c.request, c.value, c.index, std::vector<uint8_t>(c.length));
        EXPECT_TRUE(r.stalled()) << c.what;
    }
    // The size is right here and only the value is wrong. Unlike a volume it is not adjusted but
    // refused, and the mute keeps its old state.
    EXPECT_TRUE(host.out(0x21, kRequestCur, 0x0101, fu10, {2}).stalled()) << "mute is 0 or 1";
    EXPECT_FALSE(dev.mute(kPlaybackFeatureUnit, 1));
    // The simulator's own accessors throw for a unit or channel it does not have, so a mistyped
    // number in a test fails instead of reading as 0.
    EXPECT_THROW((void)dev.volume(12, 1), std::out_of_range);
    EXPECT_THROW((void)dev.mute(kCaptureFeatureUnit, 0), std::out_of_range);
}

}  // namespace
}  // namespace device
