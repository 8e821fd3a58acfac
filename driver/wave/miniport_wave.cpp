// Wave miniport binding. Passive level.
#include "driver/wave/miniport_wave.h"

namespace velmo {

NTSTATUS MiniportWave::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTWAVECYCLIC) {
    return takeAdapter(unknownAdapter);
}

NTSTATUS CreateMiniportWave(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE) {
    return MiniportWave::create<MiniportWave>(unknown);
}

}  // namespace velmo
