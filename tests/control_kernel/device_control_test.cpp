// What each device-control id does, seen from a requester of the topology
// filter: the replies of the gets, the sets reaching the adapter and the
// device, and the set's edge cases - a rate the adapter refuses, ids that are
// declared but not served, results the handler does not pass on.
#include <gtest/gtest.h>

#include "device/status_words.h"
#include "tests/control_kernel/control_filter.h"

namespace velmo::testing {
namespace {

// Each test gets a fresh fixture with its own rig, so a changed rate, latency or mixer setting
// does not carry over. The tests count on the state after open(): 44100 Hz, latency code 6, 256
// frames.
class DeviceControl : public ::testing::Test {
protected:
    // ASSERT makes a failed open end the test here, before its body sends requests to a filter
    // that is not open.
    void SetUp() override { ASSERT_EQ(filter.open(), STATUS_SUCCESS); }

    // Builds a zeroed record and writes the given words at byte offsets: {{8, 4}, {12, 1}} puts 4
    // in bytes 8 to 11 and 1 in bytes 12 to 15. An offset may be at most the record's size less 4.
    std::vector<uint8_t> record(std::initializer_list<std::pair<uint32_t, uint32_t>> words = {}) {
        std::vector<uint8_t> value(sizeof(DeviceControlRecord), 0);
        for (const auto& [offset, word] : words) putWord(value, offset, word);
        return value;
    }
    // A get of a 32-byte record; the reply's word at `offset`.
    uint32_t getWord(ULONG id, uint32_t offset) {
        // Filled rather than zeroed, so a word the driver leaves alone reads 0xEEEEEEEE and cannot
        // pass for a reported 0.
        std::vector<uint8_t> value(sizeof(DeviceControlRecord), kFill);
        const Reply reply = filter.control(id, GET, value);
        EXPECT_EQ(reply.status, STATUS_SUCCESS) << "GET " << id;
        EXPECT_EQ(reply.bytes, sizeof(DeviceControlRecord)) << "GET " << id;
        return wordAt(value, offset);
    }
    // Returns the status alone; tests that also check the byte count or the buffer call
    // filter.control themselves.
    NTSTATUS set(ULONG id, std::initializer_list<std::pair<uint32_t, uint32_t>> words) {
        std::vector<uint8_t> value = record(words);
        return filter.control(id, SET, value).status;
    }

    TopologyFilter filter;
};

// Gets --------------------------------------------------------------------------------

TEST_F(DeviceControl, GetsReplyWithTheAdaptersStateAtTheirOffsets) {
    struct Case {
        ULONG id;
        uint32_t offset;
        uint32_t expected;
    };
    // The identity rows take their expected values from a default Config, the same one the
    // fixture's filter is built with.
    const Case cases[] = {
        {4, 8, 256},  // frames per half at latency code 6, 44100 Hz
        {10, 8, 6},   // latency code
        {11, 8, 0},   // no event registered in slot 2
        {31, 8, 0},   // the device shows its audio functions
        {32, 8, device::Config{}.identity.vendorId},
        {32, 12, device::Config{}.identity.productId},
        {32, 4, device::Config{}.identity.release},
        {32, 16, 0xEEEEEEEE},  // words the reply does not name stay as sent
    };
    for (const Case& c : cases) EXPECT_EQ(getWord(c.id, c.offset), c.expected) << "GET " << c.id << " +" << c.offset;
}

TEST_F(DeviceControl, StatusCarriesRateLatencyAndTheDevicesStatusWords) {
    // Set after the filter is open, so the reply must carry the device's words as they are now,
    // not as they were at the start.
    filter.device().statusWords().set(device::StatusWord::PlaybackUnderruns, 7);
    filter.device().statusWords().set(device::StatusWord::StreamFaults, 9);
    const DeviceStatusBlock status = filter.status();
    EXPECT_EQ(status.rate, 44100u);
    EXPECT_EQ(status.latencyCode, 6u);
    EXPECT_EQ(status.statusWords[0], 7u);
    EXPECT_EQ(status.statusWords[2], 9u);
    EXPECT_EQ(status.statusWords[3], filter.device().firmwareFlags());
}

// Builds its own filter instead of using the fixture, because the start mode has to be in the
// config before the device starts.
TEST(DeviceControlUpdateOnly, ReportsTheFirmwareFaceAndLeavesTheStatusWordsAsSent) {
    device::Config config;
    config.startMode = device::Mode::UpdateOnly;
    TopologyFilter filter(config);
    ASSERT_EQ(filter.open(), STATUS_SUCCESS);

    std::vector<uint8_t> ids(32, kFill);
    EXPECT_EQ(filter.control(kPropDfuOnly, GET, ids).status, STATUS_SUCCESS);
    EXPECT_EQ(wordAt(ids, 8), 1u);

    std::vector<uint8_t> status(24, kFill);
    const Reply reply = filter.control(kPropStatus, GET, status);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    // The reply counts the whole 24-byte block although only its first 8 bytes, rate and latency
    // code, were written; the other 16 still hold the fill.
    EXPECT_EQ(reply.bytes, 24u);
    EXPECT_EQ(wordAt(status, 0), 44100u);
    EXPECT_EQ(wordAt(status, 4), 6u);
    EXPECT_EQ(std::vector<uint8_t>(status.begin() + 8, status.end()), std::vector<uint8_t>(16, kFill));
}

// Sets ----------------------------------------------------------------------------------

TEST_F(DeviceControl, SettingsAppliedWithSet2ReachTheDeviceAndComeBackWithGet1) {
    // Starts from the block in force, so the two words set below are the only differences sent.
    DeviceSettingsBlock block = filter.settings();
    block.set(kMuteOut2, 1);
    block.set(kAttenuationIn1, 12);
    std::vector<uint8_t> value = bytesOf(block);
    const Reply reply = filter.control(kPropSetSettings, SET, value);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.bytes, 104u) << "a set reports the size it was given";

    EXPECT_TRUE(filter.settings() == block);
    EXPECT_TRUE(filter.device().mute(10, 2));
    // Attenuation is positive in the block and becomes a negative volume in steps of 1/256: 12
    // arrives as -12 * 256 = -3072.
    EXPECT_EQ(filter.device().volume(11, 1), -12 * 256);
}

TEST_F(DeviceControl, Set3StoresTheAppliedBlockAsMixer0) {
    DeviceSettingsBlock block = filter.settings();
    block.set(kMuteIn2, 1);
    std::vector<uint8_t> value = bytesOf(block);
    ASSERT_EQ(filter.control(kPropSetSettings, SET, value).status, STATUS_SUCCESS);
    // The save request carries only zeros, so the stored block must come from the set 2 before it;
    // the order of the two matters.
    EXPECT_EQ(set(kPropSaveSettings, {}), STATUS_SUCCESS);
    EXPECT_EQ(filter.rig().storedMixer0(), bytesOf(block));
}

// The new code is read back through its own get and the status block, and the frame count follows
// it: code 6 gave 256 frames, code 4 gives 128.
TEST_F(DeviceControl, Set10ChangesTheLatencyAndWithItTheFramesPerHalf) {
    EXPECT_EQ(set(kPropLatency, {{8, 4}, {12, 1}}), STATUS_SUCCESS);
    EXPECT_EQ(getWord(kPropLatency, 8), 4u);
    EXPECT_EQ(getWord(kPropBufferFrames, 8), 128u);
    EXPECT_EQ(filter.status().latencyCode, 4u);
}

TEST_F(DeviceControl, Set4ChangesNothing) {
    // 1024 differs from the 256 in force, so a set that took effect would show in the get.
    EXPECT_EQ(set(kPropBufferFrames, {{8, 1024}}), STATUS_SUCCESS);
    EXPECT_EQ(getWord(kPropBufferFrames, 8), 256u);
}

TEST_F(DeviceControl, Set12AtTheCurrentRateSucceedsAndDoesNothing) {
    const DeviceStatusBlock before = filter.status();
    filter.device().clearTranscript();
    EXPECT_EQ(set(kPropSampleRate, {{12, 44100}}), STATUS_SUCCESS);
    // Checked before status() is read again, so that no request made by that get can be counted
    // against the set.
    EXPECT_TRUE(filter.device().transcript().empty());
    EXPECT_EQ(bytesOf(filter.status()), bytesOf(before));
}

TEST_F(DeviceControl, Set12WithARateTheAdapterRefusesIsUnsuccessfulAndKeepsTheRate) {
    // 44101 is one off the current rate, so a near match must be refused too. The rate is read
    // after each try, so a change cannot hide behind a later refusal.
    for (const uint32_t rate : {32000u, 0u, 44101u}) {
        EXPECT_EQ(set(kPropSampleRate, {{12, rate}}), STATUS_UNSUCCESSFUL) << rate;
        EXPECT_EQ(filter.status().rate, 44100u) << rate;
    }
}

TEST_F(DeviceControl, Set12WithASupportedRateChangesIt) {
    EXPECT_EQ(set(kPropSampleRate, {{12, 96000}}), STATUS_SUCCESS);
    EXPECT_EQ(filter.status().rate, 96000u);
    // The latency code is still 6; the rate alone takes the count from 256 to 512.
    EXPECT_EQ(getWord(kPropBufferFrames, 8), 512u) << "256 frames at the doubled rate family";
}

TEST_F(DeviceControl, Set6ThatCannotRegisterStillSucceedsAndRegistersNothing) {
    // Slot 3 does not exist; slot 2 with a handle that names no event.
    EXPECT_EQ(set(kPropClientEvent, {{8, 1}, {12, 3}, {16, 0x1234}}), STATUS_SUCCESS);
    // Both sets report success, so their status cannot show that nothing was registered; only the
    // get of id 11 below can.
    EXPECT_EQ(set(kPropClientEvent, {{8, 1}, {12, 2}, {16, 0x1234}}), STATUS_SUCCESS);
    EXPECT_EQ(getWord(kPropAsioEventRegistered, 8), 0u);
}

TEST_F(DeviceControl, Set15WithoutAMappingSucceedsAndChangesNothing) {
    const DeviceSettingsBlock settings = filter.settings();
    // Cleared after settings() has been read, so the transcript covers the set alone.
    filter.device().clearTranscript();
    EXPECT_EQ(set(kPropSharedBuffer, {}), STATUS_SUCCESS);
    EXPECT_TRUE(filter.settings() == settings);
    EXPECT_TRUE(filter.device().transcript().empty());
}

TEST_F(DeviceControl, Property20SucceedsBothWaysAndChangesNothing) {
    const DeviceSettingsBlock settings = filter.settings();
    const DeviceStatusBlock status = filter.status();
    filter.device().clearTranscript();

    std::vector<uint8_t> got(32, kFill);
    const Reply get = filter.control(kPropClientPointers, GET, got);
    EXPECT_EQ(get.status, STATUS_SUCCESS);
    EXPECT_EQ(get.bytes, 32u);
    EXPECT_EQ(got, std::vector<uint8_t>(32, kFill)) << "the record comes back unchanged";
    EXPECT_EQ(set(kPropClientPointers, {{8, 1}, {24, 0x1000}}), STATUS_SUCCESS);

    // The transcript comes first: the settings and status gets below may send requests of their
    // own.
    EXPECT_TRUE(filter.device().transcript().empty());
    EXPECT_TRUE(filter.settings() == settings);
    EXPECT_EQ(bytesOf(filter.status()), bytesOf(status));
}

TEST_F(DeviceControl, DeclaredButUnservedVerbsAreRefusedByTheHandler) {
    // A full 32-byte value, so the refusal is due to the verb and not to the size.
    std::vector<uint8_t> value(32, kFill);
    const Reply get17 = filter.control(kPropUnserved17, GET, value);
    EXPECT_EQ(get17.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(get17.bytes, 0u);
    EXPECT_EQ(set(kPropUnserved30, {}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(value, std::vector<uint8_t>(32, kFill));
}

// Both user-mode programs hold the filter open; each handle is served on its own.
TEST_F(DeviceControl, TwoOpenHandlesAreServedIndependently) {
    // The fixture closes only its own file object, so this handle is closed at the end of the
    // test, while `second` still exists.
    FILE_OBJECT second{};
    ASSERT_EQ(sendCreate(filter.rig().functionDevice(), second, u"Topology"), STATUS_SUCCESS);
    std::vector<uint8_t> status(24, kFill);
    std::vector<uint8_t> frames(32, kFill);
    const std::vector<uint8_t> statusHeader = filterProperty(KSPROPSETID_DeviceControl, kPropStatus, GET);
    const std::vector<uint8_t> framesHeader = filterProperty(KSPROPSETID_DeviceControl, kPropBufferFrames, GET);
    // Sent directly because filter.control uses the fixture's own file object and could not reach
    // the second handle.
    const Reply a = sendDeviceControl(filter.rig().functionDevice(), filter.file(), statusHeader.data(),
                                      ULONG(statusHeader.size()), status.data(), ULONG(status.size()));
    const Reply b = sendDeviceControl(filter.rig().functionDevice(), second, framesHeader.data(),
                                      ULONG(framesHeader.size()), frames.data(), ULONG(frames.size()));
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.bytes, 24u);
    EXPECT_EQ(b.status, STATUS_SUCCESS);
    EXPECT_EQ(b.bytes, 32u);
    EXPECT_EQ(wordAt(frames, 8), 256u);
    EXPECT_EQ(sendClose(filter.rig().functionDevice(), second), STATUS_SUCCESS);
}

}  // namespace
}  // namespace velmo::testing
