// The port class library's property dispatch, seen from a requester: which
// requests reach a handler at all, and what the library answers for those
// that do not (STATUS_INVALID_DEVICE_REQUEST, a status no handler of the
// device-control set gives - so "refused before the handler" is observable).
// A refused request writes nothing, reports no bytes and sends nothing to the
// device. Also the file objects: only an open filter of this device is served.
#include <gtest/gtest.h>

#include "device/faults.h"
#include "tests/control_kernel/control_filter.h"

namespace velmo::testing {
namespace {

class PropertyDispatch : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(filter.open(), STATUS_SUCCESS); }

    // Sends `input` with a filled 128-byte value; checks that nothing was
    // written and nothing reached the device; the status.
    NTSTATUS sendUntouched(const std::vector<uint8_t>& input, FILE_OBJECT* file = nullptr) {
        std::vector<uint8_t> value(128, kFill);
        filter.device().clearTranscript();
        const Reply reply = file ? sendDeviceControl(filter.rig().functionDevice(), *file, input.data(),
                                                     ULONG(input.size()), value.data(), ULONG(value.size()))
                                 : filter.send(input, value.data(), ULONG(value.size()));
        EXPECT_EQ(reply.bytes, 0u);
        EXPECT_EQ(value, std::vector<uint8_t>(128, kFill));
        EXPECT_TRUE(filter.device().transcript().empty());
        return reply.status;
    }

    TopologyFilter filter;
};

TEST_F(PropertyDispatch, IdsAndSetsNoTableListsNeverReachAHandler) {
    const GUID foreignSet = com::guid("{0F3B6D21-5C4A-4E8B-9A1D-2B7C8E9F0A13}");
    struct Case {
        const char* name;
        GUID set;
        ULONG id;
        ULONG verb;
    };
    const Case cases[] = {
        {"id 53 get", KSPROPSETID_DeviceControl, 53, GET},
        {"id 53 set", KSPROPSETID_DeviceControl, 53, SET},
        {"id 0", KSPROPSETID_DeviceControl, 0, GET},
        {"id 18, between listed ids", KSPROPSETID_DeviceControl, 18, GET},
        {"id 39, below the firmware ids", KSPROPSETID_DeviceControl, 39, SET},
        {"the largest id", KSPROPSETID_DeviceControl, 0xFFFFFFFF, GET},
        {"another set", foreignSet, 1, GET},
        {"a node property at filter level", KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GET},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sendUntouched(filterProperty(c.set, c.id, c.verb)), STATUS_INVALID_DEVICE_REQUEST) << c.name;
}

TEST_F(PropertyDispatch, VerbsAnItemDoesNotDeclareAreRefusedBeforeItsHandler) {
    struct Case {
        const char* name;
        ULONG id;
        ULONG flags;
    };
    // Each of these would reach the device, or be answered by the handler with
    // STATUS_INVALID_PARAMETER, had it got through.
    const Case cases[] = {
        {"set of a get-only id", kPropGetSettings, SET},
        {"get of a set-only id", kPropSetSettings, GET},
        {"set of the firmware status", kPropDfuGetStatus, SET},
        {"get of a firmware command", kPropDfuDetach, GET},
        {"get of a firmware download", kPropDfuDownload, GET},
        {"basic support", kPropGetSettings, BASIC},
        {"basic support of a get-and-set id", kPropLatency, BASIC},
        {"get and set at once", kPropLatency, GET | SET},
        {"get and basic support at once", kPropLatency, GET | BASIC},
        {"no verb", kPropLatency, 0},
        {"an unknown flag with the verb", kPropLatency, GET | 0x100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sendUntouched(filterProperty(KSPROPSETID_DeviceControl, c.id, c.flags)),
                  STATUS_INVALID_DEVICE_REQUEST)
            << c.name;
}

TEST_F(PropertyDispatch, MalformedInputIsAnInvalidParameter) {
    const std::vector<uint8_t> header = filterProperty(KSPROPSETID_DeviceControl, kPropStatus, GET);
    const std::vector<uint8_t> shortHeader(header.begin(), header.end() - 1);
    EXPECT_EQ(sendUntouched(shortHeader), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sendUntouched({}), STATUS_INVALID_PARAMETER);

    // A node request needs its node id.
    const std::vector<uint8_t> node = nodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, GET, 1);
    EXPECT_EQ(sendUntouched({node.begin(), node.begin() + sizeof(KSPROPERTY)}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sendUntouched({node.begin(), node.end() - 1}), STATUS_INVALID_PARAMETER);
}

TEST_F(PropertyDispatch, NodeRequestsGoToTheirNodesTableOnly) {
    struct Case {
        const char* name;
        GUID set;
        ULONG id;
        ULONG verb;
        ULONG node;
    };
    const Case cases[] = {
        {"volume at a mute node", KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, 1},
        {"mute at a volume node", KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, GET, 2},
        {"basic support of mute", KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, BASIC, 3},
        {"set of the processor use", KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, SET, 0},
        {"a node beyond the four", KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, GET, 4},
        {"the filter's id as a node", KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, GET, PCFILTER_NODE},
        {"the device-control set at a node", KSPROPSETID_DeviceControl, kPropStatus, GET, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sendUntouched(channelProperty(c.set, c.id, c.verb, c.node, 0)), STATUS_INVALID_DEVICE_REQUEST)
            << c.name;
}

TEST_F(PropertyDispatch, OnlyAnOpenFilterOfThisDeviceIsServed) {
    const std::vector<uint8_t> status = filterProperty(KSPROPSETID_DeviceControl, kPropStatus, GET);

    FILE_OBJECT neverOpened{};
    EXPECT_EQ(sendUntouched(status, &neverOpened), STATUS_INVALID_DEVICE_REQUEST);

    FILE_OBJECT strayContext{};
    int elsewhere = 0;
    strayContext.FsContext = &elsewhere;
    EXPECT_EQ(sendUntouched(status, &strayContext), STATUS_INVALID_DEVICE_REQUEST);

    // The wave filter is open, but it lists no device-control items.
    FILE_OBJECT wave{};
    ASSERT_EQ(sendCreate(filter.rig().functionDevice(), wave, u"Wave"), STATUS_SUCCESS);
    EXPECT_EQ(sendUntouched(status, &wave), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(sendClose(filter.rig().functionDevice(), wave), STATUS_SUCCESS);
}

TEST_F(PropertyDispatch, OtherControlCodesAreNotPropertyRequests) {
    const std::vector<uint8_t> header = filterProperty(KSPROPSETID_DeviceControl, kPropStatus, GET);
    std::vector<uint8_t> value(24, kFill);
    for (const ULONG code : {CTL_CODE(FILE_DEVICE_KS, 1, METHOD_NEITHER, FILE_ANY_ACCESS),
                             CTL_CODE(FILE_DEVICE_KS, 0, METHOD_BUFFERED, FILE_ANY_ACCESS), 0u}) {
        const Reply reply = sendDeviceControl(filter.rig().functionDevice(), filter.file(), header.data(),
                                              ULONG(header.size()), value.data(), ULONG(value.size()), code);
        EXPECT_EQ(reply.status, STATUS_INVALID_DEVICE_REQUEST) << code;
        EXPECT_EQ(reply.bytes, 0u);
    }
    EXPECT_EQ(value, std::vector<uint8_t>(24, kFill));
}

// Instance data after the header is the handler's; the device-control set
// ignores it, whatever its length.
TEST_F(PropertyDispatch, InstanceDataAfterTheHeaderDoesNotDisturbAFilterRequest) {
    std::vector<uint8_t> input = filterProperty(KSPROPSETID_DeviceControl, kPropBufferFrames, GET);
    input.resize(input.size() + 13, 0x5A);
    std::vector<uint8_t> value(32, kFill);
    const Reply reply = filter.send(input, value.data(), ULONG(value.size()));
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.bytes, 32u);
    EXPECT_EQ(wordAt(value, 8), 256u);
}

// The create and close requests of a topology handle pass the driver's hook
// (which shows every close to the adapter) and the library, end to end.
TEST(TopologyHandle, OpensServesAndClosesThroughTheDriversHook) {
    Rig rig;
    ASSERT_EQ(rig.start(), STATUS_SUCCESS);
    // The running device's own requests (its MIDI transfers) stay; the handle's go.
    const LONG running = km::liveIrps();
    for (int round = 0; round < 2; ++round) {
        FILE_OBJECT file{};
        ASSERT_EQ(sendCreate(rig.functionDevice(), file, u"\\Topology"), STATUS_SUCCESS);
        const std::vector<uint8_t> header = filterProperty(KSPROPSETID_DeviceControl, kPropStatus, GET);
        std::vector<uint8_t> value(24, kFill);
        const Reply reply = sendDeviceControl(rig.functionDevice(), file, header.data(), ULONG(header.size()),
                                              value.data(), ULONG(value.size()));
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.bytes, 24u);
        EXPECT_EQ(wordAt(value, 0), 44100u);
        EXPECT_EQ(sendClose(rig.functionDevice(), file), STATUS_SUCCESS);
    }
    EXPECT_EQ(km::liveIrps(), running);
}

}  // namespace
}  // namespace velmo::testing
