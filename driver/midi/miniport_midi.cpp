// MIDI miniport binding. Passive level.
#include "driver/midi/miniport_midi.h"

namespace velmo {

namespace {

constexpr PCFILTER_DESCRIPTOR kEmptyDescription{};

}  // namespace

NTSTATUS MiniportMidi::GetDescription(PPCFILTER_DESCRIPTOR* outFilterDescriptor) {
    if (!outFilterDescriptor) return STATUS_INVALID_PARAMETER;
    *outFilterDescriptor = &kEmptyDescription;
    return STATUS_SUCCESS;
}

NTSTATUS MiniportMidi::DataRangeIntersection(ULONG, const KSDATARANGE*, const KSDATARANGE*, ULONG, PVOID, PULONG) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS MiniportMidi::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTDMUS, PSERVICEGROUP* serviceGroup) {
    if (serviceGroup) *serviceGroup = nullptr;  // no streams, so nothing for a service group to notify
    return takeAdapter(unknownAdapter);
}

NTSTATUS CreateMiniportMidi(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE) {
    return MiniportMidi::create<MiniportMidi>(unknown);
}

}  // namespace velmo
