// The wave miniport: the "Wave" filter with its PCM playback and capture pins.
// So far it binds to the adapter; pins, data ranges and streams come with the
// system audio path.
#pragma once

#include "driver/common/miniport_object.h"

namespace velmo {

inline constexpr CLSID CLSID_MiniportWave = com::guid("{B4C90A2A-5791-11D0-86F9-00A0C911B544}");

class MiniportWave final : public MiniportObject<IMiniportWaveCyclic, IID_IMiniportWaveCyclic> {
public:
    NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVECYCLIC port) override;
    // An empty description until the filter's pins exist: no properties are served.
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* outFilterDescriptor) override;
    NTSTATUS DataRangeIntersection(ULONG pinId, const KSDATARANGE* dataRange, const KSDATARANGE* matchingDataRange,
                                   ULONG outputBufferLength, PVOID resultantFormat,
                                   PULONG resultantFormatLength) override;
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType, ULONG pin,
                       BOOLEAN capture, const KSDATAFORMAT* dataFormat, PDMACHANNEL* dmaChannel,
                       PSERVICEGROUP* serviceGroup) override;
};

NTSTATUS CreateMiniportWave(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType);

}  // namespace velmo
