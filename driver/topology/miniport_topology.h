// The topology miniport: the "Topology" filter with the volume and mute nodes
// and the device-control property set. So far it binds to the adapter; its
// description and property handlers come with the control surface.
#pragma once

#include "driver/common/miniport_object.h"

namespace velmo {

inline constexpr CLSID CLSID_MiniportTopology = com::guid("{B4C90A32-5791-11D0-86F9-00A0C911B544}");

class MiniportTopology final : public MiniportObject<IMiniportTopology, IID_IMiniportTopology> {
public:
    NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTTOPOLOGY port) override;
};

// Creation function handed to InstallSubdevice; the class id is not examined.
NTSTATUS CreateMiniportTopology(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType);

}  // namespace velmo
