// The settings block: how Init loads it (the stored "Mixer0" or the factory
// block), how each changed word reaches the device's feature units, byte by
// byte and in order, what passthrough holds back, saving it, and the status
// block read from the device.
#include <gtest/gtest.h>

#include "adapter_bench.h"
#include "device/request_match.h"

namespace adaptertest {
namespace {

using velmo::DeviceSettingsBlock;

// Feature-unit requests only (class OUT, CUR, to unit 10 or 11).
std::vector<std::string> featureWrites(const Bench& bench) {
    std::vector<device::TransferRecord> writes;
    for (const device::TransferRecord& r : bench.classRequests()) {
        // The high byte of the index is the unit and the low byte the interface: 0x0B00 is unit 11
        // on interface 0.
        const uint8_t unit = uint8_t(r.setup.wIndex >> 8);
        if (r.setup.bmRequestType == 0x21 && r.setup.bRequest == 0x01 && (unit == 0x0A || unit == 0x0B))
            writes.push_back(r);
    }
    // Each string holds request type, request, value, index and length, then the data. In the
    // value, the high byte is the control, 01 for mute and 02 for volume, and the low byte the
    // channel, so "21 01 0201 0b00 0002" is a two-byte volume write to channel 1 of unit 11.
    return describeAll(writes);
}

// The factory block as it reaches a device whose stored words count as changed:
// capture unit first (volume 1, mute 1, volume 2, mute 2), then playback
// volumes, then playback mutes.
const std::vector<std::string> kFactoryWrites = {
    "21 01 0201 0b00 0002 : 00 00", "21 01 0101 0b00 0001 : 00",    "21 01 0202 0b00 0002 : 00 00",
    "21 01 0102 0b00 0001 : 00",    "21 01 0201 0a00 0002 : 00 00", "21 01 0202 0a00 0002 : 00 00",
    "21 01 0101 0a00 0001 : 00",    "21 01 0102 0a00 0001 : 00",
};

// Starts from the factory block and gives the channels of a pair different values, so a swap of
// channels or of units shows in the requests. The rate is one the adapter accepts, so the block
// can come back from it unchanged.
DeviceSettingsBlock customSettings() {
    DeviceSettingsBlock block = velmo::factorySettings();
    block.set(velmo::kMuteOut2, 1);
    block.set(velmo::kAttenuationOut1, 10);
    block.set(velmo::kAttenuationOut2, 20);
    block.set(velmo::kMuteIn1, 1);
    block.set(velmo::kAttenuationIn2, 30);
    block.set(velmo::kRate, 96000);
    block.set(velmo::kPanelLatency, 4);
    block.set(velmo::kAsioLoopback, 1);
    return block;
}

// Loading ------------------------------------------------------------------------

TEST(SettingsAtInit, WithoutStoredSettingsTheFactoryBlockReachesEveryFeatureControl) {
    Bench bench;
    ASSERT_EQ(bench.start(), STATUS_SUCCESS);
    // All eight controls are written although their values are zero: the device's state is unknown
    // at start, so nothing may be skipped as unchanged.
    EXPECT_EQ(featureWrites(bench), kFactoryWrites);
    DeviceSettingsBlock block{};
    bench.adapter()->GetSettings(&block);
    EXPECT_EQ(bytesOf(block), bytesOf(velmo::factorySettings()));
    EXPECT_EQ(bench.adapter()->GetCurrentRate(), 44100u);
    EXPECT_EQ(bench.adapter()->GetLatencyCode(), 6u);
}

TEST(SettingsAtInit, AStoredBlockOfExactly104BytesIsApplied) {
    Bench bench;
    // Has to come before start, because the settings are loaded while the adapter initializes.
    bench.storeMixer0(bytesOf(customSettings()));
    ASSERT_EQ(bench.start(), STATUS_SUCCESS);

    DeviceSettingsBlock block{};
    bench.adapter()->GetSettings(&block);
    EXPECT_EQ(bytesOf(block), bytesOf(customSettings()));
    EXPECT_EQ(bench.adapter()->GetCurrentRate(), 96000u);
    // An attenuation goes out as a negative 16-bit volume in steps of 1/256 dB, low byte first.
    // For 30 the high byte is 0x100 - 30 = 0xE2, giving the data 00 e2; 10 gives f6 and 20 gives
    // ec.
    EXPECT_EQ(featureWrites(bench),
              (std::vector<std::string>{"21 01 0201 0b00 0002 : 00 00", "21 01 0101 0b00 0001 : 01",
                                        "21 01 0202 0b00 0002 : 00 e2", "21 01 0102 0b00 0001 : 00",
                                        "21 01 0201 0a00 0002 : 00 f6", "21 01 0202 0a00 0002 : 00 ec",
                                        "21 01 0101 0a00 0001 : 00", "21 01 0102 0a00 0001 : 01"}));
    // The device's own reading confirms the encoding: an attenuation of 10 dB is a volume of
    // -2560. Unit 10 is playback and unit 11 capture.
    EXPECT_EQ(bench.device().volume(10, 1), -10 * 256);
    EXPECT_EQ(bench.device().volume(11, 2), -30 * 256);
    EXPECT_TRUE(bench.device().mute(10, 2));
    EXPECT_TRUE(bench.device().mute(11, 1));
}

class SettingsAtInitWrongSize : public ::testing::TestWithParam<size_t> {};

TEST_P(SettingsAtInitWrongSize, IsIgnoredForTheFactoryBlock) {
    Bench bench;
    std::vector<uint8_t> stored = bytesOf(customSettings());
    // Cuts the block short or pads it with 0x01 bytes. What remains of the content is sound, so
    // the length alone has to cause the rejection; a loader that took the first 104 bytes of a
    // longer value would fail here.
    stored.resize(GetParam(), 0x01);
    bench.storeMixer0(stored);
    ASSERT_EQ(bench.start(), STATUS_SUCCESS);

    DeviceSettingsBlock block{};
    bench.adapter()->GetSettings(&block);
    EXPECT_EQ(bytesOf(block), bytesOf(velmo::factorySettings()));
    EXPECT_EQ(featureWrites(bench), kFactoryWrites);
    EXPECT_EQ(bench.adapter()->GetCurrentRate(), 44100u);
}

// 103 and 105 sit on either side of the one accepted size, 104. 0 covers a value that exists but
// holds no data.
INSTANTIATE_TEST_SUITE_P(Sizes, SettingsAtInitWrongSize, ::testing::Values(0, 4, 100, 103, 105, 108, 200),
                         [](const auto& p) { return std::to_string(p.param) + "Bytes"; });

TEST(SettingsAtInit, AStoredRateTheAdapterRefusesLeavesTheRateInForceStored) {
    Bench bench;
    DeviceSettingsBlock stored = customSettings();
    // The block has the right size, so it is not rejected as a whole; just this word asks for
    // something the adapter will not do.
    stored.set(velmo::kRate, 32000);
    bench.storeMixer0(bytesOf(stored));
    ASSERT_EQ(bench.start(), STATUS_SUCCESS);

    DeviceSettingsBlock block{};
    bench.adapter()->GetSettings(&block);
    EXPECT_EQ(bench.adapter()->GetCurrentRate(), 44100u);
    // The stored word is replaced by the rate in force, so GetSettings does not report 32000 for a
    // device running at 44100.
    EXPECT_EQ(block.at(velmo::kRate), 44100u);
    EXPECT_EQ(block.at(velmo::kAttenuationOut1), 10u) << "the other words are taken";
}

TEST(SettingsAtInit, AFirmwareUpdateOnlyDeviceGetsNoSettings) {
    device::Config config;
    config.startMode = device::Mode::UpdateOnly;
    Bench bench(config);
    bench.storeMixer0(bytesOf(customSettings()));
    ASSERT_EQ(bench.start(), STATUS_SUCCESS);
    EXPECT_EQ(bench.adapter()->IsDfuOnly(), 1u);
    EXPECT_TRUE(featureWrites(bench).empty());
    // Filled with non-zero settings first, so the zeros found afterwards must have been written by
    // GetSettings and are not left over from initialization.
    DeviceSettingsBlock block = customSettings();
    bench.adapter()->GetSettings(&block);
    EXPECT_EQ(bytesOf(block), bytesOf(DeviceSettingsBlock{}));
}

// Applying ----------------------------------------------------------------------------

class SettingsApplied : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(bench.start(), STATUS_SUCCESS);
        // The start has already sent the factory values to the feature units. They are dropped
        // here, so the tests see just the writes of their own calls.
        bench.device().clearTranscript();
    }

    DeviceSettingsBlock stored() {
        // Each call asks the adapter for a fresh copy; one taken before ApplySettings would not
        // show its effect.
        DeviceSettingsBlock block{};
        bench.adapter()->GetSettings(&block);
        return block;
    }

    Bench bench;
};

struct WordCase {
    const char* name;
    // Offset in bytes into the 104-byte block of 32-bit words, so valid offsets are multiples of 4
    // and the last is 100.
    uint32_t offset;
    uint32_t value;
    const char* request;  // null: the word is stored only
};

class SettingsWordApplied : public SettingsApplied, public ::testing::WithParamInterface<WordCase> {};

TEST_P(SettingsWordApplied, ReachesItsFeatureControlOnlyWhenChanged) {
    // The factory block is what the adapter holds after this fixture's start, so setting one word
    // makes that word the only possible difference.
    DeviceSettingsBlock block = velmo::factorySettings();
    block.set(GetParam().offset, GetParam().value);
    EXPECT_EQ(bench.adapter()->ApplySettings(&block), STATUS_SUCCESS);

    const std::vector<std::string> expected =
        GetParam().request ? std::vector<std::string>{GetParam().request} : std::vector<std::string>{};
    // The whole list is compared, so a request to a neighbouring control, or a second one to the
    // right control, fails the case too.
    EXPECT_EQ(featureWrites(bench), expected);
    // The block is stored as given, including bits that are not sent: a word of 0x0105 reads back
    // as 0x0105.
    EXPECT_EQ(bytesOf(stored()), bytesOf(block));

    // The same block again changes nothing, so nothing is sent.
    bench.device().clearTranscript();
    bench.adapter()->ApplySettings(&block);
    EXPECT_TRUE(featureWrites(bench).empty());
}

// For 0x0105 only 05 counts, and 0x100 - 5 = 0xFB gives the data 00 fb. The largest attenuation
// here, 127, gives 0x81 and so still fits a negative high byte. The rows without a request guard
// against words such as the latency or loopback settings leaking into feature writes.
INSTANTIATE_TEST_SUITE_P(
    Words, SettingsWordApplied,
    ::testing::Values(WordCase{"MuteOut1", 0, 1, "21 01 0101 0a00 0001 : 01"},
                      WordCase{"MuteOut2", 4, 1, "21 01 0102 0a00 0001 : 01"},
                      WordCase{"AttenuationOut1", 8, 12, "21 01 0201 0a00 0002 : 00 f4"},
                      WordCase{"AttenuationOut2", 12, 64, "21 01 0202 0a00 0002 : 00 c0"},
                      WordCase{"MuteIn1", 20, 1, "21 01 0101 0b00 0001 : 01"},
                      WordCase{"MuteIn2", 24, 1, "21 01 0102 0b00 0001 : 01"},
                      WordCase{"AttenuationIn1", 28, 3, "21 01 0201 0b00 0002 : 00 fd"},
                      WordCase{"AttenuationIn2", 32, 127, "21 01 0202 0b00 0002 : 00 81"},
                      // Only the low byte of a word travels.
                      WordCase{"AttenuationHighBitsDropped", 8, 0x0105, "21 01 0201 0a00 0002 : 00 fb"},
                      WordCase{"Word16", 16, 5, nullptr}, WordCase{"Word36", 36, 0, nullptr},
                      WordCase{"PanelLatency", 44, 8, nullptr}, WordCase{"FixedRate", 48, 1, nullptr},
                      WordCase{"CaptureEnable", 64, 0, nullptr}, WordCase{"WaveLoopback", 68, 1, nullptr},
                      WordCase{"LastWord", 100, 7, nullptr}),
    NameOf());

TEST_F(SettingsApplied, ChangedControlsGoOutCaptureUnitFirstThenPlaybackVolumesThenMutes) {
    DeviceSettingsBlock block = velmo::factorySettings();
    // These four offsets are the mute words: playback channels 1 and 2 at 0 and 4, capture
    // channels 1 and 2 at 20 and 24.
    for (uint32_t offset : {0u, 4u, 20u, 24u}) block.set(offset, 1);
    block.set(velmo::kAttenuationOut1, 1);
    block.set(velmo::kAttenuationOut2, 2);
    // The four attenuations differ, so the data bytes ff, fe, fd and fc identify which word each
    // request came from as well as its place in the order.
    block.set(velmo::kAttenuationIn1, 3);
    block.set(velmo::kAttenuationIn2, 4);
    bench.adapter()->ApplySettings(&block);
    EXPECT_EQ(featureWrites(bench),
              (std::vector<std::string>{"21 01 0201 0b00 0002 : 00 fd", "21 01 0101 0b00 0001 : 01",
                                        "21 01 0202 0b00 0002 : 00 fc", "21 01 0102 0b00 0001 : 01",
                                        "21 01 0201 0a00 0002 : 00 ff", "21 01 0202 0a00 0002 : 00 fe",
                                        "21 01 0101 0a00 0001 : 01", "21 01 0102 0a00 0001 : 01"}));
}

TEST_F(SettingsApplied, ARefusedRateKeepsTheStoredRateAndTheOtherWordsStillApply) {
    DeviceSettingsBlock block = velmo::factorySettings();
    // 22050 Hz is not a rate the adapter takes. The mute set beside it shows that a refused rate
    // does not end the processing of the block.
    block.set(velmo::kRate, 22050);
    block.set(velmo::kMuteOut1, 1);
    bench.adapter()->ApplySettings(&block);
    EXPECT_EQ(featureWrites(bench), std::vector<std::string>{"21 01 0101 0a00 0001 : 01"});
    EXPECT_EQ(bench.adapter()->GetCurrentRate(), 44100u);
    EXPECT_EQ(stored().at(velmo::kRate), 44100u);
    EXPECT_EQ(stored().at(velmo::kMuteOut1), 1u);
}

TEST_F(SettingsApplied, ANewRateChangesTheRateInForce) {
    DeviceSettingsBlock block = velmo::factorySettings();
    // No stream is open and no other client is active in this fixture, so nothing stands in the
    // way of the change.
    block.set(velmo::kRate, 176400);
    bench.adapter()->ApplySettings(&block);
    EXPECT_EQ(bench.adapter()->GetCurrentRate(), 176400u);
    EXPECT_EQ(stored().at(velmo::kRate), 176400u);
}

TEST_F(SettingsApplied, PassthroughHoldsPlaybackVolumesBackUntilItEnds) {
    // Turning passthrough on sends both playback volumes as 0 at once, even though the factory
    // attenuation is already 0.
    bench.adapter()->SetPassthrough(1);
    EXPECT_EQ(featureWrites(bench),
              (std::vector<std::string>{"21 01 0201 0a00 0002 : 00 00", "21 01 0202 0a00 0002 : 00 00"}));

    bench.device().clearTranscript();
    DeviceSettingsBlock block = velmo::factorySettings();
    block.set(velmo::kAttenuationOut1, 6);
    block.set(velmo::kAttenuationOut2, 9);
    block.set(velmo::kMuteOut1, 1);
    block.set(velmo::kAttenuationIn1, 2);
    // Four words change, but the two playback volumes are withheld. The capture volume and the
    // playback mute still go out, so passthrough does not freeze the whole unit.
    bench.adapter()->ApplySettings(&block);
    EXPECT_EQ(featureWrites(bench),
              (std::vector<std::string>{"21 01 0201 0b00 0002 : 00 fe", "21 01 0101 0a00 0001 : 01"}));
    EXPECT_EQ(stored().at(velmo::kAttenuationOut1), 6u) << "held back, but stored";
    EXPECT_EQ(stored().at(velmo::kAttenuationOut2), 9u);
    // The device stays at 0 dB while the block already says 6. During passthrough the stored
    // attenuation and the device's volume are meant to differ.
    EXPECT_EQ(bench.device().volume(10, 1), 0);

    bench.device().clearTranscript();
    // Ending passthrough sends the volumes from the stored block, so changes made in the meantime
    // take effect now: 6 gives fa and 9 gives f7. Without the stored values they would be lost.
    bench.adapter()->SetPassthrough(0);
    EXPECT_EQ(featureWrites(bench),
              (std::vector<std::string>{"21 01 0201 0a00 0002 : 00 fa", "21 01 0202 0a00 0002 : 00 f7"}));
    EXPECT_EQ(bench.device().volume(10, 1), -6 * 256);
    EXPECT_EQ(bench.device().volume(10, 2), -9 * 256);
}

TEST_F(SettingsApplied, FeatureWritesTheDeviceRefusesStillUpdateTheStoredBlock) {
    // Added after the start, so the factory writes went through. The fault persists and matches
    // any class write of a current value, whichever unit or control it addresses.
    bench.device().faults().add(device::Fault::stall(device::RequestMatch::request(0x21, 0x01)).always());
    DeviceSettingsBlock block = velmo::factorySettings();
    block.set(velmo::kMuteIn2, 1);
    // A stalled feature write is not reported to the caller, so neither this status nor the stored
    // word proves that the device took the setting.
    EXPECT_EQ(bench.adapter()->ApplySettings(&block), STATUS_SUCCESS);
    EXPECT_EQ(stored().at(velmo::kMuteIn2), 1u);
}

// Saving ----------------------------------------------------------------------------------

TEST_F(SettingsApplied, SaveWritesTheStoredBlockAsMixer0AndTheNextStartLoadsIt) {
    DeviceSettingsBlock block = customSettings();
    bench.adapter()->ApplySettings(&block);
    // Saving takes no block: it writes what the adapter holds. The applied block survives intact
    // because its rate of 96000 is accepted and not replaced.
    EXPECT_EQ(bench.adapter()->SaveSettings(), STATUS_SUCCESS);
    EXPECT_EQ(bench.storedMixer0(), bytesOf(block));

    // Releasing the adapter and starting again on the same bench keeps the registry, so the block
    // read next can only have come through the saved value.
    bench.release();
    ASSERT_EQ(bench.start(), STATUS_SUCCESS);
    EXPECT_EQ(bytesOf(stored()), bytesOf(block));
}

// Registry values -----------------------------------------------------------------------

TEST(RegistryValues, LiveUnderTheDriverKeysSettingsSubkey) {
    Bench bench;
    ASSERT_EQ(bench.start(), STATUS_SUCCESS);
    IAdapterCommon& adapter = *bench.adapter();
    // A marker value, to show that a failed read leaves the length untouched. A caller cannot rely
    // on it being zeroed when the value is missing.
    ULONG length = 0xAAAA;
    uint8_t buffer[8] = {};
    EXPECT_EQ(adapter.ReadRegistryValue(u"Probe", buffer, sizeof buffer, &length), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(length, 0xAAAAu);

    ULONG word = 0x11223344;
    EXPECT_EQ(adapter.WriteRegistryValue(u"Probe", REG_DWORD, &word, sizeof word), STATUS_SUCCESS);
    EXPECT_EQ(bench.storedValue("Probe"), registry::Value::dword(0x11223344));
    EXPECT_EQ(adapter.ReadRegistryValue(u"Probe", buffer, sizeof buffer, &length), STATUS_SUCCESS);
    // The length counts the 12-byte header of the registry's partial value information plus 4
    // bytes of data, although only the data lands in the buffer. The bytes appear low first, 0x44
    // before 0x11.
    EXPECT_EQ(length, 12u + 4u) << "header and data";
    EXPECT_EQ(buffer[0], 0x44);
    EXPECT_EQ(buffer[3], 0x11);

    // Longer than the buffer: nothing copied, the true size reported.
    uint8_t small[2] = {0xEE, 0xEE};
    // Cleared so that the 16 checked below must come from this call and not from the read before.
    length = 0;
    // The status is success even though nothing was copied. A caller has to compare the length
    // less 12 with its buffer size to notice: here 16 - 12 = 4 bytes against a buffer of 2.
    EXPECT_EQ(adapter.ReadRegistryValue(u"Probe", small, sizeof small, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(small[0], 0xEE);
}

// Status ----------------------------------------------------------------------------------

TEST_F(SettingsApplied, StatusCarriesRateLatencyAndTheDevicesFourWords) {
    // A reference to the device's own words, so what is set here is what the next status read
    // returns.
    device::StatusWords& words = bench.device().statusWords();
    // Four different bytes reveal a wrong byte order, and the all-ones value below reveals a word
    // that is narrowed or treated as signed on the way.
    words.set(device::StatusWord::PlaybackUnderruns, 0x01020304);
    words.set(device::StatusWord::CaptureOverruns, 7);
    words.set(device::StatusWord::StreamFaults, 0xFFFFFFFF);
    bench.adapter()->ChangeSampleRate(48000, 0);
    bench.adapter()->SetLatencyCode(4, 0);

    velmo::DeviceStatusBlock status{};
    EXPECT_EQ(bench.adapter()->GetStatus(&status), STATUS_SUCCESS);
    EXPECT_EQ(status.rate, 48000u);
    EXPECT_EQ(status.latencyCode, 4u);
    EXPECT_EQ(status.statusWords[0], 0x01020304u);
    EXPECT_EQ(status.statusWords[1], 7u);
    EXPECT_EQ(status.statusWords[2], 0xFFFFFFFFu);
    // The fourth word is not set by the test; it must match the flags the device itself reports.
    EXPECT_EQ(status.statusWords[3], bench.device().firmwareFlags());
    // The first 20 characters are the request without its data: a class read of 0x10 bytes, four
    // 32-bit words, from unit 10. Being the last class request, it is the one GetStatus made.
    EXPECT_EQ(describeAll(bench.classRequests()).back().substr(0, 20), "a1 01 0300 0a00 0010");
}

TEST_F(SettingsApplied, StatusWordsOfARefusedReadAreZero) {
    bench.device().statusWords().set(device::StatusWord::CaptureOverruns, 9);
    // Matches just the status read, by its value 0x0300 and index 0x0A00, so other requests are
    // still answered.
    bench.device().faults().add(device::Fault::stall({0xA1, 0x01, 0x0300, 0x0A00}));
    velmo::DeviceStatusBlock status{};
    // Neither 0 nor the 9 the device holds, so finding 0 afterwards shows that GetStatus clears
    // the words itself when the read fails. It still returns success, which makes a failed read
    // look like counters at zero.
    status.statusWords[1] = 0xABABABAB;
    EXPECT_EQ(bench.adapter()->GetStatus(&status), STATUS_SUCCESS);
    EXPECT_EQ(status.rate, 44100u);
    EXPECT_EQ(status.statusWords[1], 0u);
}

TEST(Status, AFirmwareUpdateOnlyDeviceReportsRateAndLatencyOnly) {
    device::Config config;
    config.startMode = device::Mode::UpdateOnly;
    Bench bench(config);
    ASSERT_EQ(bench.start(), STATUS_SUCCESS);
    // Whatever the start sent is forgotten, so the empty transcript at the end speaks for
    // GetStatus alone.
    bench.device().clearTranscript();
    velmo::DeviceStatusBlock status{};
    // Unlike after a refused read, the words are not zeroed for such a device but left as the
    // caller passed them. A caller that wants zeros here has to clear the block first.
    for (uint32_t& word : status.statusWords) word = 0xABABABAB;
    EXPECT_EQ(bench.adapter()->GetStatus(&status), STATUS_SUCCESS);
    EXPECT_EQ(status.rate, 44100u);
    EXPECT_EQ(status.latencyCode, 6u);
    for (uint32_t word : status.statusWords) EXPECT_EQ(word, 0xABABABABu);
    EXPECT_TRUE(bench.device().transcript().empty());
}

}  // namespace
}  // namespace adaptertest
