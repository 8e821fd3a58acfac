// The topology filter's nodes, through node property requests: volume and
// mute answered from what the miniport remembers (never from the device),
// the volume's basic support, and the processor-use answer. Also the filter
// description as the port library reads it: its automation table is the
// device-control table, and its connections form the two lines.
#include <gtest/gtest.h>

#include <set>

#include "driver/adapter/control_handler.h"
#include "driver/topology/miniport_topology.h"
#include "tests/control_kernel/control_filter.h"

namespace velmo::testing {
namespace {

// As a channel number this addresses both channels at once: a volume set stores to each, while a
// volume get answers 0.
constexpr LONG kAll = -1;

// Each test opens a filter of its own, so remembered levels and mutes start at 0 and nothing
// carries over from one test to the next.
class TopologyNodes : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(filter.open(), STATUS_SUCCESS); }

    struct LongReply {
        NTSTATUS status;
        ULONG_PTR bytes;
        LONG value;
    };
    // The value has 8 bytes although the answers take 4, so a reply of 4 bytes shows the handler
    // reporting its own size, not the caller's. When a request fails, the value field holds only
    // fill bytes; look at the status first.
    LongReply get(ULONG id, ULONG node, LONG channel) {
        std::vector<uint8_t> value(8, kFill);
        const Reply reply =
            filter.send(channelProperty(KSPROPSETID_Audio, id, GET, node, channel), value.data(), ULONG(value.size()));
        return {reply.status, reply.bytes, LONG(wordAt(value, 0))};
    }
    // Sends exactly four bytes; the cast keeps the bit pattern of negative levels.
    NTSTATUS set(ULONG id, ULONG node, LONG channel, LONG level) {
        std::vector<uint8_t> value(4);
        putWord(value, 0, uint32_t(level));
        return filter.send(channelProperty(KSPROPSETID_Audio, id, SET, node, channel), value.data(), 4).status;
    }

    TopologyFilter filter;
};

TEST_F(TopologyNodes, AFirstVolumeGetIsZeroAndASetOnAllChannelsReachesBoth) {
    const LongReply first = get(KSPROPERTY_AUDIO_VOLUMELEVEL, 0, 1);
    EXPECT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(first.bytes, 4u);
    EXPECT_EQ(first.value, 0);

    filter.device().clearTranscript();
    // Levels count in 1/65536 dB, so -655360 is -10 dB.
    EXPECT_EQ(set(KSPROPERTY_AUDIO_VOLUMELEVEL, 0, kAll, -655360), STATUS_SUCCESS);
    EXPECT_EQ(get(KSPROPERTY_AUDIO_VOLUMELEVEL, 0, 0).value, -655360);
    EXPECT_EQ(get(KSPROPERTY_AUDIO_VOLUMELEVEL, 0, 1).value, -655360);
    // The stored -10 dB is not returned here: with two channels that may differ, the all-channels
    // get has a fixed answer.
    EXPECT_EQ(get(KSPROPERTY_AUDIO_VOLUMELEVEL, 0, kAll).value, 0) << "a get on all channels answers 0";
    EXPECT_TRUE(filter.device().transcript().empty()) << "node values never reach the device";
}

// The four levels are -1, -2, -3 and -4 dB, all different, so a get that reads another channel's
// or node's slot cannot pass by chance.
TEST_F(TopologyNodes, VolumeChannelsAndNodesAreKeptApart) {
    // Each order once, so a set that spills into the other channel shows.
    EXPECT_EQ(set(KSPROPERTY_AUDIO_VOLUMELEVEL, 2, 0, -65536), STATUS_SUCCESS);
    EXPECT_EQ(set(KSPROPERTY_AUDIO_VOLUMELEVEL, 2, 1, -131072), STATUS_SUCCESS);
    EXPECT_EQ(set(KSPROPERTY_AUDIO_VOLUMELEVEL, 0, 1, -196608), STATUS_SUCCESS);
    EXPECT_EQ(set(KSPROPERTY_AUDIO_VOLUMELEVEL, 0, 0, -262144), STATUS_SUCCESS);
    EXPECT_EQ(get(KSPROPERTY_AUDIO_VOLUMELEVEL, 2, 0).value, -65536);
    EXPECT_EQ(get(KSPROPERTY_AUDIO_VOLUMELEVEL, 2, 1).value, -131072);
    EXPECT_EQ(get(KSPROPERTY_AUDIO_VOLUMELEVEL, 0, 0).value, -262144);
    EXPECT_EQ(get(KSPROPERTY_AUDIO_VOLUMELEVEL, 0, 1).value, -196608);
}

TEST_F(TopologyNodes, MuteIsOneValuePerNodeStoredAsZeroOrOne) {
    EXPECT_EQ(get(KSPROPERTY_AUDIO_MUTE, 1, 0).value, 0);
    // Set through channel 1 with the value 5: it must be stored as 1 and then be seen through
    // channel 0 and the all-channels number too, unlike the volume's all-channels get.
    EXPECT_EQ(set(KSPROPERTY_AUDIO_MUTE, 1, 1, 5), STATUS_SUCCESS);
    for (const LONG channel : {0, 1, -1}) {
        const LongReply reply = get(KSPROPERTY_AUDIO_MUTE, 1, channel);
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.bytes, 4u);
        EXPECT_EQ(reply.value, 1) << "channel " << channel;
    }
    EXPECT_EQ(get(KSPROPERTY_AUDIO_MUTE, 3, 0).value, 0) << "the capture mute is another node";
    // The way back goes through the other channel: cleared on 0, read on 1.
    EXPECT_EQ(set(KSPROPERTY_AUDIO_MUTE, 1, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(get(KSPROPERTY_AUDIO_MUTE, 1, 1).value, 0);
}

TEST_F(TopologyNodes, GetsAndSetsNeedAChannelOfZeroOneOrAllAndFourByteValues) {
    struct Case {
        const char* name;
        ULONG id;
        ULONG node;
        ULONG verb;
        std::vector<uint8_t> input;
        ULONG valueSize;
    };
    const std::vector<uint8_t> noChannel = nodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, 0);
    std::vector<uint8_t> shortChannel = noChannel;
    // Three bytes follow the node header, one short of the LONG a channel takes, so a handler that
    // only tests for the presence of instance data would be caught.
    shortChannel.resize(noChannel.size() + 3, 0);
    const Case cases[] = {
        {"volume channel 2", KSPROPERTY_AUDIO_VOLUMELEVEL, 0, GET,
         channelProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, 0, 2), 4},
        {"volume set channel -2", KSPROPERTY_AUDIO_VOLUMELEVEL, 0, SET,
         channelProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, SET, 0, -2), 4},
        {"volume without a channel", KSPROPERTY_AUDIO_VOLUMELEVEL, 0, GET, noChannel, 4},
        {"volume with three bytes of channel", KSPROPERTY_AUDIO_VOLUMELEVEL, 0, GET, shortChannel, 4},
        {"volume value of three bytes", KSPROPERTY_AUDIO_VOLUMELEVEL, 0, GET,
         channelProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, 0, 0), 3},
        {"mute channel 2", KSPROPERTY_AUDIO_MUTE, 1, SET,
         channelProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, SET, 1, 2), 4},
        {"mute value of no bytes", KSPROPERTY_AUDIO_MUTE, 1, SET,
         channelProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, SET, 1, 0), 0},
    };
    for (const Case& c : cases) {
        // The buffer stays at 8 bytes whatever size is sent, so a write beyond the stated size
        // would show as well. The case with size 0 passes a null pointer.
        std::vector<uint8_t> value(8, kFill);
        const Reply reply = filter.send(c.input, c.valueSize ? value.data() : nullptr, c.valueSize);
        EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER) << c.name;
        EXPECT_EQ(reply.bytes, 0u) << c.name;
        EXPECT_EQ(value, std::vector<uint8_t>(8, kFill)) << c.name;
    }
    // None of them stored anything.
    EXPECT_EQ(get(KSPROPERTY_AUDIO_VOLUMELEVEL, 0, 0).value, 0);
    EXPECT_EQ(get(KSPROPERTY_AUDIO_MUTE, 1, 0).value, 0);
}

TEST_F(TopologyNodes, VolumeBasicSupportDescribesTheRangeWhenThereIsRoomForIt) {
    struct Case {
        ULONG valueSize;
        NTSTATUS status;
        ULONG bytes;
    };
    // The answer comes in three sizes: 4 bytes of access flags, 40 for the description, and 72
    // with the member header and range, 16 bytes each. A size in between gets the next smaller
    // answer, so 39 gives 4 and 71 gives 40; below 4 the request is refused.
    const Case cases[] = {
        {3, STATUS_INVALID_DEVICE_REQUEST, 0},
        {4, STATUS_SUCCESS, 4},
        {39, STATUS_SUCCESS, 4},
        {40, STATUS_SUCCESS, 40},
        {71, STATUS_SUCCESS, 40},
        {72, STATUS_SUCCESS, 72},
        {100, STATUS_SUCCESS, 72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("value of " + std::to_string(c.valueSize) + " bytes");
        std::vector<uint8_t> value(c.valueSize, kFill);
        const Reply reply = filter.send(nodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, BASIC, 2),
                                        value.data(), c.valueSize);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.bytes, c.bytes);
        if (c.bytes >= 4) {
            // 0x200 for basic support, 0x2 for set and 0x1 for get add up to 0x203.
            EXPECT_EQ(wordAt(value, 0), 0x203u) << "get, set and basic support";
        }
        if (c.bytes >= 40) {
            const auto description = recordOf<KSPROPERTY_DESCRIPTION>(value);
            // Stays 72 even when only 40 bytes are returned; that is how a caller learns how large
            // a value to bring for the range.
            EXPECT_EQ(description.DescriptionSize, 72u);
            EXPECT_TRUE(description.PropTypeSet.Set == KSPROPTYPESETID_General);
            EXPECT_EQ(description.PropTypeSet.Id, VT_I4);
            EXPECT_EQ(description.PropTypeSet.Flags, 0u);
            EXPECT_EQ(description.MembersListCount, 1u);
        }
        if (c.bytes == 72) {
            KSPROPERTY_MEMBERSHEADER members;
            KSPROPERTY_STEPPING_LONG range;
            // Copied out rather than cast, because a byte vector makes no promise about these
            // structures. The header sits at 40, right after the description, and the range at 40
            // + 16 = 56.
            std::memcpy(&members, value.data() + 40, sizeof members);
            std::memcpy(&range, value.data() + 56, sizeof range);
            EXPECT_EQ(members.MembersFlags, KSPROPERTY_MEMBER_STEPPEDRANGES);
            // The size of one stepped range, not of the header, although both take 16 bytes.
            EXPECT_EQ(members.MembersSize, 16u);
            EXPECT_EQ(members.MembersCount, 1u);
            EXPECT_EQ(members.Flags, 0u);
            EXPECT_EQ(range.SteppingDelta, 0x10000u) << "1 dB steps";
            // The lowest level is -47 dB, or -3080192; with 1 dB steps up to 0 that makes 48
            // settings.
            EXPECT_EQ(range.Bounds.SignedMinimum, -47 * 65536);
            EXPECT_EQ(range.Bounds.SignedMaximum, 0);
        }
        // Bytes past the reported count keep their fill: with a value of 71 bytes the last 31 are
        // untouched, and with 3 bytes the whole value is.
        EXPECT_EQ(std::vector<uint8_t>(value.begin() + c.bytes, value.end()),
                  std::vector<uint8_t>(c.valueSize - c.bytes, kFill));
    }
}

TEST_F(TopologyNodes, NoNodeUsesTheHostProcessor) {
    // The helper also sends a channel, which the answer does not depend on here.
    for (ULONG node = 0; node < 4; ++node) {
        const LongReply reply = get(KSPROPERTY_AUDIO_CPU_RESOURCES, node, 0);
        EXPECT_EQ(reply.status, STATUS_SUCCESS) << node;
        EXPECT_EQ(reply.bytes, 4u) << node;
        EXPECT_EQ(reply.value, KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU) << node;
    }
    std::vector<uint8_t> small(3, kFill);
    const Reply tooSmall =
        filter.send(nodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, GET, 1), small.data(), 3);
    // A short value gets a status of its own here, where the volume and mute handlers answer
    // STATUS_INVALID_PARAMETER.
    EXPECT_EQ(tooSmall.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(tooSmall.bytes, 0u);
    // Nodes run from 0 to 3, so 4 is the first one that does not exist.
    EXPECT_EQ(get(KSPROPERTY_AUDIO_CPU_RESOURCES, 4, 0).status, STATUS_INVALID_DEVICE_REQUEST);
}

// The description, as the port library reads it -------------------------------------------

class TopologyDescription : public ::testing::Test {
protected:
    // Both pointers hold a reference of their own, one from the creation and one from
    // QueryInterface, so both have to be released.
    void SetUp() override {
        ASSERT_EQ(CreateMiniportTopology(&unknown, CLSID_MiniportTopology, nullptr, NonPagedPool), STATUS_SUCCESS);
        ASSERT_EQ(unknown->QueryInterface(IID_IMiniport, reinterpret_cast<PVOID*>(&miniport)), STATUS_SUCCESS);
        ASSERT_EQ(miniport->GetDescription(&description), STATUS_SUCCESS);
        ASSERT_NE(description, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after an ASSERT has ended SetUp early, when either pointer may still
        // be null.
        if (miniport) miniport->Release();
        if (unknown) unknown->Release();
    }

    PUNKNOWN unknown = nullptr;
    PMINIPORT miniport = nullptr;
    // Borrowed from the miniport, so it is never released here; read it only before TearDown.
    PPCFILTER_DESCRIPTOR description = nullptr;
};

TEST_F(TopologyDescription, TheFilterTableListsEveryDeviceControlItemWithItsVerbsAndOneHandler) {
    const PCAUTOMATION_TABLE* table = description->AutomationTable;
    ASSERT_NE(table, nullptr);
    // With equal counts, finding every expected id below leaves no row over for an unexpected one,
    // provided the expected ids are distinct.
    ASSERT_EQ(table->PropertyCount, kDeviceControlItems.size());
    // Collects the distinct handler pointers; a single element at the end means that all the items
    // share one handler.
    std::set<PCPFNPROPERTY_HANDLER> handlers;
    for (const DeviceControlItem& expected : kDeviceControlItems) {
        const PCPROPERTY_ITEM* found = nullptr;
        for (ULONG i = 0; i < table->PropertyCount; ++i)
            if (*table->Properties[i].Set == KSPROPSETID_DeviceControl && table->Properties[i].Id == expected.id)
                found = &table->Properties[i];
        ASSERT_NE(found, nullptr) << "id " << expected.id;
        EXPECT_EQ(found->Flags, expected.declaredVerbs()) << "id " << expected.id;
        handlers.insert(found->Handler);
    }
    EXPECT_EQ(handlers.size(), 1u);
}

TEST_F(TopologyDescription, ConnectionsRunFromEachInputPinThroughVolumeAndMuteToItsOutputPin) {
    struct Line {
        ULONG fromPin;
        ULONG toPin;
        std::vector<const GUID*> nodeTypes;
    };
    const Line lines[] = {
        {0, 2, {&KSNODETYPE_VOLUME, &KSNODETYPE_MUTE}},  // playback: wave filter to speaker
        {1, 3, {&KSNODETYPE_VOLUME, &KSNODETYPE_MUTE}},  // capture: line input to wave filter
    };
    for (const Line& line : lines) {
        SCOPED_TRACE("from pin " + std::to_string(line.fromPin));
        // The walk starts outside, at the filter itself, and follows one connection per hop until
        // it is back at the filter. For each line that takes three: pin to volume, volume to mute,
        // mute to pin.
        ULONG node = PCFILTER_NODE;
        ULONG pin = line.fromPin;
        std::vector<const GUID*> passed;
        // One hop more than needed; the bound ends the walk even if the connections form a loop.
        for (int hop = 0; hop < 4; ++hop) {
            const PCCONNECTION_DESCRIPTOR* next = nullptr;
            for (ULONG i = 0; i < description->ConnectionCount; ++i) {
                const PCCONNECTION_DESCRIPTOR& c = description->Connections[i];
                // All the filter's outer pins share the number PCFILTER_NODE, so there the pin has
                // to match as well. Inside, the node is enough: the pin a line enters by is not
                // the one it leaves by.
                if (c.FromNode == node && (node != PCFILTER_NODE || c.FromNodePin == pin)) next = &c;
            }
            ASSERT_NE(next, nullptr);
            node = next->ToNode;
            pin = next->ToNodePin;
            if (node == PCFILTER_NODE) break;
            // Checked before the number is used as an index into the node array.
            ASSERT_LT(node, description->NodeCount);
            passed.push_back(description->Nodes[node].Type);
        }
        // Fails if the hops ran out while the walk was still inside the filter.
        EXPECT_EQ(node, PCFILTER_NODE);
        EXPECT_EQ(pin, line.toPin);
        ASSERT_EQ(passed.size(), line.nodeTypes.size());
        for (size_t i = 0; i < passed.size(); ++i) EXPECT_TRUE(*passed[i] == *line.nodeTypes[i]) << "node " << i;
    }
}

TEST_F(TopologyDescription, EveryPinCarriesOneAnalogAudioRangeAndIntersectionIsLeftToThePort) {
    ASSERT_EQ(description->PinCount, 4u);
    for (ULONG i = 0; i < description->PinCount; ++i) {
        const KSPIN_DESCRIPTOR& pin = description->Pins[i].KsPinDescriptor;
        ASSERT_EQ(pin.DataRangesCount, 1u) << "pin " << i;
        const KSDATARANGE& range = *pin.DataRanges[0];
        // The size of a plain KSDATARANGE, with no audio-specific fields after it.
        EXPECT_EQ(range.FormatSize, 64u);
        EXPECT_TRUE(range.MajorFormat == KSDATAFORMAT_TYPE_AUDIO);
        EXPECT_TRUE(range.SubFormat == KSDATAFORMAT_SUBTYPE_ANALOG);
        EXPECT_TRUE(range.Specifier == KSDATAFORMAT_SPECIFIER_NONE);
    }
    ULONG length = 0;
    // This status tells the port library to work out the intersection itself. The null ranges will
    // do, since the miniport is expected to decline.
    EXPECT_EQ(miniport->DataRangeIntersection(0, nullptr, nullptr, 0, nullptr, &length), STATUS_NOT_IMPLEMENTED);
}

// The node handlers refuse a filter-level request themselves, should one ever
// be routed to them; the library calls them with the miniport as major target.
TEST_F(TopologyDescription, NodeHandlersRefuseTheFilterAsTheirNode) {
    LONG channel = 0;
    LONG level = 0;
    for (ULONG n = 0; n < description->NodeCount; ++n) {
        const PCAUTOMATION_TABLE* table = description->Nodes[n].AutomationTable;
        for (ULONG i = 0; i < table->PropertyCount; ++i) {
            const PCPROPERTY_ITEM& item = table->Properties[i];
            PCPROPERTY_REQUEST request{};
            request.MajorTarget = miniport;
            request.Node = PCFILTER_NODE;
            request.PropertyItem = &item;
            request.Verb = KSPROPERTY_TYPE_GET;
            // Channel 0 and a four-byte value are what a volume or mute get needs, so the node
            // number is the only thing left to refuse.
            request.InstanceSize = sizeof channel;
            request.Instance = &channel;
            request.ValueSize = sizeof level;
            request.Value = &level;
            // The processor-use handler treats a wrong node as an unsupported request, the volume
            // and mute handlers as a bad parameter.
            const NTSTATUS expected =
                item.Id == KSPROPERTY_AUDIO_CPU_RESOURCES ? STATUS_INVALID_DEVICE_REQUEST : STATUS_INVALID_PARAMETER;
            EXPECT_EQ(item.Handler(&request), expected) << "node " << n << " id " << item.Id;
        }
    }
}

}  // namespace
}  // namespace velmo::testing
