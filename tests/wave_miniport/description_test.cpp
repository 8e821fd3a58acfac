// The wave filter as the audio stack reads it from the registered miniport:
// its four pins with their instance counts, flows, categories and ranges,
// the DAC and ADC nodes, the four connections, and the miniport's identity.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/portcls/inspect.h"
#include "tests/wave_miniport/wave_fixture.h"

namespace wavetest {
namespace {

// Checks the fixed data the wave miniport hands to its port, and how the miniport answers
// interface queries and repeated binding. The descriptor tests start from filter(), which asks the
// registered miniport for its description and returns a reference to it, so nothing is copied or
// freed here. The tables depend on each other: connections name pins and nodes by index, so
// reordering the pin or node array also changes what the routing means. The last two tests leave
// the descriptor and work with reference-counted objects, where each reference obtained has to be
// released.
class Description : public WaveTest {
protected:
    const PCFILTER_DESCRIPTOR& filter() {
        PPCFILTER_DESCRIPTOR descriptor = nullptr;
        EXPECT_EQ(miniport().GetDescription(&descriptor), STATUS_SUCCESS);
        return *descriptor;
    }
};

struct PinCase {
    ULONG pin;
    ULONG instances;  // global and filter; the minimum is always 0
    KSPIN_DATAFLOW flow;
    KSPIN_COMMUNICATION communication;
    const GUID* category;
    bool pcm;  // the PCM range, else the analog range
};

// Pins 0 and 2 are the streaming ends, one instance each, with the PCM range. Pins 1 and 3 are the
// bridge ends: they allow no instances, have no communication and carry the analog range. Flow is
// seen from the filter, so playback enters at 0 and leaves at 1, while capture enters at 3 and
// leaves at 2.
constexpr PinCase kPinCases[] = {
    {0, 1, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSNODETYPE_SPEAKER, true},
    {1, 0, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, false},
    {2, 1, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, true},
    {3, 0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, false},
};

TEST_F(Description, IsVersionZeroWithoutAutomationOrCategories) {
    const PCFILTER_DESCRIPTOR& d = filter();
    EXPECT_EQ(d.Version, 0u);
    EXPECT_EQ(d.AutomationTable, nullptr);
    EXPECT_EQ(d.CategoryCount, 0u);
    EXPECT_EQ(d.Categories, nullptr);
    EXPECT_EQ(d.PinCount, 4u);
    EXPECT_EQ(d.NodeCount, 2u);
    EXPECT_EQ(d.ConnectionCount, 4u);
    // Compares addresses, not contents: a second call has to return the very same descriptor,
    // which is why tests may call filter() repeatedly and compare pointers between calls.
    PPCFILTER_DESCRIPTOR again = nullptr;
    miniport().GetDescription(&again);
    EXPECT_EQ(again, &d) << "one fixed description";
    EXPECT_EQ(miniport().GetDescription(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(Description, PinsCarryTheirFlowCategoryAndOneRange) {
    const PCFILTER_DESCRIPTOR& d = filter();
    for (const PinCase& c : kPinCases) {
        SCOPED_TRACE("pin " + std::to_string(c.pin));
        const PCPIN_DESCRIPTOR& pin = d.Pins[c.pin];
        EXPECT_EQ(pin.MaxGlobalInstanceCount, c.instances);
        EXPECT_EQ(pin.MaxFilterInstanceCount, c.instances);
        EXPECT_EQ(pin.MinFilterInstanceCount, 0u);
        EXPECT_EQ(pin.AutomationTable, nullptr);
        const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
        EXPECT_EQ(ks.InterfacesCount, 0u);
        EXPECT_EQ(ks.Interfaces, nullptr);
        EXPECT_EQ(ks.MediumsCount, 0u);
        EXPECT_EQ(ks.Mediums, nullptr);
        EXPECT_EQ(ks.DataFlow, c.flow);
        EXPECT_EQ(ks.Communication, c.communication);
        // Fatal, because the next line dereferences the category. The range count below is fatal
        // for the same reason: DataRanges[0] is read straight after it.
        ASSERT_NE(ks.Category, nullptr);
        EXPECT_EQ(*ks.Category, *c.category);
        EXPECT_EQ(ks.Name, nullptr);
        ASSERT_EQ(ks.DataRangesCount, 1u);
        const KSDATARANGE& range = *ks.DataRanges[0];
        EXPECT_EQ(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
        if (c.pcm) {
            // 88 is the size of KSDATARANGE_AUDIO: the 64-byte header, five ULONG limits (20
            // bytes) and 4 bytes of padding to the header's 8-byte alignment. The analog range is
            // the bare header, hence 64.
            EXPECT_EQ(range.FormatSize, 88u);
            EXPECT_EQ(range.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
            EXPECT_EQ(range.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        } else {
            EXPECT_EQ(range.FormatSize, 64u);
            EXPECT_EQ(range.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
            EXPECT_EQ(range.Specifier, KSDATAFORMAT_SPECIFIER_NONE);
        }
    }
}

TEST_F(Description, PcmRangeIsStereo24BitsAtTheDevicesRates) {
    const KSDATARANGE* range = filter().Pins[0].KsPinDescriptor.DataRanges[0];
    KSDATARANGE_AUDIO audio;
    // The descriptor exposes only a header pointer, but the PCM range continues past it with the
    // audio limits. Copying the full structure relies on the range really being 88 bytes long, as
    // the pin test checks.
    std::memcpy(&audio, range, sizeof audio);
    EXPECT_EQ(audio.DataRange.Flags, 0u);
    EXPECT_EQ(audio.DataRange.SampleSize, 0u);
    EXPECT_EQ(audio.MaximumChannels, 2u);
    EXPECT_EQ(audio.MinimumBitsPerSample, 24u);
    EXPECT_EQ(audio.MaximumBitsPerSample, 24u);
    EXPECT_EQ(audio.MinimumSampleFrequency, 44100u);
    EXPECT_EQ(audio.MaximumSampleFrequency, 192000u);
    // Pointer equality means the limits checked above for pin 0 hold for pin 2 too; giving capture
    // a range of its own would need its own checks.
    EXPECT_EQ(filter().Pins[2].KsPinDescriptor.DataRanges[0], range) << "both streaming pins share it";
}

TEST_F(Description, NodesAreTheDacAndTheAdcWithoutNamesOrAutomation) {
    const PCFILTER_DESCRIPTOR& d = filter();
    // The order matters: the connection table refers to the DAC as node 0 and the ADC as node 1.
    const GUID* types[] = {&KSNODETYPE_DAC, &KSNODETYPE_ADC};
    for (ULONG n = 0; n < 2; ++n) {
        EXPECT_EQ(*d.Nodes[n].Type, *types[n]) << "node " << n;
        EXPECT_EQ(d.Nodes[n].Name, nullptr);
        EXPECT_EQ(d.Nodes[n].AutomationTable, nullptr);
        EXPECT_EQ(d.Nodes[n].Flags, 0u);
    }
}

TEST_F(Description, PlaybackRunsThroughTheDacAndCaptureThroughTheAdc) {
    const PCFILTER_DESCRIPTOR& d = filter();
    // Fields are from node, from pin, to node, to pin; with PCFILTER_NODE the pin number is one of
    // the filter's own. Node pin 1 is the input and node pin 0 the output, so the first two rows
    // read filter pin 0 to DAC to filter pin 1, and the last two filter pin 3 to ADC to filter pin
    // 2.
    const PCCONNECTION_DESCRIPTOR expected[] = {
        {PCFILTER_NODE, 0, 0, 1},
        {0, 0, PCFILTER_NODE, 1},
        {PCFILTER_NODE, 3, 1, 1},
        {1, 0, PCFILTER_NODE, 2},
    };
    for (ULONG i = 0; i < 4; ++i) {
        const PCCONNECTION_DESCRIPTOR& c = d.Connections[i];
        EXPECT_EQ(c.FromNode, expected[i].FromNode) << "connection " << i;
        EXPECT_EQ(c.FromNodePin, expected[i].FromNodePin) << "connection " << i;
        EXPECT_EQ(c.ToNode, expected[i].ToNode) << "connection " << i;
        EXPECT_EQ(c.ToNodePin, expected[i].ToNodePin) << "connection " << i;
    }
}

// The miniport's identity: what each interface id gives.
TEST_F(Description, MiniportAnswersItsThreeInterfacesAndNothingElse) {
    struct Case {
        const char* name;
        const IID* iid;
        bool answers;
    };
    const Case cases[] = {
        {"IUnknown", &IID_IUnknown, true},
        {"IMiniport", &IID_IMiniport, true},
        {"IMiniportWaveCyclic", &IID_IMiniportWaveCyclic, true},
        {"IMiniportTopology", &IID_IMiniportTopology, false},
        {"IMiniportWaveCyclicStream", &IID_IMiniportWaveCyclicStream, false},
        {"IAdapterCommon", &IID_IAdapterCommon, false},
    };
    for (const Case& c : cases) {
        // Starts as a non-null marker, so the null expected after a refusal must have been written
        // by QueryInterface itself.
        PVOID object = reinterpret_cast<PVOID>(1);
        const NTSTATUS status = miniport().QueryInterface(*c.iid, &object);
        if (c.answers) {
            EXPECT_EQ(status, STATUS_SUCCESS) << c.name;
            // The three interfaces share one address, the miniport's own, which is also what makes
            // the cast to IUnknown below valid. The Release gives back the reference that a
            // successful query added.
            EXPECT_EQ(object, static_cast<PVOID>(&miniport())) << c.name;
            if (object) static_cast<IUnknown*>(object)->Release();
        } else {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << c.name;
            EXPECT_EQ(object, nullptr) << c.name;
        }
    }
}

TEST_F(Description, TheWaveFilterIsRegisteredAndBoundOnlyOnce) {
    PPORT port = pc::subdevicePort(rig->functionDevice(), "Wave");
    ASSERT_NE(port, nullptr);
    IPortWaveCyclic* wavePort = nullptr;
    EXPECT_EQ(port->QueryInterface(IID_IPortWaveCyclic, reinterpret_cast<PVOID*>(&wavePort)), STATUS_SUCCESS);
    // A second Init finds the miniport bound and changes nothing.
    EXPECT_EQ(miniport().Init(rig->adapter(), nullptr, wavePort), STATUS_INVALID_DEVICE_STATE);
    // The miniport is already bound here, yet a null port gives the parameter error and not the
    // state error, so the argument check comes first.
    EXPECT_EQ(miniport().Init(rig->adapter(), nullptr, nullptr), STATUS_INVALID_PARAMETER);
    // Opening a stream after both refused Init calls shows that the first binding still works.
    OpenStream s = openPlayback();
    EXPECT_EQ(s.status, STATUS_SUCCESS);
    wavePort->Release();
    port->Release();
}

}  // namespace
}  // namespace wavetest
