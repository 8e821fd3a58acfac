// Driver entry, add-device and the create/close hook. Passive level.
#include "driver/driver_entry.h"

#include "driver/adapter/saved_pdo.h"
#include "driver/device_extension.h"

namespace velmo {

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
    // The adapter's Init finds the stack below it from here.
    g_SavedPhysicalDeviceObject = physicalDeviceObject;
    return PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, 5, sizeof(DeviceExtension));
}

NTSTATUS DispatchCloseHook(PDEVICE_OBJECT deviceObject, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_CLOSE) {
        if (IAdapterCommon* adapter = extensionOf(deviceObject)->adapter) adapter->OnFileClose(stack->FileObject);
    }
    return PcDispatchIrp(deviceObject, irp);
}

}  // namespace velmo

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPathName) {
    const NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPathName, velmo::AddDevice);
    if (NT_SUCCESS(status)) {
        // The adapter sees every closing file object before the library does.
        driverObject->MajorFunction[IRP_MJ_CLOSE] = velmo::DispatchCloseHook;
        driverObject->MajorFunction[IRP_MJ_CREATE] = velmo::DispatchCloseHook;
    }
    return status;
}
