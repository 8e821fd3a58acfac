// The I/O manager's packet and device bookkeeping. Packets and device objects
// come from the pool (tags "Irp " and "Devo"), so the pool's books see them too.
#include "platform/km/io.h"

#include <new>

#include "platform/km/pool.h"

namespace {

// Builds device stacks and carries request packets down and back up them. CurrentLocation drops by
// one on each IoCallDriver and climbs again in IoCompleteRequest, which runs the completion
// routine that a driver stored in the location below its own. A driver therefore prepares the next
// location first and calls the lower device afterwards. Cancellation cuts across this path:
// IoCancelIrp and IoSetCancelRoutine both swap the packet's cancel routine atomically, so a given
// routine is handed to one of them only.
std::atomic<LONG> liveIrpCount{0};
// One lock serves the cancellation of all packets, and IoCancelIrp enters the cancel routine with
// it held.
KSPIN_LOCK cancelLock;
// Guards the NextDevice chains of all drivers, not one driver's alone.
KSPIN_LOCK deviceListLock;

constexpr ULONG kIrpTag = km::tag("Irp ");
constexpr ULONG kDeviceTag = km::tag("Devo");

// Locations count from 1, the lowest, to StackCount. With StackCount 2, locations 1 and 2 give
// stack[0] and stack[1], while 0 and 3 lie outside and give null.
PIO_STACK_LOCATION locationAt(PIRP irp, int location) {
    return location >= 1 && location <= irp->StackCount ? &irp->stack[location - 1] : nullptr;
}

void setCurrent(PIRP irp, int location) {
    irp->CurrentLocation = CCHAR(location);
    irp->Tail.Overlay.CurrentStackLocation = locationAt(irp, location);
}

// A cancelled packet without SL_INVOKE_ON_CANCEL still falls through to the status tests, so a
// routine registered for success alone runs if the cancelled packet succeeded.
bool shouldInvoke(const IO_STACK_LOCATION& location, PIRP irp) {
    if (irp->Cancel && (location.Control & SL_INVOKE_ON_CANCEL)) return true;
    if (NT_SUCCESS(irp->IoStatus.Status)) return (location.Control & SL_INVOKE_ON_SUCCESS) != 0;
    return (location.Control & SL_INVOKE_ON_ERROR) != 0;
}

}  // namespace

// Devices ---------------------------------------------------------------------

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING, ULONG deviceType,
                        ULONG characteristics, BOOLEAN, PDEVICE_OBJECT* device) {
    *device = nullptr;
    // Object and extension share one block, so the single free in IoDeleteDevice releases both.
    auto* block =
        static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DEVICE_OBJECT) + extensionSize, kDeviceTag));
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(block, sizeof(DEVICE_OBJECT) + extensionSize);
    auto* object = reinterpret_cast<PDEVICE_OBJECT>(block);
    object->DriverObject = driver;
    object->DeviceType = deviceType;
    object->Characteristics = characteristics;
    object->DeviceExtension = extensionSize ? block + sizeof(DEVICE_OBJECT) : nullptr;
    object->DeviceExtensionSize = extensionSize;
    object->StackSize = 1;
    object->Flags = DO_DEVICE_INITIALIZING;
    if (driver) {
        km::SpinLockGuard guard(deviceListLock);
        object->NextDevice = driver->DeviceObject;
        driver->DeviceObject = object;
    }
    *device = object;
    return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT device) {
    if (device->AttachedDevice) km::bugCheck("IoDeleteDevice", "a device is still attached above this one");
    if (PDRIVER_OBJECT driver = device->DriverObject) {
        km::SpinLockGuard guard(deviceListLock);
        // Walking the links rather than the devices lets the head and a middle entry be unhooked
        // by the same assignment.
        for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link; link = &(*link)->NextDevice) {
            if (*link == device) {
                *link = device->NextDevice;
                break;
            }
        }
    }
    ExFreePoolWithTag(device, kDeviceTag);
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device) {
    while (device->AttachedDevice) device = device->AttachedDevice;
    return device;
}

// The source goes on top of whatever is already attached, so the device returned may not be the
// target. StackSize grows with the depth: over a lone device of size 1 the source gets 2, and
// packets built for it get two locations.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
    if (!source || !target) return nullptr;
    PDEVICE_OBJECT top = IoGetAttachedDevice(target);
    top->AttachedDevice = source;
    source->lowerDevice = top;
    source->StackSize = CCHAR(top->StackSize + 1);
    return top;
}

// Takes the device below, the one IoAttachDeviceToDeviceStack returned. It must run before that
// device is deleted, because IoDeleteDevice stops the process while anything is attached above.
void IoDetachDevice(PDEVICE_OBJECT lowerDevice) {
    if (PDEVICE_OBJECT upper = lowerDevice->AttachedDevice) upper->lowerDevice = nullptr;
    lowerDevice->AttachedDevice = nullptr;
}

// Request packets ---------------------------------------------------------------

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN) {
    if (stackSize < 1) km::bugCheck("IoAllocateIrp", "a packet needs at least one stack location");
    const SIZE_T bytes = sizeof(IRP) + SIZE_T(stackSize) * sizeof(IO_STACK_LOCATION);
    void* block = ExAllocatePoolWithTag(NonPagedPool, bytes, kIrpTag);
    if (!block) return nullptr;
    RtlZeroMemory(block, bytes);
    auto* irp = new (block) IRP{};
    irp->stack = reinterpret_cast<IO_STACK_LOCATION*>(irp + 1);
    irp->StackCount = stackSize;
    // A new packet stands one past its top location, so it has no current one yet. With stackSize
    // 2 it starts at 3, and the first IoCallDriver moves it to 2.
    setCurrent(irp, stackSize + 1);
    liveIrpCount.fetch_add(1);
    return irp;
}

void IoFreeIrp(PIRP irp) {
    if (irp->completing) km::bugCheck("IoFreeIrp", "packet freed while its completion runs");
    irp->~IRP();
    liveIrpCount.fetch_sub(1);
    ExFreePoolWithTag(irp, kIrpTag);
}

void IoReuseIrp(PIRP irp, NTSTATUS status) {
    // Both values live in the packet that is about to be destroyed, and the stack array behind it
    // is kept, so they are saved first and put back afterwards.
    const CCHAR stackSize = irp->StackCount;
    IO_STACK_LOCATION* stack = irp->stack;
    irp->~IRP();
    RtlZeroMemory(stack, SIZE_T(stackSize) * sizeof(IO_STACK_LOCATION));
    new (irp) IRP{};
    irp->stack = stack;
    irp->StackCount = stackSize;
    irp->IoStatus.Status = status;
    setCurrent(irp, stackSize + 1);
}

// The size arguments are ignored: the packet must already come from IoAllocateIrp, since its own
// stack and StackCount are reused.
void IoInitializeIrp(PIRP irp, USHORT, CCHAR) { IoReuseIrp(irp, STATUS_SUCCESS); }

PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT device, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatus) {
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) return nullptr;
    // Lets IoCompleteRequest finish and free the packet at the top, so the caller must not free it
    // after sending it.
    irp->ownedByIoManager = true;
    irp->UserEvent = event;
    irp->UserIosb = ioStatus;
    irp->AssociatedIrp.SystemBuffer = inputBuffer;
    irp->UserBuffer = outputBuffer;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
    next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
    return irp;
}

PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
    PIO_STACK_LOCATION next = locationAt(irp, irp->CurrentLocation - 1);
    if (!next) km::bugCheck("IoGetNextIrpStackLocation", "no stack location left below this driver");
    return next;
}

void IoSetNextIrpStackLocation(PIRP irp) { setCurrent(irp, irp->CurrentLocation - 1); }

// Undoes one step so that the next IoCallDriver lands on this same location: from 2 up to 3, then
// back to 2. Setting a completion routine after a skip would overwrite the one the driver above
// left here.
void IoSkipCurrentIrpStackLocation(PIRP irp) { setCurrent(irp, irp->CurrentLocation + 1); }

void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    *next = *current;
    // The copied routine belongs to the driver above. Left in place, it would run once for the
    // lower location and again for this one.
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
}

void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN onSuccess, BOOLEAN onError,
                            BOOLEAN onCancel) {
    // The routine goes into the lower driver's location, so this must follow
    // IoCopyCurrentIrpStackLocationToNext, which clears these fields.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = UCHAR((onSuccess ? SL_INVOKE_ON_SUCCESS : 0) | (onError ? SL_INVOKE_ON_ERROR : 0) |
                          (onCancel ? SL_INVOKE_ON_CANCEL : 0));
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    const int location = irp->CurrentLocation - 1;
    if (location < 1) km::bugCheck("IoCallDriver", "the packet has no stack location left");
    setCurrent(irp, location);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Completion and cancellation later read the device from here to pass it to their routines.
    stack->DeviceObject = device;
    PDRIVER_DISPATCH dispatch =
        device->DriverObject ? device->DriverObject->MajorFunction[stack->MajorFunction] : nullptr;
    if (!dispatch) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // The status is returned as a constant because completing the packet may already have
        // freed it.
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return dispatch(device, irp);
}

void IoCompleteRequest(PIRP irp, KPRIORITY) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) km::bugCheck("IoCompleteRequest", "called above DISPATCH_LEVEL");
    if (irp->IoStatus.Status == STATUS_PENDING) km::bugCheck("IoCompleteRequest", "completed with STATUS_PENDING");
    irp->completing = true;
    for (int location = irp->CurrentLocation; location <= irp->StackCount; ++location) {
        PIO_STACK_LOCATION stack = locationAt(irp, location);
        irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        const PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        const PVOID context = stack->Context;
        const bool invoke = routine && shouldInvoke(*stack, irp);
        // The packet moves up before the routine runs, so the routine finds its own driver's
        // location current and can send the packet down again from there.
        setCurrent(irp, location + 1);
        PIO_STACK_LOCATION above = locationAt(irp, location + 1);
        PDEVICE_OBJECT upperDevice = above ? above->DeviceObject : nullptr;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        if (invoke) {
            // The routine may free or resend the packet when it keeps it, so it
            // runs outside the completing window and the packet is not touched
            // after it says so. It runs at DISPATCH_LEVEL, where the caller of
            // IoCompleteRequest may be.
            irp->completing = false;
            NTSTATUS result;
            {
                km::AtDispatchLevel level;
                result = routine(upperDevice, irp, context);
            }
            if (result == STATUS_MORE_PROCESSING_REQUIRED) return;
            irp->completing = true;
        } else if (irp->PendingReturned && above) {
            // With no routine to pass the pending mark on, it is carried up here. A routine that
            // does run has to mark the packet itself.
            above->Control |= SL_PENDING_RETURNED;
        }
    }
    irp->completing = false;
    if (!irp->ownedByIoManager)
        km::bugCheck("IoCompleteRequest",
                     "a driver-allocated packet completed to the top; its completion routine must keep it");
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    // The event pointer is saved before the packet goes. Signalling comes last, so a woken waiter
    // finds the status block filled in and the packet already freed.
    PKEVENT event = irp->UserEvent;
    IoFreeIrp(irp);
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// Cancellation ------------------------------------------------------------------

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) { return irp->CancelRoutine.exchange(routine); }

BOOLEAN IoCancelIrp(PIRP irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    irp->Cancel = TRUE;
    // Taking the routine out leaves null for a later IoSetCancelRoutine, which tells a driver
    // about to complete the packet that cancellation has claimed it.
    PDRIVER_CANCEL routine = irp->CancelRoutine.exchange(nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The routine needs this level to release the cancel lock. It may also complete the packet, so
    // nothing here touches the packet after the call.
    irp->CancelIrql = irql;
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    // The routine releases the cancel lock, as its contract says.
    routine(current ? current->DeviceObject : nullptr, irp);
    return TRUE;
}

void IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&cancelLock, irql); }

void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&cancelLock, irql); }

namespace km {
LONG liveIrps() { return liveIrpCount.load(); }
}  // namespace km
