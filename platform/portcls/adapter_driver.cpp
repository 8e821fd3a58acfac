// Adapter driver set-up and the library's dispatch: plug-and-play start and
// removal, set-power requests handed to the adapter's power interface, the
// create and close requests of the filters' file objects, and device-control
// requests, which go to the property dispatch (property_dispatch.cpp).
// Passive level.
#include <cstring>

#include "platform/pnp/manager.h"
#include "platform/portcls/device_context.h"

namespace pc {

namespace {

constexpr ULONG kContextTag = km::tag("PcDv");

// Keeps the packet with forwardAndWait's caller, who still has work to do on it and must complete
// it in the end.
NTSTATUS signalAndKeep(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the request to the next lower driver and waits for it to come back.
NTSTATUS forwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The copy comes before the completion routine is set, because the routine is stored in the
    // same next location that the copy fills.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, signalAndKeep, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// The status is returned from the argument, not read back from the packet: after IoCompleteRequest
// the sender may already have freed it.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS startDevice(DeviceContext& context, PDEVICE_OBJECT device, PIRP irp) {
    // The lower drivers start first, so the adapter's start routine finds a working device beneath
    // it. A real failure from below skips the adapter and becomes the result.
    NTSTATUS status = forwardAndWait(context.lowerDevice, irp);
    if (NT_SUCCESS(status) || status == STATUS_NOT_SUPPORTED) {
        status = context.startDevice(device, irp, &context.resources);
        // Until this is set, dispatchCreate refuses to open filters, so no program reaches an
        // adapter that is only half started.
        context.started = NT_SUCCESS(status);
        if (context.started) {
            context.devicePowerState = 1;
            device->Flags &= ~DO_DEVICE_INITIALIZING;
        }
    }
    return complete(irp, status);
}

NTSTATUS removeDevice(DeviceContext* context, PDEVICE_OBJECT device, PIRP irp) {
    // Interfaces go first, while the device is still attached: removeInterfaces walks down from it
    // to the physical device to find the entries.
    if (pnp::Manager* manager = pnp::current()) manager->removeInterfaces(device);
    releaseRegistrations(*context);
    // Saved because the context is deleted before the request is passed on. The extension's slot
    // is cleared as well, so a later request finds no context and gets STATUS_NO_SUCH_DEVICE
    // instead of using freed memory.
    PDEVICE_OBJECT lower = context->lowerDevice;
    *static_cast<DeviceContext**>(device->DeviceExtension) = nullptr;
    delete context;
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(lower, irp);
    // Detaching waits until the request has gone down. Neither the context nor the device may be
    // used by the callers after this returns.
    IoDetachDevice(lower);
    IoDeleteDevice(device);
    return status;
}

NTSTATUS dispatchPnp(DeviceContext* context, PDEVICE_OBJECT device, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE: return startDevice(*context, device, irp);
        case IRP_MN_REMOVE_DEVICE: return removeDevice(context, device, irp);
        case IRP_MN_SURPRISE_REMOVAL:
            // New opens are refused from here on, but the context lives until the remove request,
            // which does the actual clean-up.
            context->started = false;
            if (pnp::Manager* manager = pnp::current()) manager->removeInterfaces(device);
            [[fallthrough]];
        default: IoSkipCurrentIrpStackLocation(irp); return IoCallDriver(context->lowerDevice, irp);
    }
}

// Without an adapter power interface, or for a request that is not about device power, the packet
// just passes through. A refused query is completed here and does not reach the lower drivers; a
// set request cannot be refused.
NTSTATUS dispatchPower(DeviceContext& context, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.Power.Type == DevicePowerState && context.power) {
        POWER_STATE state;
        state.DeviceState = DEVICE_POWER_STATE(stack->Parameters.Power.State);
        if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
            const NTSTATUS answer = context.power->QueryPowerChangeState(state);
            if (!NT_SUCCESS(answer)) return complete(irp, answer);
        } else if (stack->MinorFunction == IRP_MN_SET_POWER) {
            context.power->PowerChangeState(state);
            context.devicePowerState = state.DeviceState;
        }
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(context.lowerDevice, irp);
}

// An exact, case-sensitive comparison. Length counts bytes, so "\Topology" has Length 18, which
// makes 9 characters; skipping the separator leaves 8, the length of "Topology".
bool nameMatches(const UNICODE_STRING& fileName, const char* name) {
    const size_t length = fileName.Length / sizeof(WCHAR);
    // A leading separator is allowed: "\Topology" and "Topology" open the same filter.
    size_t start = length > 0 && fileName.Buffer[0] == u'\\' ? 1 : 0;
    if (length - start != std::strlen(name)) return false;
    for (size_t i = start; i < length; ++i)
        if (fileName.Buffer[i] != char16_t(UCHAR(name[i - start]))) return false;
    return true;
}

NTSTATUS dispatchCreate(DeviceContext& context, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (!context.started) return complete(irp, STATUS_DEVICE_NOT_CONNECTED);
    if (!file) return complete(irp, STATUS_INVALID_PARAMETER);
    for (ULONG i = 0; i < context.subdeviceCount; ++i) {
        if (nameMatches(file->FileName, context.subdevices[i].name)) {
            // Points into the context's own array, so it is valid only as long as the context.
            // PcDispatchIrp's close has nothing to release for it.
            file->FsContext = &context.subdevices[i];
            return complete(irp, STATUS_SUCCESS);
        }
    }
    return complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace

LONG EmptyResourceList::QueryInterface(REFIID iid, PVOID* object) {
    // Both ids yield the same pointer; for any other id the caller's pointer is set to null before
    // the failure is returned.
    if (iid == IID_IUnknown || iid == IID_IResourceList) {
        *object = static_cast<IResourceList*>(this);
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

DeviceContext* contextOf(PDEVICE_OBJECT deviceObject) {
    // The context pointer sits at the start of the device extension, so a smaller extension cannot
    // hold one. The result is also null once removeDevice has cleared the slot, or before
    // PcAddAdapterDevice has filled it.
    if (!deviceObject || deviceObject->DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) return nullptr;
    return *static_cast<DeviceContext**>(deviceObject->DeviceExtension);
}

}  // namespace pc

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING, PDRIVER_ADD_DEVICE addDevice) {
    if (!driverObject || !addDevice) return STATUS_INVALID_PARAMETER;
    // The manager calls this for each arriving device. All the request kinds below share one
    // entry, which sorts them by major function.
    driverObject->DriverExtension->AddDevice = addDevice;
    for (UCHAR major :
         {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_PNP, IRP_MJ_POWER, IRP_MJ_SYSTEM_CONTROL})
        driverObject->MajorFunction[major] = PcDispatchIrp;
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, ULONG maxObjects, ULONG deviceExtensionSize) {
    if (!driverObject || !physicalDeviceObject || !startDevice || maxObjects == 0) return STATUS_INVALID_PARAMETER;
    // Too many objects are cut to the library's limit without an error, and an extension too small
    // for the library's part, 0 included, is raised to the minimum.
    if (maxObjects > pc::kMaxSubdevices) maxObjects = pc::kMaxSubdevices;
    if (deviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) deviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;

    auto* context = new (NonPagedPool, pc::kContextTag) pc::DeviceContext;
    if (!context) return STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driverObject, deviceExtensionSize, nullptr, FILE_DEVICE_KS,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        delete context;
        return status;
    }
    context->functionDevice = device;
    context->physicalDevice = physicalDeviceObject;
    context->startDevice = startDevice;
    context->maxSubdevices = maxObjects;
    context->devicePowerState = 0;
    *static_cast<pc::DeviceContext**>(device->DeviceExtension) = context;
    // The returned device is the one directly below, where requests are forwarded. Null means the
    // attach failed, and then the slot, the context and the device are undone in that order.
    context->lowerDevice = IoAttachDeviceToDeviceStack(device, physicalDeviceObject);
    if (!context->lowerDevice) {
        *static_cast<pc::DeviceContext**>(device->DeviceExtension) = nullptr;
        delete context;
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp) {
    pc::DeviceContext* context = pc::contextOf(deviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Still completes the packet, as its sender may be waiting for it.
    if (!context) return pc::complete(irp, STATUS_NO_SUCH_DEVICE);
    switch (stack->MajorFunction) {
        case IRP_MJ_PNP: return pc::dispatchPnp(context, deviceObject, irp);
        case IRP_MJ_POWER: return pc::dispatchPower(*context, irp);
        case IRP_MJ_CREATE: return pc::dispatchCreate(*context, irp);
        case IRP_MJ_CLOSE: return pc::complete(irp, STATUS_SUCCESS);
        case IRP_MJ_DEVICE_CONTROL: {
            // Stays 0 unless dispatchProperty sets it, and goes back to the sender in the packet's
            // Information field.
            ULONG_PTR information = 0;
            const NTSTATUS status = pc::dispatchProperty(*context, irp, information);
            return pc::complete(irp, status, information);
        }
        case IRP_MJ_SYSTEM_CONTROL: IoSkipCurrentIrpStackLocation(irp); return IoCallDriver(context->lowerDevice, irp);
        default: return pc::complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}
