// The driver's outer shell: entry point, add-device and start-device callbacks,
// subdevice installation and the create/close hook. Everything here runs at
// passive level, once per load or once per device start.
#pragma once

#include "common/device_control.h"
#include "platform/portcls/portcls.h"

namespace velmo {

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);
NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PCWSTR name, REFGUID portClassId,
                          REFGUID miniportClassId, PFNCREATEINSTANCE miniportCreate, PUNKNOWN unknownAdapter,
                          PRESOURCELIST resourceList, REFGUID portInterfaceId, PUNKNOWN* outMiniportUnknown,
                          PUNKNOWN* outPortUnknown);
NTSTATUS DispatchCloseHook(PDEVICE_OBJECT deviceObject, PIRP irp);

}  // namespace velmo

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPathName);
