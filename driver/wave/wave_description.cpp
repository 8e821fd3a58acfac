// The wave filter's descriptor tables. The audio stack sees one playback line
// (pin 0 -> DAC -> bridge pin 1, to the topology filter) and one capture line
// (bridge pin 3, from the topology filter -> ADC -> pin 2); the adapter's
// device start registers the physical connections of the bridge pins.
//
// Constant data only.
#include "driver/wave/wave_description.h"

#include <iterator>

namespace velmo::wave {

namespace {

constexpr const KSDATARANGE* kPcmRanges[] = {&kPcmRange.DataRange};
constexpr const KSDATARANGE* kAnalogRanges[] = {&kAnalogRange};

// No interfaces, mediums, name or automation table on any pin.
constexpr PCPIN_DESCRIPTOR pin(ULONG instances, KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication,
                               const GUID* category, const KSDATARANGE* const* ranges, ULONG rangeCount) {
    return {instances,
            instances,
            0,
            nullptr,
            {0, nullptr, 0, nullptr, rangeCount, ranges, flow, communication, category, nullptr}};
}

constexpr PCPIN_DESCRIPTOR kPins[] = {
    pin(1, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSNODETYPE_SPEAKER, kPcmRanges, ULONG(std::size(kPcmRanges))),
    pin(0, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, kAnalogRanges,
        ULONG(std::size(kAnalogRanges))),
    pin(1, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, kPcmRanges, ULONG(std::size(kPcmRanges))),
    pin(0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, kAnalogRanges,
        ULONG(std::size(kAnalogRanges))),
};
static_assert(std::size(kPins) == kPinCount);

constexpr PCNODE_DESCRIPTOR kNodes[] = {
    {0, nullptr, &KSNODETYPE_DAC, nullptr},
    {0, nullptr, &KSNODETYPE_ADC, nullptr},
};
static_assert(std::size(kNodes) == kNodeCount);

// Node pins: 1 is a node's input, 0 its output.
constexpr PCCONNECTION_DESCRIPTOR kConnections[] = {
    {PCFILTER_NODE, kPinPlayback, kNodeDac, 1},
    {kNodeDac, 0, PCFILTER_NODE, kPinPlaybackBridge},
    {PCFILTER_NODE, kPinCaptureBridge, kNodeAdc, 1},
    {kNodeAdc, 0, PCFILTER_NODE, kPinCapture},
};

constexpr PCFILTER_DESCRIPTOR kFilterDescriptor{
    0,
    nullptr,
    ULONG(std::size(kPins)),
    kPins,
    ULONG(std::size(kNodes)),
    kNodes,
    ULONG(std::size(kConnections)),
    kConnections,
    0,
    nullptr,
};

}  // namespace

const PCFILTER_DESCRIPTOR& FilterDescriptor() { return kFilterDescriptor; }

}  // namespace velmo::wave
