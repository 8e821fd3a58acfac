// The topology miniport's description (constant tables) and its property
// handlers: the device-control set at filter level, volume, mute and CPU
// resources at the nodes.
//
// Passive level, in requesters' threads. Node values live in the miniport's
// cache only. Handlers read the instance and value with memcpy: the buffers
// are the requester's and carry no alignment promise.
#include "driver/topology/miniport_topology.h"

#include <cstring>
#include <iterator>

#include "driver/adapter/control_handler.h"

namespace velmo {

namespace {

// Names of the nodes and of the speaker pin, as the audio stack shows them.
constexpr GUID kNamePlaybackVolume = com::guid("{185FEDE3-9905-11D1-95A9-00C04FB925D3}");
constexpr GUID kNamePlaybackMute = com::guid("{185FEDE4-9905-11D1-95A9-00C04FB925D3}");
constexpr GUID kNameCaptureVolume = com::guid("{185FEDF4-9905-11D1-95A9-00C04FB925D3}");
constexpr GUID kNameCaptureMute = com::guid("{185FEDEC-9905-11D1-95A9-00C04FB925D3}");
constexpr GUID kNameSpeaker = com::guid("{185FEDF7-9905-11D1-95A9-00C04FB925D3}");

// Volume steps: 1 dB in the 1/65536 dB units of the volume property, down to -47 dB.
constexpr ULONG kVolumeStep = 0x10000;
// In these units -47 dB is -47 * 65536 = -3080192, which as a 32-bit pattern is 0xFFD10000, the
// value asserted below.
constexpr LONG kVolumeMinimum = -47 * 0x10000;
constexpr LONG kVolumeMaximum = 0;
constexpr ULONG kVolumeAccess = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
// The two buffer sizes at which volumeBasicSupport switches to a longer answer.
constexpr ULONG kDescriptionOnly = sizeof(KSPROPERTY_DESCRIPTION);
constexpr ULONG kDescriptionWithRange =
    sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + sizeof(KSPROPERTY_STEPPING_LONG);
static_assert(kVolumeMinimum == LONG(0xFFD10000));

constexpr LONG kAllChannels = -1;

// Filter properties: the device-control set, every item to one handler.
constexpr auto kFilterItems = deviceControlPropertyItems(&MiniportTopology::PropertyHandlerDeviceControl);
// The tables in this namespace point at one another and are handed out by address through
// GetDescription, so they need static storage and must not become locals.
constexpr PCAUTOMATION_TABLE kFilterAutomation{ULONG(kFilterItems.size()), kFilterItems.data()};

constexpr PCPROPERTY_ITEM kVolumeItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     &MiniportTopology::PropertyHandlerVolume},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET,
     &MiniportTopology::PropertyHandlerCpuResources},
};
// Mute does not offer basic support, which is why its handler turns away every verb but get and
// set, while volume answers a third one.
constexpr PCPROPERTY_ITEM kMuteItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET,
     &MiniportTopology::PropertyHandlerMute},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET,
     &MiniportTopology::PropertyHandlerCpuResources},
};
// One table serves both the playback and the capture node; the handlers tell them apart by
// request->Node.
constexpr PCAUTOMATION_TABLE kVolumeAutomation{ULONG(std::size(kVolumeItems)), kVolumeItems};
constexpr PCAUTOMATION_TABLE kMuteAutomation{ULONG(std::size(kMuteItems)), kMuteItems};

// Every pin carries the same analog range: the lines are not digital data.
constexpr KSDATARANGE kAnalogRange{
    sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE};
constexpr const KSDATARANGE* kAnalogRanges[] = {&kAnalogRange};

// Pins differ only in direction, category and name. They stand for physical connections, hence no
// communication type and instance counts of zero.
constexpr PCPIN_DESCRIPTOR pin(KSPIN_DATAFLOW flow, const GUID* category, const GUID* name) {
    return {0,
            0,
            0,
            nullptr,
            {0, nullptr, 0, nullptr, ULONG(std::size(kAnalogRanges)), kAnalogRanges, flow, KSPIN_COMMUNICATION_NONE,
             category, name}};
}

// The enumerators are positions in kPins and kNodeDescriptors, and kConnections uses them as such.
// Reordering a table without its enum would wire the wrong pins or nodes together.
enum TopologyPin : ULONG { kPinPlaybackIn, kPinLineIn, kPinSpeakerOut, kPinCaptureOut };
enum TopologyNode : ULONG { kNodePlaybackVolume, kNodePlaybackMute, kNodeCaptureVolume, kNodeCaptureMute };

constexpr PCPIN_DESCRIPTOR kPins[] = {
    pin(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, nullptr),           // from the wave filter (bridge)
    pin(KSPIN_DATAFLOW_IN, &KSNODETYPE_LINE_CONNECTOR, nullptr),  // line input
    pin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER, &kNameSpeaker),  // speaker output
    pin(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO, nullptr),          // to the wave filter (bridge)
};

// A node's position here is the number that arrives in request->Node and that indexes the cached
// values.
constexpr PCNODE_DESCRIPTOR kNodeDescriptors[] = {
    {0, &kVolumeAutomation, &KSNODETYPE_VOLUME, &kNamePlaybackVolume},
    {0, &kMuteAutomation, &KSNODETYPE_MUTE, &kNamePlaybackMute},
    {0, &kVolumeAutomation, &KSNODETYPE_VOLUME, &kNameCaptureVolume},
    {0, &kMuteAutomation, &KSNODETYPE_MUTE, &kNameCaptureMute},
};
// isNode checks against kNodes before the cache is indexed, so the table and that constant must
// grow together.
static_assert(std::size(kNodeDescriptors) == MiniportTopology::kNodes);

// Node pins: 1 is a node's input, 0 its output.
constexpr PCCONNECTION_DESCRIPTOR kConnections[] = {
    {PCFILTER_NODE, kPinPlaybackIn, kNodePlaybackVolume, 1},
    {kNodePlaybackVolume, 0, kNodePlaybackMute, 1},
    {kNodePlaybackMute, 0, PCFILTER_NODE, kPinSpeakerOut},
    {PCFILTER_NODE, kPinLineIn, kNodeCaptureVolume, 1},
    {kNodeCaptureVolume, 0, kNodeCaptureMute, 1},
    {kNodeCaptureMute, 0, PCFILTER_NODE, kPinCaptureOut},
};

constexpr PCFILTER_DESCRIPTOR kFilterDescriptor{
    0,
    &kFilterAutomation,
    ULONG(std::size(kPins)),
    kPins,
    ULONG(std::size(kNodeDescriptors)),
    kNodeDescriptors,
    ULONG(std::size(kConnections)),
    kConnections,
    0,
    nullptr,
};

bool isGetOrSet(ULONG verb) { return verb == KSPROPERTY_TYPE_GET || verb == KSPROPERTY_TYPE_SET; }

// The channel of a get or set at a node: instance and value at least 4 bytes
// each, the channel 0, 1 or all.
bool channelOf(PPCPROPERTY_REQUEST request, LONG& channel) {
    if (!request->Instance || request->InstanceSize < sizeof(LONG)) return false;
    if (!request->Value || request->ValueSize < sizeof(LONG)) return false;
    // Only the first four bytes of the instance count; longer ones are accepted. A channel of -1
    // passes as "all", while 2 is refused.
    std::memcpy(&channel, request->Instance, sizeof channel);
    return channel == 0 || channel == 1 || channel == kAllChannels;
}

// Does no check of its own: call it only after channelOf has found a value buffer of at least 4
// bytes.
LONG valueOf(PPCPROPERTY_REQUEST request) {
    LONG value;
    std::memcpy(&value, request->Value, sizeof value);
    return value;
}

// The buffer must have been checked for 4 bytes beforehand. ValueSize is cut to 4 even when the
// requester brought more, as it reports the bytes written.
void reply(PPCPROPERTY_REQUEST request, LONG value) {
    std::memcpy(request->Value, &value, sizeof value);
    request->ValueSize = sizeof value;
}

// With the four nodes above, 0 to 3 pass; a request aimed at the filter itself carries
// PCFILTER_NODE and fails.
bool isNode(ULONG node) { return node != PCFILTER_NODE && node < MiniportTopology::kNodes; }

// The answer depends on the room offered. The description takes 40 bytes, the members header and
// the stepping range 16 each: 72 bytes or more get all three, 40 to 71 the description alone, 4 to
// 39 just the access flags. Anything smaller fails.
NTSTATUS volumeBasicSupport(PPCPROPERTY_REQUEST request) {
    // A null buffer counts as size 0 whatever ValueSize says, so it falls through to the failure
    // at the end.
    const ULONG size = request->Value ? request->ValueSize : 0;
    auto* out = static_cast<UCHAR*>(request->Value);
    if (size >= kDescriptionOnly) {
        KSPROPERTY_DESCRIPTION description{};
        description.AccessFlags = kVolumeAccess;
        // This states the full length even when only the 40-byte description fits, so the
        // requester can learn from it how large a buffer to bring for the range.
        description.DescriptionSize = kDescriptionWithRange;
        description.PropTypeSet = {KSPROPTYPESETID_General, VT_I4, 0};
        description.MembersListCount = 1;
        std::memcpy(out, &description, sizeof description);
        request->ValueSize = kDescriptionOnly;
        if (size >= kDescriptionWithRange) {
            const KSPROPERTY_MEMBERSHEADER members{KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1,
                                                   0};
            // Advertises one stepped range from -47 dB to 0 dB in 1 dB steps, which makes 48
            // settings.
            const KSPROPERTY_STEPPING_LONG range{kVolumeStep, 0, {kVolumeMinimum, kVolumeMaximum}};
            // The parts follow one another without gaps: the header at offset 40, the range at 56.
            std::memcpy(out + sizeof description, &members, sizeof members);
            std::memcpy(out + sizeof description + sizeof members, &range, sizeof range);
            request->ValueSize = kDescriptionWithRange;
        }
        return STATUS_SUCCESS;
    }
    if (size >= sizeof(ULONG)) {
        std::memcpy(out, &kVolumeAccess, sizeof kVolumeAccess);
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace

NTSTATUS MiniportTopology::GetDescription(PPCFILTER_DESCRIPTOR* outFilterDescriptor) {
    if (!outFilterDescriptor) return STATUS_INVALID_PARAMETER;
    *outFilterDescriptor = &kFilterDescriptor;
    return STATUS_SUCCESS;
}

NTSTATUS MiniportTopology::DataRangeIntersection(ULONG, const KSDATARANGE*, const KSDATARANGE*, ULONG, PVOID, PULONG) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS MiniportTopology::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTTOPOLOGY) {
    return takeAdapter(unknownAdapter);
}

// Recovers the miniport from a request, or null when the request or its target is missing. The
// casts are unchecked and step down through the base classes, so each handler here must be reached
// only through this class's own tables.
MiniportTopology* MiniportTopology::of(PPCPROPERTY_REQUEST request) {
    if (!request || !request->MajorTarget) return nullptr;
    // The description is this class's alone, so its requests always target one.
    auto* miniport = static_cast<IMiniport*>(request->MajorTarget);
    return static_cast<MiniportTopology*>(static_cast<IMiniportTopology*>(miniport));
}

// A value never set reads as 0, which is 0 dB for a volume node and "not muted" for a mute node.
// `node` must have passed isNode, and `index` must be 0 or 1.
LONG MiniportTopology::cached(ULONG node, ULONG index) {
    NodeValues& values = nodes_[node];
    if (!values.known[index]) {
        values.channel[index] = 0;
        values.known[index] = 1;
    }
    return values.channel[index];
}

// Marking the entry known keeps a later cached() from overwriting the value with the default.
void MiniportTopology::store(ULONG node, ULONG index, LONG value) {
    nodes_[node].channel[index] = value;
    nodes_[node].known[index] = 1;
}

NTSTATUS MiniportTopology::PropertyHandlerDeviceControl(PPCPROPERTY_REQUEST request) {
    MiniportTopology* self = of(request);
    // Without a miniport the shared handler is given a null adapter, so the request is still
    // answered there.
    return HandleDeviceControlProperty(self ? self->adapter() : nullptr, request);
}

// Reads and writes the cache per channel. The node is checked first because it indexes the cache,
// then channelOf vouches for both buffers before reply or valueOf touches them.
NTSTATUS MiniportTopology::PropertyHandlerVolume(PPCPROPERTY_REQUEST request) {
    MiniportTopology* self = of(request);
    if (!self || !isNode(request->Node)) return STATUS_INVALID_PARAMETER;
    if (isGetOrSet(request->Verb)) {
        LONG channel = 0;
        if (!channelOf(request, channel)) return STATUS_INVALID_PARAMETER;
        if (request->Verb == KSPROPERTY_TYPE_GET) {
            // A get for all channels answers 0 without consulting the cache. This test also keeps
            // -1 from being converted to ULONG and used as an index.
            reply(request, channel == kAllChannels ? 0 : self->cached(request->Node, ULONG(channel)));
        } else {
            const LONG value = valueOf(request);
            // Channel 0 passes only this test, channel 1 only the next, and -1 passes both, so
            // "all" writes the two entries.
            if (channel != 1) self->store(request->Node, 0, value);
            if (channel != 0) self->store(request->Node, 1, value);
        }
        return STATUS_SUCCESS;
    }
    if (request->Verb == KSPROPERTY_TYPE_BASICSUPPORT) return volumeBasicSupport(request);
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS MiniportTopology::PropertyHandlerMute(PPCPROPERTY_REQUEST request) {
    MiniportTopology* self = of(request);
    if (!self || !isNode(request->Node) || !isGetOrSet(request->Verb)) return STATUS_INVALID_PARAMETER;
    LONG channel = 0;
    // The channel must be valid although it selects nothing: every access goes to entry 0. Setting
    // 5 on channel 1 stores 1, and a get on channel 0 then returns 1.
    if (!channelOf(request, channel)) return STATUS_INVALID_PARAMETER;
    // One mute for the node, whichever channel is named.
    if (request->Verb == KSPROPERTY_TYPE_GET)
        reply(request, self->cached(request->Node, 0));
    else
        self->store(request->Node, 0, valueOf(request) != 0 ? 1 : 0);
    return STATUS_SUCCESS;
}

NTSTATUS MiniportTopology::PropertyHandlerCpuResources(PPCPROPERTY_REQUEST request) {
    // The miniport is not looked up, because the answer is the same constant for every node and
    // instance.
    if (!request || !isNode(request->Node) || request->Verb != KSPROPERTY_TYPE_GET)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (!request->Value || request->ValueSize < sizeof(LONG)) return STATUS_BUFFER_TOO_SMALL;
    // Tells the audio stack that the node's work does not load the host processor.
    reply(request, KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU);
    return STATUS_SUCCESS;
}

NTSTATUS CreateMiniportTopology(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE) {
    // Class id, outer unknown and pool type are ignored, so aggregation is not supported and the
    // pool is not the caller's choice.
    return MiniportTopology::create<MiniportTopology>(unknown);
}

}  // namespace velmo
