// The MIDI miniport: the "Midi" filter over the device's bulk MIDI pipes. It
// binds to the adapter and describes a filter without pins; it opens no
// streams and has no service group.
#pragma once

#include "driver/common/miniport_object.h"

namespace velmo {

inline constexpr CLSID CLSID_MiniportMidi = com::guid("{B4C90AE1-5791-11D0-86F9-00A0C911B544}");

class MiniportMidi final : public MiniportObject<IMiniportDMus, IID_IMiniportDMus> {
public:
    NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTDMUS port,
                  PSERVICEGROUP* serviceGroup) override;
    // An empty description: no pins, and no properties are served.
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* outFilterDescriptor) override;
    NTSTATUS DataRangeIntersection(ULONG pinId, const KSDATARANGE* dataRange, const KSDATARANGE* matchingDataRange,
                                   ULONG outputBufferLength, PVOID resultantFormat,
                                   PULONG resultantFormatLength) override;
};

NTSTATUS CreateMiniportMidi(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType);

}  // namespace velmo
