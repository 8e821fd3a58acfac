// The range of every stored settings word the adapter acts on: a block read
// from the registry file keeps what it can apply and gives the rest their
// factory values; words that are only stored pass untouched.
#include <gtest/gtest.h>

#include <iterator>

#include "common/device_control.h"
#include "driver/adapter/stored_settings.h"

namespace velmo {
namespace {

TEST(StoredSettings, EachWordKeepsWhatTheAdapterCanApplyAndNothingElse) {
    struct Case {
        uint32_t offset;
        uint32_t inRange, outOfRange;
    };
    constexpr Case kCases[] = {
        {kMuteOut1, 1, 2},
        {kMuteOut2, 0, 0xFF},
        {kAttenuationOut1, 127, 128},
        {kAttenuationOut2, 0, 0xFFFFFFFF},
        {kMuteIn1, 1, 0x100},
        {kMuteIn2, 1, 0xFFFFFFFF},
        {kAttenuationIn1, 60, 255},
        {kAttenuationIn2, 1, 0x80000000},
        {kRate, 192000, 32000},
        {kPanelLatency, 20, 3},
        {kFixedRate, 1, 2},
        {kCaptureEnable, 0, 7},
        {kWaveLoopback, 1, 0xFFFFFFFF},
        {kAsioLoopback, 1, 2},
    };
    const DeviceSettingsBlock factory = factorySettings();
    for (const Case& c : kCases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset));
        DeviceSettingsBlock block = factory;
        block.set(c.offset, c.inRange);
        EXPECT_EQ(ClampStoredSettings(block), 0u);
        EXPECT_EQ(block.at(c.offset), c.inRange);
        block.set(c.offset, c.outOfRange);
        EXPECT_EQ(ClampStoredSettings(block), 1u);
        EXPECT_EQ(block.at(c.offset), factory.at(c.offset));
    }
}

TEST(StoredSettings, ABlockOfOnesKeepsOnlyItsStoredWords) {
    DeviceSettingsBlock block;
    for (uint32_t& word : block.words) word = 0xFFFFFFFF;
    EXPECT_EQ(ClampStoredSettings(block), uint32_t(std::size(kStoredWordChecks)));
    const DeviceSettingsBlock factory = factorySettings();
    for (const SettingsWordInfo& word : kSettingsWords) {
        bool checked = false;
        for (const StoredWordCheck& check : kStoredWordChecks) checked = checked || check.offset == word.offset;
        EXPECT_EQ(block.at(word.offset), checked ? factory.at(word.offset) : 0xFFFFFFFFu) << word.name;
    }
}

}  // namespace
}  // namespace velmo
