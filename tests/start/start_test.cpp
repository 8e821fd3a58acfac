// The driver starting on the simulated device through plug and play: which
// filters come up for each kind of device, the stored settings reaching the
// device's feature units, and every allocation of the start failing in turn.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/device_control.h"
#include "device/variants.h"
#include "platform/ks/ks.h"
#include "platform/portcls/inspect.h"
#include "tests/support/rig.h"

namespace velmo::testing {
namespace {

// The names come back as a vector, so comparing them checks the order of the filters as well as
// which ones are there.
std::vector<std::string> filtersOf(Rig& rig) { return pc::subdeviceNames(rig.functionDevice()); }

// The variant string does two jobs: it is the key for the device lookup and, with its hyphens
// replaced, the name of the test case.
struct VariantCase {
    const char* variant;
    std::vector<std::string> filters;
};

class StartByVariant : public ::testing::TestWithParam<VariantCase> {};

TEST_P(StartByVariant, RegistersTheFiltersTheDeviceSupports) {
    const VariantCase& c = GetParam();
    // The lookup result is dereferenced at once, so every case must use a name that variantByName
    // knows.
    Rig rig(*device::variantByName(c.variant));
    ASSERT_EQ(rig.start(), STATUS_SUCCESS) << c.variant;
    EXPECT_EQ(filtersOf(rig), c.filters);
    EXPECT_TRUE(pc::hasPowerManagement(rig.functionDevice()));

    // Playback from the wave filter's bridge pin into the topology, capture back.
    const std::vector<pc::ConnectionView> connections = pc::physicalConnections(rig.functionDevice());
    // This has to stop the test on a mismatch, because the checks below index both entries. They
    // also fix the order: playback first, then capture.
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].from, "Wave");
    EXPECT_EQ(connections[0].fromPin, 1u);
    EXPECT_EQ(connections[0].to, "Topology");
    EXPECT_EQ(connections[0].toPin, 0u);
    EXPECT_EQ(connections[1].from, "Topology");
    EXPECT_EQ(connections[1].fromPin, 3u);
    EXPECT_EQ(connections[1].to, "Wave");
    EXPECT_EQ(connections[1].toPin, 3u);
}

INSTANTIATE_TEST_SUITE_P(Variants, StartByVariant,
                         ::testing::Values(VariantCase{"default", {"Topology", "Wave", "Midi"}},
                                           VariantCase{"no-midi", {"Topology", "Wave"}},
                                           VariantCase{"dfu-only", {"Topology", "Wave"}},
                                           VariantCase{"gapped-interfaces", {"Topology", "Wave", "Midi"}},
                                           VariantCase{"many-pipes", {"Topology", "Wave"}}),
                         [](const auto& testInfo) {
                             std::string name = testInfo.param.variant;
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, so "no-midi" becomes "no_midi".
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

TEST(Start, TopologyFilterIsPublishedInTheTopologyCategoryUnderTheDriversService) {
    Rig rig;
    ASSERT_EQ(rig.start(), STATUS_SUCCESS);
    const std::vector<pnp::DeviceInterface> topology = rig.machine().pnp().interfaces(&KSCATEGORY_TOPOLOGY);
    // Exactly one entry must exist before it is indexed; a second registration of the filter would
    // fail here too.
    ASSERT_EQ(topology.size(), 1u);
    EXPECT_EQ(topology[0].referenceString, "Topology");
    EXPECT_EQ(topology[0].serviceName, "VELMODRV");
}

TEST(Start, DeviceWithForeignIdsFailsAndLeavesNothingRegistered) {
    Rig rig(*device::variantByName("foreign-ids"));
    EXPECT_EQ(rig.start(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(rig.functionDevice(), nullptr);
    EXPECT_TRUE(rig.machine().pnp().interfaces().empty());
}

// A settings block with every feature-unit word distinct, so a swapped item shows.
DeviceSettingsBlock storedLevels() {
    // Starting from the factory block leaves the other fields at usable values. The mutes are 1, 0
    // for the outputs and 0, 1 for the inputs, so exchanging either the channels or the units
    // shows up.
    DeviceSettingsBlock block = factorySettings();
    block.set(kMuteOut1, 1);
    block.set(kMuteOut2, 0);
    block.set(kAttenuationOut1, 10);
    block.set(kAttenuationOut2, 20);
    block.set(kMuteIn1, 0);
    block.set(kMuteIn2, 1);
    block.set(kAttenuationIn1, 30);
    block.set(kAttenuationIn2, 64);
    return block;
}

// Copies the block's memory image, so the stored value has exactly the size and layout of the
// struct.
std::vector<uint8_t> bytesOf(const DeviceSettingsBlock& block) {
    std::vector<uint8_t> bytes(sizeof block);
    std::memcpy(bytes.data(), &block, sizeof block);
    return bytes;
}

// The data bytes are kept as sent, low byte first. For 30 dB down the value is -30 * 256 = -7680,
// or 0xE200 in 16 bits, which appears as 0x00, 0xE2.
struct FeatureWrite {
    uint16_t wValue;  // control selector << 8 | channel
    uint16_t wIndex;  // unit << 8
    std::vector<uint8_t> data;
};

// The class SET CUR requests the start sends to the feature units, in order.
std::vector<FeatureWrite> featureWrites(Rig& rig) {
    std::vector<FeatureWrite> writes;
    for (const device::TransferRecord& r : rig.device().transcript().all()) {
        // 0x21 is a host-to-device class request to an interface, and 0x01 is SET CUR; reads and
        // standard requests are passed over.
        if (r.setup.bmRequestType != 0x21 || r.setup.bRequest != 0x01) continue;
        // The high byte of wIndex is the unit, 10 or 11. The low byte is the interface and must be
        // 0 to match.
        if (r.setup.wIndex != 0x0A00 && r.setup.wIndex != 0x0B00) continue;
        writes.push_back({r.setup.wValue, r.setup.wIndex, r.data});
    }
    return writes;
}

TEST(StartSettings, StoredMixer0ReachesBothFeatureUnitsInOrder) {
    Rig rig;
    // The block has to be in place before the start, since the writes examined are the ones made
    // during it.
    rig.storeMixer0(bytesOf(storedLevels()));
    ASSERT_EQ(rig.start(), STATUS_SUCCESS);

    // Unit 11's volumes and mutes, then unit 10's; volume is -dB in 1/256 dB.
    const std::vector<FeatureWrite> expected = {
        {0x0201, 0x0B00, {0x00, 0xE2}},  // input 1: 30 dB down
        {0x0101, 0x0B00, {0x00}},        // input mute 1
        {0x0202, 0x0B00, {0x00, 0xC0}},  // input 2: 64 dB down
        {0x0102, 0x0B00, {0x01}},        // input mute 2
        {0x0201, 0x0A00, {0x00, 0xF6}},  // output 1: 10 dB down
        {0x0202, 0x0A00, {0x00, 0xEC}},  // output 2: 20 dB down
        {0x0101, 0x0A00, {0x01}},        // output mute 1
        {0x0102, 0x0A00, {0x00}},        // output mute 2
    };
    const std::vector<FeatureWrite> writes = featureWrites(rig);
    ASSERT_EQ(writes.size(), expected.size()) << rig.device().transcript().toString();
    // Comparing by index makes the order of the writes part of the test, not only their contents.
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(writes[i].wValue, expected[i].wValue) << "write " << i;
        EXPECT_EQ(writes[i].wIndex, expected[i].wIndex) << "write " << i;
        EXPECT_EQ(writes[i].data, expected[i].data)
            << "write " << i << ": " << device::hex(writes[i].data) << " vs " << device::hex(expected[i].data);
    }

    // The transcript shows what was sent; these checks show what the device's units hold
    // afterwards.
    EXPECT_TRUE(rig.device().mute(10, 1));
    EXPECT_FALSE(rig.device().mute(10, 2));
    EXPECT_EQ(rig.device().volume(10, 1), -10 * 256);
    EXPECT_EQ(rig.device().volume(10, 2), -20 * 256);
    EXPECT_FALSE(rig.device().mute(11, 1));
    EXPECT_TRUE(rig.device().mute(11, 2));
    EXPECT_EQ(rig.device().volume(11, 1), -30 * 256);
    EXPECT_EQ(rig.device().volume(11, 2), -64 * 256);
}

struct FactoryCase {
    const char* name;
    std::optional<size_t> storedBytes;  // none: no "Mixer0" at all
};

class FactorySettings : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(FactorySettings, AreAppliedWhenNoUsableBlockIsStored) {
    Rig rig;
    if (GetParam().storedBytes) {
        // The bytes come from the non-factory levels, so a block wrongly accepted would show up as
        // attenuation or a mute below.
        std::vector<uint8_t> bytes = bytesOf(storedLevels());
        // A shorter size cuts the block off. A size beyond the block appends zeros, leaving a
        // complete block at the front that only its length gives away.
        bytes.resize(*GetParam().storedBytes);
        rig.storeMixer0(bytes);
    }
    ASSERT_EQ(rig.start(), STATUS_SUCCESS);
    for (uint8_t unit : {10, 11}) {
        for (uint8_t channel : {1, 2}) {
            // These values alone would not prove that anything was sent; the write count after the
            // loops does: two units, two channels, and a volume and a mute for each. The casts
            // make the numbers print as digits, not characters.
            EXPECT_EQ(rig.device().volume(unit, channel), 0) << int(unit) << "/" << int(channel);
            EXPECT_FALSE(rig.device().mute(unit, channel)) << int(unit) << "/" << int(channel);
        }
    }
    // Every feature-unit item is written once: the stored block starts as all 0xFF.
    EXPECT_EQ(featureWrites(rig).size(), 8u) << rig.device().transcript().toString();
}

INSTANTIATE_TEST_SUITE_P(Stored, FactorySettings,
                         ::testing::Values(FactoryCase{"NoValue", std::nullopt}, FactoryCase{"HundredBytes", 100},
                                           FactoryCase{"LongerThanTheBlock", 200}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Every allocation the plug-in makes (bus, add-device, start) fails in turn.
// Each run ends with success or lack of resources, frees everything it took,
// and leaves no filter registered once the failed device is gone.
TEST(StartAllocationFailures, EachEndsCleanlyWithTheDescribedStatus) {
    const km::pool::Books before = km::pool::books();
    int runs = 0;
    // The loop has no fixed end: it moves the failure one allocation further each time, until a
    // run finishes without reaching it. A start with N allocations therefore takes N + 1 runs.
    for (uint64_t nth = 1;; ++nth) {
        // Both are declared outside the inner block because they are needed after the rig has been
        // destroyed.
        NTSTATUS status;
        bool fired;
        {
            // The rig is built before the failure is armed, so its own construction is not the
            // target.
            Rig rig;
            km::pool::failAllocation(nth);
            status = rig.start();
            fired = km::pool::failureFired();
            // Disarmed before the rig goes out of scope, so that teardown cannot hit the failure.
            km::pool::failAllocation(0);
            // Unpacks the four tag characters, low byte first, into a terminated string for the
            // message.
            const char tag[5] = {char(km::pool::failedTag()), char(km::pool::failedTag() >> 8),
                                 char(km::pool::failedTag() >> 16), char(km::pool::failedTag() >> 24), 0};
            if (fired) {
                // Success is allowed as well, since a start may get by without the allocation that
                // failed.
                EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES)
                    << "allocation " << nth << " (tag " << tag << ") gave " << km::statusName(status);
            }
            if (!NT_SUCCESS(status)) {
                EXPECT_EQ(rig.functionDevice(), nullptr) << "allocation " << nth;
                EXPECT_TRUE(rig.machine().pnp().interfaces().empty()) << "allocation " << nth;
            }
        }
        // Checked only after the rig's destructor has run, because a started device rightly holds
        // allocations until then.
        EXPECT_EQ(km::pool::books().liveAllocations, before.liveAllocations) << "allocation " << nth << " leaked";
        EXPECT_EQ(km::liveIrps(), 0) << "allocation " << nth;
        ++runs;
        // With no allocation refused, this was an ordinary start, so nothing but success will do.
        if (!fired) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
        // Bounds the loop in case each longer run still meets its failure.
        ASSERT_LT(nth, 2000u) << "the start never stopped allocating";
    }
    // Guards against a failure that never fires, which would end the loop after one run with
    // nothing tested.
    EXPECT_GT(runs, 10);
}

TEST(StartFileObjects, CreateOpensAFilterByNameAndCloseReturns) {
    Rig rig;
    ASSERT_EQ(rig.start(), STATUS_SUCCESS);
    // Zeroed first, so a non-null FsContext after the create must have been set by it.
    FILE_OBJECT topology{};
    EXPECT_EQ(sendCreate(rig.functionDevice(), topology, u"Topology"), STATUS_SUCCESS);
    EXPECT_NE(topology.FsContext, nullptr);
    EXPECT_EQ(sendClose(rig.functionDevice(), topology), STATUS_SUCCESS);

    // This one is not closed, because a create that failed leaves nothing open.
    FILE_OBJECT unknown{};
    EXPECT_EQ(sendCreate(rig.functionDevice(), unknown, u"Speakers"), STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
}  // namespace velmo::testing
