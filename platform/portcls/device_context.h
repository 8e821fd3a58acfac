// What the port class library keeps per adapter device: the start callback, the
// registered subdevices and physical connections, the adapter's power
// interface. Allocated by PcAddAdapterDevice; its pointer lies at the start of
// the device extension, in the part the library reserves for itself.
#pragma once

#include "platform/km/pool.h"
#include "platform/portcls/portcls.h"

namespace pc {

inline constexpr ULONG kMaxSubdevices = 8;
inline constexpr ULONG kMaxConnections = 8;
inline constexpr ULONG kMaxSubdeviceName = 32;

struct Subdevice {
    char name[kMaxSubdeviceName];
    PPORT port;  // referenced
};

struct PhysicalConnection {
    PPORT from;  // not referenced: both ports are subdevices of the same device
    ULONG fromPin;
    PPORT to;
    ULONG toPin;
};

// A USB adapter has no hardware resources; every start hands the miniports this.
class EmptyResourceList final : public IResourceList {
public:
    LONG QueryInterface(REFIID iid, PVOID* object) override;
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG NumberOfEntries() override { return 0; }
};

struct DeviceContext : km::PoolObject {
    PDEVICE_OBJECT functionDevice;
    PDEVICE_OBJECT physicalDevice;
    PDEVICE_OBJECT lowerDevice;
    PCPFNSTARTDEVICE startDevice;
    ULONG maxSubdevices;
    Subdevice subdevices[kMaxSubdevices];
    ULONG subdeviceCount;
    PhysicalConnection connections[kMaxConnections];
    ULONG connectionCount;
    PADAPTERPOWERMANAGEMENT power;  // referenced
    LONG devicePowerState;
    bool started;
    EmptyResourceList resources;
};

// The context of an adapter device, or null for any other device object.
DeviceContext* contextOf(PDEVICE_OBJECT deviceObject);

// Releases every registration of the device (subdevices, connections, power).
void releaseRegistrations(DeviceContext& context);

}  // namespace pc
