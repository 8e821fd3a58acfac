// The synthesizer nodes' properties: each id's verbs, sizes and values, size
// queries and short buffers, and the ids that need a stream.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/km/irql.h"
#include "tests/midi/midi_fixture.h"

namespace miditest {
namespace {

// Each test starts from a bound miniport with one open capture stream, and request() then plays
// the library's part. It finds the id in the first node's automation table, fills in a request and
// calls that item's handler directly. The table's verb flags are not consulted on the way, so a
// verb an id does not declare still reaches the handler, and the refusals checked below are the
// handler's own.
class SynthProperties : public MidiFixture {
protected:
    void SetUp() override {
        ASSERT_EQ(bind(), STATUS_SUCCESS);
        ASSERT_EQ(newStream(velmo::kMidiPinCapture, DMUS_STREAM_MIDI_CAPTURE, &stream), STATUS_SUCCESS);
    }
    void TearDown() override {
        // TearDown runs even after a fatal failure in SetUp, when the stream may still be null.
        if (stream) stream->Release();
    }

    struct Result {
        NTSTATUS status;
        ULONG size;
    };
    // One request to the handler as the library makes it; `withStream` names the stream.
    Result request(ULONG id, ULONG verb, void* value, ULONG valueSize, bool withStream, const void* instance = nullptr,
                   ULONG instanceSize = 0) {
        PPCFILTER_DESCRIPTOR d = nullptr;
        miniport->GetDescription(&d);
        const PCPROPERTY_ITEM* item = nullptr;
        const PCAUTOMATION_TABLE* table = d->Nodes[0].AutomationTable;
        for (ULONG i = 0; i < table->PropertyCount; ++i)
            if (table->Properties[i].Id == id) item = &table->Properties[i];
        // A non-fatal check, because the fatal ASSERT macros cannot be used in a function that
        // returns a value. For an unknown id the failure is recorded and the null item is kept
        // from being called further down.
        EXPECT_NE(item, nullptr) << "id " << id;
        PCPROPERTY_REQUEST r{};
        r.MajorTarget = static_cast<IMiniport*>(miniport);
        r.MinorTarget = withStream ? stream : nullptr;
        r.Node = 0;
        r.PropertyItem = item;
        r.Verb = verb;
        r.Instance = const_cast<void*>(instance);
        r.InstanceSize = instanceSize;
        // A size of zero sends a null value whatever pointer the caller passed, which is the form
        // a size query takes.
        r.Value = valueSize ? value : nullptr;
        r.ValueSize = valueSize;
        const NTSTATUS status = item ? item->Handler(&r) : STATUS_UNSUCCESSFUL;
        // ValueSize works in both directions: it goes in as the buffer's capacity and is read back
        // as the handler left it, so the tests can check the size reported.
        return {status, r.ValueSize};
    }

    PMXF stream = nullptr;
};

TEST_F(SynthProperties, NodesDeclareTheVerbsOfEachId) {
    PPCFILTER_DESCRIPTOR d = nullptr;
    miniport->GetDescription(&d);
    struct Item {
        ULONG id;
        ULONG flags;
    };
    // With the kernel streaming bits get = 1, set = 2 and basic support = 0x200, 0x201 is a
    // readable id and 0x203 one that also accepts a set.
    const Item items[] = {{KSPROPERTY_SYNTH_CAPS, 0x201},
                          {KSPROPERTY_SYNTH_PORTPARAMETERS, 0x201},
                          {KSPROPERTY_SYNTH_CHANNELGROUPS, 0x203},
                          {KSPROPERTY_SYNTH_LATENCYCLOCK, 0x201}};
    // request() only looks at node 0, so this loop is what covers the second node's table.
    for (ULONG n = 0; n < 2; ++n) {
        const PCAUTOMATION_TABLE* table = d->Nodes[n].AutomationTable;
        // Fatal, because the loop below uses the table's index on items as well; a longer table
        // would read past the array. The order of the ids is part of what is checked.
        ASSERT_EQ(table->PropertyCount, std::size(items));
        for (ULONG i = 0; i < table->PropertyCount; ++i) {
            EXPECT_EQ(*table->Properties[i].Set, KSPROPSETID_Synth);
            EXPECT_EQ(table->Properties[i].Id, items[i].id);
            EXPECT_EQ(table->Properties[i].Flags, items[i].flags) << "id " << items[i].id;
        }
    }
}

TEST_F(SynthProperties, BasicSupportReportsTheVerbs) {
    struct Case {
        ULONG id;
        bool withStream;
        NTSTATUS status;
        ULONG access;
    };
    // The handler's answer can differ from the flags in the node's table: the latency clock is
    // declared with 0x201 but answers 0x200 here. Port parameters need the stream even for this
    // verb, while the latency clock answers it without one.
    const Case cases[] = {
        {KSPROPERTY_SYNTH_CAPS, false, STATUS_SUCCESS, 0x201},
        {KSPROPERTY_SYNTH_CHANNELGROUPS, false, STATUS_SUCCESS, 0x203},
        {KSPROPERTY_SYNTH_PORTPARAMETERS, true, STATUS_SUCCESS, 0x201},
        {KSPROPERTY_SYNTH_PORTPARAMETERS, false, STATUS_INVALID_DEVICE_REQUEST, 0},
        {KSPROPERTY_SYNTH_LATENCYCLOCK, false, STATUS_SUCCESS, 0x200},
    };
    for (const Case& c : cases) {
        // The starting value equals none of the expected masks, so a handler that reports success
        // without writing fails the comparison.
        ULONG access = 0xDEAD;
        const Result r = request(c.id, KSPROPERTY_TYPE_BASICSUPPORT, &access, 4, c.withStream);
        EXPECT_EQ(r.status, c.status) << "id " << c.id;
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(r.size, 4u);
            EXPECT_EQ(access, c.access) << "id " << c.id;
        } else {
            EXPECT_EQ(r.size, 0u);
        }
    }
}

TEST_F(SynthProperties, ShortBuffersAreSizeQueriesOrRefusals) {
    struct Case {
        ULONG id;
        ULONG verb;
        ULONG given;
        NTSTATUS status;
        ULONG size;
    };
    // A size of 0 asks how much is needed and gets STATUS_BUFFER_OVERFLOW with that size; a buffer
    // that is present but one byte short gets STATUS_BUFFER_TOO_SMALL and size 0. The 296 bytes of
    // the caps are a 16-byte GUID, six ULONGs (24) and 128 two-byte characters (256); the 28 of
    // the port parameters are seven ULONGs.
    const Case cases[] = {
        {KSPROPERTY_SYNTH_CAPS, KSPROPERTY_TYPE_GET, 0, STATUS_BUFFER_OVERFLOW, 296},
        {KSPROPERTY_SYNTH_CAPS, KSPROPERTY_TYPE_GET, 295, STATUS_BUFFER_TOO_SMALL, 0},
        {KSPROPERTY_SYNTH_PORTPARAMETERS, KSPROPERTY_TYPE_GET, 0, STATUS_BUFFER_OVERFLOW, 28},
        {KSPROPERTY_SYNTH_PORTPARAMETERS, KSPROPERTY_TYPE_GET, 27, STATUS_BUFFER_TOO_SMALL, 0},
        {KSPROPERTY_SYNTH_CHANNELGROUPS, KSPROPERTY_TYPE_GET, 0, STATUS_BUFFER_OVERFLOW, 4},
        {KSPROPERTY_SYNTH_CHANNELGROUPS, KSPROPERTY_TYPE_SET, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {KSPROPERTY_SYNTH_LATENCYCLOCK, KSPROPERTY_TYPE_GET, 0, STATUS_BUFFER_OVERFLOW, 8},
        {KSPROPERTY_SYNTH_LATENCYCLOCK, KSPROPERTY_TYPE_GET, 7, STATUS_BUFFER_TOO_SMALL, 0},
        {KSPROPERTY_SYNTH_CAPS, KSPROPERTY_TYPE_BASICSUPPORT, 0, STATUS_BUFFER_OVERFLOW, 4},
    };
    SYNTH_PORTPARAMS params{};
    for (const Case& c : cases) {
        // The spare byte keeps the vector from being empty when the given size is 0.
        std::vector<uint8_t> buffer(c.given + 1);
        // Every case gets the stream and complete instance data, so that the value's size is the
        // only thing left to refuse.
        const Result r = request(c.id, c.verb, buffer.data(), c.given, true, &params, sizeof params);
        EXPECT_EQ(r.status, c.status) << "id " << c.id << " given " << c.given;
        EXPECT_EQ(r.size, c.size) << "id " << c.id << " given " << c.given;
    }
}

TEST_F(SynthProperties, CapsDescribeOneExternalPort) {
    SYNTHCAPS caps;
    // The fill makes any field the handler leaves untouched visible, including the characters
    // after the end of the description.
    std::memset(&caps, 0xAB, sizeof caps);
    const Result r = request(KSPROPERTY_SYNTH_CAPS, KSPROPERTY_TYPE_GET, &caps, sizeof caps, false);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.size, 296u);
    EXPECT_EQ(caps.Guid, com::guid("{D3F0CE1D-FFFC-11D1-81B0-0060083316C1}"));
    EXPECT_EQ(caps.Flags, SYNTH_PC_EXTERNAL);
    EXPECT_EQ(caps.MemorySize, 0u);
    EXPECT_EQ(caps.MaxChannelGroups, 1u);
    EXPECT_EQ(caps.MaxVoices, 0xFFFFFFFFu);
    EXPECT_EQ(caps.MaxAudioChannels, 0xFFFFFFFFu);
    EXPECT_EQ(caps.EffectFlags, 0u);
    const std::u16string expected = u"DMusic MPU-401 In [000]";
    EXPECT_EQ(std::u16string(caps.Description), expected);
    // The string built above stops at the first zero, so it says nothing of what follows. The name
    // has 23 characters, so this checks 23 to 127, which must all be zero and not 0xAB.
    for (size_t k = expected.size(); k < 128; ++k) ASSERT_EQ(caps.Description[k], 0) << "character " << k;
    EXPECT_EQ(request(KSPROPERTY_SYNTH_CAPS, KSPROPERTY_TYPE_SET, &caps, sizeof caps, false).status,
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(SynthProperties, PortParametersKeepOnlyOneChannelGroup) {
    SYNTH_PORTPARAMS asked{};
    asked.ValidParams = SYNTH_PORTPARAMS_VOICES | SYNTH_PORTPARAMS_CHANNELGROUPS | SYNTH_PORTPARAMS_SAMPLERATE;
    asked.Voices = 32;
    asked.ChannelGroups = 16;
    asked.AudioChannels = 2;
    asked.SampleRate = 44100;
    asked.EffectsFlags = 3;
    asked.Share = 1;
    SYNTH_PORTPARAMS given{};
    const Result r =
        request(KSPROPERTY_SYNTH_PORTPARAMETERS, KSPROPERTY_TYPE_GET, &given, sizeof given, true, &asked, sizeof asked);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.size, 28u);
    // Of the three parameters asked for, only the channel groups come back marked valid, cut from
    // 16 to 1. The other fields return the numbers that were asked, such as 32 voices, but without
    // their valid bits.
    EXPECT_EQ(given.ValidParams, SYNTH_PORTPARAMS_CHANNELGROUPS);
    EXPECT_EQ(given.ChannelGroups, 1u);
    EXPECT_EQ(given.Voices, 32u);
    EXPECT_EQ(given.AudioChannels, 2u);
    EXPECT_EQ(given.SampleRate, 44100u);
    EXPECT_EQ(given.EffectsFlags, 3u);
    EXPECT_EQ(given.Share, 1u);

    struct Refusal {
        const char* what;
        ULONG verb;
        bool withStream;
        ULONG instanceSize;
        NTSTATUS status;
    };
    // Each row changes one thing in the request that succeeded above, so the status belongs to
    // that change. Instance data of 27 bytes instead of 28 is an invalid parameter, not a buffer
    // that is too small.
    const Refusal refusals[] = {
        {"no stream", KSPROPERTY_TYPE_GET, false, sizeof asked, STATUS_INVALID_DEVICE_REQUEST},
        {"set", KSPROPERTY_TYPE_SET, true, sizeof asked, STATUS_INVALID_DEVICE_REQUEST},
        {"parameters cut short", KSPROPERTY_TYPE_GET, true, sizeof asked - 1, STATUS_INVALID_PARAMETER},
    };
    for (const Refusal& f : refusals)
        EXPECT_EQ(
            request(KSPROPERTY_SYNTH_PORTPARAMETERS, f.verb, &given, sizeof given, f.withStream, &asked, f.instanceSize)
                .status,
            f.status)
            << f.what;
}

TEST_F(SynthProperties, ChannelGroupsAreAlwaysOne) {
    // A set of 16 is not refused: it succeeds and writes 1 back into the caller's buffer, just as
    // a get does. Neither needs the stream.
    for (const ULONG verb : {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET}) {
        ULONG groups = 16;
        const Result r = request(KSPROPERTY_SYNTH_CHANNELGROUPS, verb, &groups, 4, false);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.size, 4u);
        EXPECT_EQ(groups, 1u);
    }
}

TEST_F(SynthProperties, LatencyClockIsTheMasterClocksTime) {
    // Moves the clock before the read, since the variable that receives the time starts at 0.
    advance(7 * km::kMillisecond);
    REFERENCE_TIME time = 0;
    Result r = request(KSPROPERTY_SYNTH_LATENCYCLOCK, KSPROPERTY_TYPE_GET, &time, 8, true);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.size, 8u);
    // Exact equality needs a clock that stands still between the request and this call.
    EXPECT_EQ(time, now());
    // The same id answers basic support without a stream; reading the time needs one.
    EXPECT_EQ(request(KSPROPERTY_SYNTH_LATENCYCLOCK, KSPROPERTY_TYPE_GET, &time, 8, false).status,
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(request(KSPROPERTY_SYNTH_LATENCYCLOCK, KSPROPERTY_TYPE_SET, &time, 8, true).status,
              STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace
}  // namespace miditest
