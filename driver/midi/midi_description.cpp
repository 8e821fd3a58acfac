// The MIDI filter's description and its synthesizer nodes' properties.
//
// Pins: 0 legacy MIDI out and 1 DirectMusic out take the system's events; 2
// and 3 are the bridges to and from the device's MIDI port; 4 captures. Pin 0
// goes straight to bridge 2, pin 1 through synthesizer node 0; bridge 3 comes
// through synthesizer node 1 to pin 4.
//
// The MIDI and DirectMusic ranges carry the technology of the latest Init
// (shared by every miniport instance); everything else is constant. The
// property handler runs at passive level; the buffers are the requester's,
// read and written with memcpy since nothing guarantees their alignment.
#include <cstring>
#include <iterator>

#include "driver/midi/midi_stream.h"
#include "driver/midi/miniport_midi.h"

namespace velmo {

namespace {

KSDATARANGE_MUSIC musicRange(const GUID& subFormat) {
    KSDATARANGE_MUSIC range{};
    range.DataRange.FormatSize = sizeof(KSDATARANGE_MUSIC);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    range.DataRange.SubFormat = subFormat;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    range.Technology = KSMUSIC_TECHNOLOGY_PORT;
    range.Channels = 0;
    range.Notes = 0;
    range.ChannelMask = 0xFFFF;
    return range;
}

KSDATARANGE_MUSIC gMidiRange = musicRange(KSDATAFORMAT_SUBTYPE_MIDI);
KSDATARANGE_MUSIC gDirectMusicRange = musicRange(KSDATAFORMAT_SUBTYPE_DIRECTMUSIC);

constexpr KSDATARANGE kBusRange{
    sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI_BUS, KSDATAFORMAT_SPECIFIER_NONE};

const KSDATARANGE* const kMidiRanges[] = {&gMidiRange.DataRange};
const KSDATARANGE* const kDirectMusicRanges[] = {&gDirectMusicRange.DataRange};
const KSDATARANGE* const kBusRanges[] = {&kBusRange};
const KSDATARANGE* const kCaptureRanges[] = {&gMidiRange.DataRange, &gDirectMusicRange.DataRange};

constexpr PCPIN_DESCRIPTOR pin(ULONG instances, KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication,
                               const KSDATARANGE* const* ranges, ULONG rangeCount, const GUID* name) {
    return {instances,
            instances,
            0,
            nullptr,
            {0, nullptr, 0, nullptr, rangeCount, ranges, flow, communication, &KSCATEGORY_AUDIO, name}};
}

const PCPIN_DESCRIPTOR kPins[] = {
    pin(PCPIN_UNLIMITED, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, kMidiRanges, 1, &KSAUDFNAME_MIDI),
    pin(PCPIN_UNLIMITED, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, kDirectMusicRanges, 1,
        &KSAUDFNAME_DMUSIC_MPU_OUT),
    pin(0, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, kBusRanges, 1, nullptr),
    pin(0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, kBusRanges, 1, nullptr),
    pin(PCPIN_UNLIMITED, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, kCaptureRanges, 2, &KSAUDFNAME_DMUSIC_MPU_IN),
};
static_assert(std::size(kPins) == kMidiPinCount);

constexpr ULONG kSynthVerbs = PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT;
const PCPROPERTY_ITEM kSynthItems[] = {
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_CAPS, kSynthVerbs, SynthPropertyHandler},
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_PORTPARAMETERS, kSynthVerbs, SynthPropertyHandler},
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_CHANNELGROUPS, kSynthVerbs | PCPROPERTY_ITEM_FLAG_SET, SynthPropertyHandler},
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_LATENCYCLOCK, kSynthVerbs, SynthPropertyHandler},
};
const PCAUTOMATION_TABLE kSynthAutomation{ULONG(std::size(kSynthItems)), kSynthItems};

const PCNODE_DESCRIPTOR kNodes[] = {
    {0, &kSynthAutomation, &KSNODETYPE_SYNTHESIZER, nullptr},
    {0, &kSynthAutomation, &KSNODETYPE_SYNTHESIZER, nullptr},
};

const PCCONNECTION_DESCRIPTOR kConnections[] = {
    {PCFILTER_NODE, kMidiPinLegacyOut, PCFILTER_NODE, kMidiPinBridgeToDevice},
    {PCFILTER_NODE, kMidiPinDirectMusicOut, 0, 1},
    {0, 0, PCFILTER_NODE, kMidiPinBridgeToDevice},
    {PCFILTER_NODE, kMidiPinBridgeFromDevice, 1, 1},
    {1, 0, PCFILTER_NODE, kMidiPinCapture},
};

const GUID kCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE};

const PCFILTER_DESCRIPTOR kFilter{
    0,
    nullptr,
    ULONG(std::size(kPins)),
    kPins,
    ULONG(std::size(kNodes)),
    kNodes,
    ULONG(std::size(kConnections)),
    kConnections,
    ULONG(std::size(kCategories)),
    kCategories,
};

// The identity the capabilities report.
constexpr GUID CLSID_MiniportDriverDMusUARTCapture = com::guid("{D3F0CE1D-FFFC-11D1-81B0-0060083316C1}");
constexpr char16_t kSynthDescription[] = u"DMusic MPU-401 In ";
constexpr ULONG ALL_BITS = 0xFFFFFFFF;

// Checks the value buffer against `size`: a size query (no buffer) learns the
// size; a short buffer or a missing required one is refused. On success the
// value size is 0 until the handler sets what it wrote.
NTSTATUS ValidatePropertyValue(PPCPROPERTY_REQUEST request, ULONG size, bool valueRequired) {
    if (request->ValueSize < size) {
        if (request->ValueSize == 0) {
            request->ValueSize = size;
            return STATUS_BUFFER_OVERFLOW;
        }
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (valueRequired && !request->Value) {
        request->ValueSize = 0;
        return STATUS_INVALID_PARAMETER;
    }
    request->ValueSize = 0;
    return STATUS_SUCCESS;
}

template <typename T>
void putValue(PPCPROPERTY_REQUEST request, const T& value) {
    std::memcpy(request->Value, &value, sizeof value);
    request->ValueSize = sizeof value;
}

NTSTATUS basicSupport(PPCPROPERTY_REQUEST request, ULONG id) {
    NTSTATUS status = ValidatePropertyValue(request, sizeof(ULONG), true);
    if (!NT_SUCCESS(status)) return status;
    ULONG access = KSPROPERTY_TYPE_BASICSUPPORT;
    switch (id) {
        case KSPROPERTY_SYNTH_CAPS: access |= KSPROPERTY_TYPE_GET; break;
        case KSPROPERTY_SYNTH_CHANNELGROUPS: access |= KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET; break;
        case KSPROPERTY_SYNTH_PORTPARAMETERS:
            if (!request->MinorTarget) {
                request->ValueSize = 0;
                return STATUS_INVALID_DEVICE_REQUEST;
            }
            access |= KSPROPERTY_TYPE_GET;
            break;
        case KSPROPERTY_SYNTH_LATENCYCLOCK: break;
        default: return STATUS_INVALID_DEVICE_REQUEST;
    }
    putValue(request, access);
    return STATUS_SUCCESS;
}

NTSTATUS caps(PPCPROPERTY_REQUEST request) {
    if (request->Verb == KSPROPERTY_TYPE_SET) return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status = ValidatePropertyValue(request, sizeof(SYNTHCAPS), true);
    if (!NT_SUCCESS(status)) return status;
    SYNTHCAPS value{};
    value.Guid = CLSID_MiniportDriverDMusUARTCapture;
    value.Flags = SYNTH_PC_EXTERNAL;
    value.MemorySize = 0;
    value.MaxChannelGroups = 1;
    value.MaxVoices = ALL_BITS;
    value.MaxAudioChannels = ALL_BITS;
    value.EffectFlags = 0;
    // The description, then the port number "[000]" (one port).
    ULONG at = 0;
    for (const char16_t c : kSynthDescription)
        if (c) value.Description[at++] = c;
    for (const char16_t c : u"[000]")
        if (c) value.Description[at++] = c;
    putValue(request, value);
    return STATUS_SUCCESS;
}

NTSTATUS portParameters(PPCPROPERTY_REQUEST request) {
    if (!request->MinorTarget || request->Verb == KSPROPERTY_TYPE_SET) return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status = ValidatePropertyValue(request, sizeof(SYNTH_PORTPARAMS), true);
    if (!NT_SUCCESS(status)) return status;
    // The parameters asked for come in the request; a request too short to
    // hold them is refused rather than read past.
    if (!request->Instance || request->InstanceSize < sizeof(SYNTH_PORTPARAMS)) return STATUS_INVALID_PARAMETER;
    SYNTH_PORTPARAMS params;
    std::memcpy(&params, request->Instance, sizeof params);
    params.ValidParams &= SYNTH_PORTPARAMS_CHANNELGROUPS;
    params.ChannelGroups = 1;
    putValue(request, params);
    return STATUS_SUCCESS;
}

NTSTATUS channelGroups(PPCPROPERTY_REQUEST request) {
    NTSTATUS status = ValidatePropertyValue(request, sizeof(ULONG), true);
    if (!NT_SUCCESS(status)) return status;
    putValue(request, ULONG(1));
    return STATUS_SUCCESS;
}

NTSTATUS latencyClock(PPCPROPERTY_REQUEST request) {
    if (request->Verb == KSPROPERTY_TYPE_SET) return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status = ValidatePropertyValue(request, sizeof(REFERENCE_TIME), true);
    if (!NT_SUCCESS(status)) return status;
    if (!request->MinorTarget || !request->MajorTarget) return STATUS_INVALID_DEVICE_REQUEST;
    // Only this filter's description names the handler: the target is ours.
    auto* miniport =
        static_cast<MiniportMidi*>(static_cast<IMiniportDMus*>(static_cast<IMiniport*>(request->MajorTarget)));
    REFERENCE_TIME now = 0;
    if (PMASTERCLOCK clock = miniport->masterClock()) clock->GetTime(&now);
    putValue(request, now);
    return STATUS_SUCCESS;
}

}  // namespace

PPCFILTER_DESCRIPTOR MidiFilterDescription() { return &kFilter; }

void SetMidiRangeTechnology(const GUID& technology) {
    gMidiRange.Technology = technology;
    gDirectMusicRange.Technology = technology;
}

NTSTATUS SynthPropertyHandler(PPCPROPERTY_REQUEST request) {
    if (!request || !request->PropertyItem) return STATUS_INVALID_PARAMETER;
    const ULONG id = request->PropertyItem->Id;
    if (request->Verb == KSPROPERTY_TYPE_BASICSUPPORT) return basicSupport(request, id);
    switch (id) {
        case KSPROPERTY_SYNTH_CAPS: return caps(request);
        case KSPROPERTY_SYNTH_PORTPARAMETERS: return portParameters(request);
        case KSPROPERTY_SYNTH_CHANNELGROUPS: return channelGroups(request);
        case KSPROPERTY_SYNTH_LATENCYCLOCK: return latencyClock(request);
        default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace velmo
