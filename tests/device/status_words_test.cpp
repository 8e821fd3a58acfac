// The four status words: where they are read, their little-endian layout,
// the firmware flags the device keeps, and the counters' reset and ceiling.
#include <gtest/gtest.h>

#include "device/descriptors.h"
#include "device/device_commands.h"
#include "device/status_words.h"
#include "device/variants.h"
#include "device_test_support.h"

namespace device {
namespace {

using testing::hexOf;
using testing::Host;
using testing::le32;

// Reads the four status words with one 16-byte class request and compares them with what the tests
// put into dev.statusWords() or did to the firmware image. The first three words are counters; the
// fourth carries the firmware flags. SetUp() configures the device because class requests stall
// before that. The last test uses StatusWords without a device.
class StatusWordsTest : public ::testing::Test {
protected:
    void SetUp() override { host.configure(); }
    // The defaults form the one request that answers: 4 words of 4 bytes, entity 0x0A on interface
    // 0. Tests change one argument at a time to get a near miss.
    testing::Reply read(uint16_t length = 16, uint16_t wValue = 0x0300, uint16_t wIndex = 0x0A00) {
        return host.in(0xA1, 0x01, wValue, wIndex, length);
    }

    SimulatedDevice dev;
    Host host{dev};
};

TEST_F(StatusWordsTest, FourLittleEndianWords) {
    // Four different bytes, so that a wrong byte order would show: the host must see 1, 2, 3, 4.
    dev.statusWords().set(StatusWord::PlaybackUnderruns, 0x04030201);
    dev.statusWords().add(StatusWord::CaptureOverruns, 7);
    dev.statusWords().add(StatusWord::StreamFaults);
    dev.statusWords().add(StatusWord::StreamFaults);
    const testing::Reply r = read();
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.bytes.size(), 16u);
    EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin(), r.bytes.begin() + 12),
              (std::vector<uint8_t>{1, 2, 3, 4, 7, 0, 0, 0, 2, 0, 0, 0}))
        << hexOf(r.bytes);
    // The device boots the factory image, which checks.
    EXPECT_EQ(le32(r.bytes, 12), kFirmwareImageValid | kFirmwareFactoryImage);
}

TEST_F(StatusWordsTest, OnlyThatExactRequestAnswers) {
    struct Case {
        const char* what;
        uint16_t length, wValue, wIndex;
    };
    constexpr Case kCases[] = {
        {"no data", 0, 0x0300, 0x0A00},       {"one word", 4, 0x0300, 0x0A00},      {"15 bytes", 15, 0x0300, 0x0A00},
        {"17 bytes", 17, 0x0300, 0x0A00},     {"64 bytes", 64, 0x0300, 0x0A00},     {"channel 1", 16, 0x0301, 0x0A00},
        {"capture unit", 16, 0x0300, 0x0B00}, {"clock source", 16, 0x0300, 0x2900},
    };
    for (const Case& c : kCases) {
        EXPECT_TRUE(read(c.length, c.wValue, c.wIndex).stalled()) << c.what;
    }
    EXPECT_TRUE(host.out(0x21, 0x01, 0x0300, 0x0A00, std::vector<uint8_t>(16)).stalled()) << "SET";
    EXPECT_TRUE(host.in(0xA1, 0x02, 0x0300, 0x0A00, 16).stalled()) << "RANGE";
}

TEST_F(StatusWordsTest, FirmwareFlagsFollowTheImage) {
    ASSERT_TRUE(host.command(kEraseImage, dev.updateInterface()).ok());
    EXPECT_EQ(le32(read().bytes, 12), 0u) << "erased: neither valid nor factory";
    ASSERT_TRUE(host.command(kRestoreFactory, dev.updateInterface()).ok());
    EXPECT_EQ(le32(read().bytes, 12), kFirmwareImageValid | kFirmwareFactoryImage);

    // Nothing is sent to this device: the update-mode flag comes from the mode it starts in, on
    // top of the two image flags.
    SimulatedDevice update(*variantByName("dfu-only"));
    EXPECT_EQ(update.firmwareFlags(), kFirmwareImageValid | kFirmwareFactoryImage | kFirmwareUpdateMode);
}

TEST_F(StatusWordsTest, ResetCountersKeepsTheFlags) {
    for (const StatusWordInfo& w : kStatusWords) {
        if (w.counter) {
            // Any value but 0 will do, so that the zeros read afterwards come from the reset.
            dev.statusWords().add(w.word, 5);
        }
    }
    ASSERT_TRUE(host.command(kResetCounters, 0).ok());
    const std::vector<uint8_t> got = read().bytes;
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 12), std::vector<uint8_t>(12, 0)) << hexOf(got);
    // The flags are not a counter, so the reset must leave them set.
    EXPECT_NE(le32(got, 12), 0u);
}

TEST(StatusWordCounters, StopAtTheTop) {
    StatusWords w;
    w.set(StatusWord::PlaybackUnderruns, 0xFFFFFFF0u);
    // 0xFFFFFFF0 + 0x100 would wrap round to 0xF0 in 32 bits; the counter has to stop at
    // 0xFFFFFFFF, and the next add must not move it to 0.
    w.add(StatusWord::PlaybackUnderruns, 0x100);
    EXPECT_EQ(w.get(StatusWord::PlaybackUnderruns), 0xFFFFFFFFu);
    w.add(StatusWord::PlaybackUnderruns);
    EXPECT_EQ(w.get(StatusWord::PlaybackUnderruns), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace device
