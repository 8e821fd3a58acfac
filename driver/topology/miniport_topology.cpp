// Topology miniport binding. Passive level.
#include "driver/topology/miniport_topology.h"

namespace velmo {

NTSTATUS MiniportTopology::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTTOPOLOGY) {
    return takeAdapter(unknownAdapter);
}

NTSTATUS CreateMiniportTopology(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE) {
    return MiniportTopology::create<MiniportTopology>(unknown);
}

}  // namespace velmo
