// velmo's status, settings and value commands against the real driver in
// this process: what they print, what the device and the driver's store end
// up with, and how a refused change or bad input ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "devclient/device_interface.h"
#include "device/variants.h"
#include "tests/velmo/velmo_rig.h"

namespace velmo::testing {
namespace {

using ::testing::HasSubstr;

// Runs velmo's commands in this process and compares three views of the outcome: the printed text
// and exit code, the settings block read back from the driver, and the device's own controls. The
// Commands fixture gives each test a fresh VelmoRig whose driver has started, so the expected old
// values are the factory ones. hasLine asks for a complete line, where HasSubstr would accept a
// longer number or extra text.
bool hasLine(const std::string& text, const std::string& line) {
    for (const std::string& l : lines(text))
        if (l == line) return true;
    return false;
}

class Commands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(rig_.client().startStatus(), STATUS_SUCCESS); }
    // Reads the block through an interface of its own instead of trusting what velmo printed. If
    // opening or reading fails, the failure is recorded and the caller gets a block of zeros.
    DeviceSettingsBlock settings() {
        CDeviceInterface device;
        DeviceSettingsBlock block{};
        EXPECT_TRUE(device.OpenDevice("VELMODRV") && device.GetSettings(&block));
        return block;
    }
    VelmoRig rig_;
};

TEST_F(Commands, StatusNamesEveryValue) {
    const RunResult r = rig_.run({"status"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* line : {"rate: 44100 Hz", "playback underruns: 0", "capture overruns: 0", "packets out of step: 0",
                             "vendor id: 0x3f17", "product id: 0x0a01", "release: 0x0104", "mode: normal"})
        EXPECT_TRUE(hasLine(r.out, line)) << line << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr("frames per half-buffer: 256"));
    EXPECT_THAT(r.out, HasSubstr("firmware flags: 0x"));
}

TEST_F(Commands, StatusAsJsonHasTheKeysScriptsRelyOn) {
    const RunResult r = rig_.run({"status", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    // JSON carries the same values in decimal: vendor id 0x3f17 is 16151, product id 0x0a01 is
    // 2561 and release 0x0104 is 260.
    for (const char* key : {"\"rate\": 44100", "\"latency_code\": ", "\"frames_per_half\": 256", "\"status_words\": {",
                            "\"playback_underruns\": 0", "\"vendor_id\": 16151", "\"product_id\": 2561",
                            "\"release\": 260", "\"dfu_only\": false"})
        EXPECT_THAT(r.out, HasSubstr(key));
    EXPECT_EQ(r.out.front(), '{');
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
}

TEST(CommandsInUpdateMode, StatusSaysTheDeviceHasNoStatusWords) {
    // Has its own rig instead of the fixture's, because the device variant must be chosen before
    // the driver starts.
    VelmoRig rig(*device::variantByName("dfu-only"));
    ASSERT_EQ(rig.client().startStatus(), STATUS_SUCCESS);
    RunResult r = rig.run({"status", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\"status_words\": null"));
    EXPECT_THAT(r.out, HasSubstr("\"dfu_only\": true"));
    r = rig.run({"status"});
    EXPECT_TRUE(hasLine(r.out, "mode: firmware-update-only"));
    EXPECT_TRUE(hasLine(r.out, "release: 0x0100"));
}

TEST_F(Commands, SettingsListsTheTwentySixWordsWithTheirMeanings) {
    RunResult r = rig_.run({"settings"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> text = lines(r.out);
    ASSERT_EQ(text.size(), 27u);  // a heading and one line per word
    EXPECT_THAT(text[11], HasSubstr("rate"));
    EXPECT_THAT(text[11], HasSubstr("44100"));
    EXPECT_THAT(text[11], HasSubstr("sampling rate in Hz"));

    r = rig_.run({"settings", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const SettingsWordInfo& word : kSettingsWords)
        EXPECT_THAT(r.out, HasSubstr("\"" + std::string(word.name) + "\": " + std::to_string(word.factory)));
}

TEST_F(Commands, RateChangesThroughTheSettingsBlockAndIsReadBack) {
    RunResult r = rig_.run({"rate", "96000"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The three outputs in this test are the three forms of the command: a change names the old
    // rate, a plain query does not, and setting the rate already in force is reported as unchanged
    // and not as an error.
    EXPECT_EQ(r.out, "rate: 96000 Hz (was 44100 Hz)\n");
    EXPECT_EQ(settings().at(kRate), 96000u);
    r = rig_.run({"rate"});
    EXPECT_EQ(r.out, "rate: 96000 Hz\n");
    r = rig_.run({"rate", "96000"});
    EXPECT_EQ(r.out, "rate: 96000 Hz (unchanged)\n");
}

TEST_F(Commands, LatencyChangesStrictlyAndKeepsThePanelsWordInStep) {
    RunResult r = rig_.run({"latency", "4"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The code is not a frame count: code 4 stands for 128 frames, while the initial code 6 goes
    // with the 256 frames that status shows.
    EXPECT_EQ(r.out, "latency code: 4 (128 frames per half-buffer at 44100 Hz) (was 6)\n");
    EXPECT_EQ(settings().at(kPanelLatency), 4u);
    r = rig_.run({"latency"});
    EXPECT_EQ(r.out, "latency code: 4 (128 frames per half-buffer at 44100 Hz)\n");
}

// An ASIO client running makes the driver refuse strict rate and latency
// changes, without saying so: velmo reads back and tells.
TEST_F(Commands, AChangeTheDriverRefusesSaysWhatItKeptAndFails) {
    // Stays open to the end of the test, so that both commands meet the same running client.
    CDeviceInterface asio;
    ASSERT_TRUE(asio.OpenDevice("VELMODRV"));
    ASSERT_TRUE(asio.SetAsioRunState(1, 3, 3));

    RunResult r = rig_.run({"rate", "48000"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // The message names the rate still in force, which velmo can only know by reading back after
    // the attempt. Standard output stays empty, so a script does not take the refusal for a
    // result.
    EXPECT_EQ(r.err, "velmo: the driver kept 44100 Hz: a stream or client holds the rate\n");
    r = rig_.run({"latency", "2"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "velmo: the driver kept latency code 6: a stream or client holds the device\n");
    EXPECT_EQ(settings().at(kPanelLatency), 6u);
}

TEST_F(Commands, VolumeSetsBothOutputChannelsAsAttenuation) {
    RunResult r = rig_.run({"volume", "-12"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "output level: -12 dB (was 0 dB)\n");
    // The sign changes on the way: -12 dB is stored as an attenuation of 12.
    EXPECT_EQ(settings().at(kAttenuationOut1), 12u);
    EXPECT_EQ(settings().at(kAttenuationOut2), 12u);
    // The device counts in steps of 1/256 dB, so -12 dB arrives as -3072. Both channels are
    // checked because a command has to set the two alike.
    EXPECT_EQ(rig_.device().volume(10, 1), -12 * 256);
    EXPECT_EQ(rig_.device().volume(10, 2), -12 * 256);
    r = rig_.run({"volume"});
    EXPECT_EQ(r.out, "output level: -12 dB\n");
}

TEST_F(Commands, MuteAndFixedRateSwitchTheirWords) {
    RunResult r = rig_.run({"mute", "on"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "output mute: on (was off)\n");
    // Asks the device itself, so a mute that changed only the driver's settings word would fail
    // here.
    EXPECT_TRUE(rig_.device().mute(10, 1));
    EXPECT_TRUE(rig_.device().mute(10, 2));
    EXPECT_EQ(rig_.run({"mute"}).out, "output mute: on\n");
    EXPECT_EQ(rig_.run({"mute", "off"}).out, "output mute: off (was on)\n");
    EXPECT_FALSE(rig_.device().mute(10, 1));

    r = rig_.run({"fixed-rate", "on"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(settings().at(kFixedRate), 1u);
    EXPECT_EQ(rig_.run({"fixed-rate"}).out, "fixed rate: on (streams may not change the rate)\n");
}

TEST_F(Commands, SaveHasTheDriverStoreTheBlock) {
    // A level other than the factory 0 dB, so that the stored block can be told from one that was
    // never changed.
    ASSERT_EQ(rig_.run({"volume", "-20"}).code, 0);
    const RunResult r = rig_.run({"save"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("save"));
    const std::optional<std::vector<uint8_t>> stored = rig_.client().rig().storedMixer0();
    ASSERT_TRUE(stored.has_value());
    // The size is settled before the block is indexed; a shorter one ends the test here.
    ASSERT_EQ(stored->size(), sizeof(DeviceSettingsBlock));
    EXPECT_EQ((*stored)[kAttenuationOut1], 20);
}

// A bad value is one line and exit 2, and nothing reaches the driver.
TEST_F(Commands, BadValuesAreRefusedBeforeAnythingIsSent) {
    struct Bad {
        std::initializer_list<std::string_view> args;
        const char* says;
    };
    // The values are close to good ones: 5 lies between the latency codes 4 and 6 used above,
    // which shows that codes are not taken as a plain range, and 12 is only missing its minus
    // sign.
    for (const Bad& c : {Bad{{"rate", "32000"}, "'32000' is not a sampling rate: give one of 44100, 48000"},
                         Bad{{"latency", "5"}, "'5' is not a latency code"},
                         Bad{{"volume", "12"}, "'12' is not an output level: give the level in dB, 0 or below"},
                         Bad{{"volume", "-200"}, "at most -127"}, Bad{{"mute", "yes"}, "'yes' is not on or off"},
                         Bad{{"fixed-rate", "1"}, "'1' is not on or off"}, Bad{{"frobnicate"}, "unknown command"}}) {
        SCOPED_TRACE(*c.args.begin());
        // Starting the driver may already have used the link, so the record is emptied first and
        // what it holds afterwards belongs to this command.
        rig_.client().link().calls.clear();
        const RunResult r = rig_.run(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr(c.says));
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_TRUE(rig_.client().link().calls.empty());
    }
    // Checked once after all the cases: had one of the refused values got through to the settings,
    // the block would differ from the factory one.
    EXPECT_EQ(settings(), factorySettings());
}

TEST_F(Commands, WithoutADeviceEveryCommandSaysSoAndExitsThree) {
    // The driver has started with the device present, so the commands meet a device that went away
    // and not a driver that never ran.
    rig_.client().rig().unplug();
    // Mixes queries, a change, a save and a dfu command, since each of them has to find the device
    // before it can do its own work. Exit code 3 keeps this apart from 2 for bad input and 1 for a
    // refused change.
    for (std::initializer_list<std::string_view> args : {std::initializer_list<std::string_view>{"status"},
                                                         {"settings"},
                                                         {"rate", "48000"},
                                                         {"volume"},
                                                         {"save"},
                                                         {"dfu", "status"}}) {
        SCOPED_TRACE(*args.begin());
        const RunResult r = rig_.run(args);
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "velmo: no device: no topology filter of the driver service VELMODRV is present (is the "
                  "device plugged in?)\n");
    }
}

}  // namespace
}  // namespace velmo::testing
