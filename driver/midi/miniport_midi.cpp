// MIDI miniport binding. Passive level.
#include "driver/midi/miniport_midi.h"

namespace velmo {

NTSTATUS MiniportMidi::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTDMUS, PSERVICEGROUP* serviceGroup) {
    if (serviceGroup) *serviceGroup = nullptr;  // no service group until the MIDI streams exist
    return takeAdapter(unknownAdapter);
}

NTSTATUS CreateMiniportMidi(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE) {
    return MiniportMidi::create<MiniportMidi>(unknown);
}

}  // namespace velmo
