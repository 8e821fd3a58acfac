// Wave miniport binding. Passive level.
#include "driver/wave/miniport_wave.h"

namespace velmo {

namespace {

constexpr PCFILTER_DESCRIPTOR kEmptyDescription{};

}  // namespace

NTSTATUS MiniportWave::GetDescription(PPCFILTER_DESCRIPTOR* outFilterDescriptor) {
    if (!outFilterDescriptor) return STATUS_INVALID_PARAMETER;
    *outFilterDescriptor = &kEmptyDescription;
    return STATUS_SUCCESS;
}

NTSTATUS MiniportWave::DataRangeIntersection(ULONG, const KSDATARANGE*, const KSDATARANGE*, ULONG, PVOID, PULONG) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS MiniportWave::NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN,
                                 const KSDATAFORMAT*, PDMACHANNEL* dmaChannel, PSERVICEGROUP* serviceGroup) {
    if (stream) *stream = nullptr;
    if (dmaChannel) *dmaChannel = nullptr;
    if (serviceGroup) *serviceGroup = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS MiniportWave::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTWAVECYCLIC) {
    return takeAdapter(unknownAdapter);
}

NTSTATUS CreateMiniportWave(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE) {
    return MiniportWave::create<MiniportWave>(unknown);
}

}  // namespace velmo
