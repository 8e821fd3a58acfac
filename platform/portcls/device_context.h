// What the port class library keeps per adapter device: the start callback, the
// registered subdevices and physical connections, the adapter's power
// interface. Allocated by PcAddAdapterDevice; its pointer lies at the start
// of the device extension, in the part the library reserves for itself. Also
// the library-internal seams between its own files (not for drivers).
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

// The library's own view of the ports it made: which miniport a port bound.
// Answered by QueryInterface with IID_IPortInternal (a reference added); a port
// the library did not make does not answer, so nothing is ever cast blindly.
inline constexpr IID IID_IPortInternal = com::guid("{A68D4460-3379-434E-8201-A2A20F8880B3}");
struct IPortInternal : IUnknown {
    // The bound miniport, held by the port; null before the port's Init bound one.
    virtual PMINIPORT Miniport() = 0;

protected:
    ~IPortInternal() = default;
};

// The context of an adapter device, or null for any other device object.
DeviceContext* contextOf(PDEVICE_OBJECT deviceObject);

// A device-control request on one of the device's file objects: a property
// request routed to the handler its miniport's description names. Returns the
// status to complete with and sets `information` to the value bytes returned.
// Does not complete the request.
NTSTATUS dispatchProperty(DeviceContext& context, PIRP irp, ULONG_PTR& information);

// Releases every registration of the device (subdevices, connections, power).
void releaseRegistrations(DeviceContext& context);

}  // namespace pc
