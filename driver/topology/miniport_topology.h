// The topology miniport: the "Topology" filter. Its fixed description tells
// the audio stack about one playback line (wave filter -> volume -> mute ->
// speaker) and one capture line (line input -> volume -> mute -> wave filter),
// and carries the device-control property set at filter level, all of whose
// items go to the device-control handler with this miniport's adapter. The
// volume and mute nodes answer from a cache the miniport keeps; they never
// reach the device (the settings block drives the device's own controls).
//
// Passive level. Property handlers run in requesters' threads, concurrently;
// node requests touch only the node cache, without a lock (concurrent requests
// on one node may interleave their reads and writes). Never allocates after
// creation.
#pragma once

#include "driver/common/miniport_object.h"

namespace velmo {

inline constexpr CLSID CLSID_MiniportTopology = com::guid("{B4C90A32-5791-11D0-86F9-00A0C911B544}");

class MiniportTopology final : public MiniportObject<IMiniportTopology, IID_IMiniportTopology> {
public:
    static constexpr ULONG kNodes = 4;

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* outFilterDescriptor) override;
    NTSTATUS DataRangeIntersection(ULONG pinId, const KSDATARANGE* dataRange, const KSDATARANGE* matchingDataRange,
                                   ULONG outputBufferLength, PVOID resultantFormat,
                                   PULONG resultantFormatLength) override;
    NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTTOPOLOGY port) override;

    // The handlers the description names; the request's major target is the miniport.
    static NTSTATUS PropertyHandlerDeviceControl(PPCPROPERTY_REQUEST request);
    static NTSTATUS PropertyHandlerVolume(PPCPROPERTY_REQUEST request);
    static NTSTATUS PropertyHandlerMute(PPCPROPERTY_REQUEST request);
    static NTSTATUS PropertyHandlerCpuResources(PPCPROPERTY_REQUEST request);

private:
    // One node's remembered values; a value is "known" once read or written.
    struct NodeValues {
        LONG channel[2];
        UCHAR known[2];
    };

    static MiniportTopology* of(PPCPROPERTY_REQUEST request);
    // The channel-`index` value of `node`, 0 (and from now on known) the first time.
    LONG cached(ULONG node, ULONG index);
    void store(ULONG node, ULONG index, LONG value);

    NodeValues nodes_[kNodes] = {};
};

// Creation function handed to InstallSubdevice; the class id is not examined.
NTSTATUS CreateMiniportTopology(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType);

}  // namespace velmo
