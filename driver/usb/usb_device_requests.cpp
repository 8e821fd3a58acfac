// UsbDevice requests to the bus driver: the synchronous URB submission every
// other operation goes through, the pipe reset and the class request to an
// interface.
//
// Passive level only: SubmitUrb waits for the bus driver when it pends, and
// checks the level before it builds anything. It never keeps the request
// packet; the I/O manager frees it on completion.
#include "driver/usb/usb_device.h"
#include "driver/usb/usb_memory.h"

NTSTATUS UsbDevice::SubmitUrb(PURB urb) {
    km::requireCanWait("UsbDevice::SubmitUrb");
    if (!urb) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!lowerDevice_) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lowerDevice_, nullptr, 0, nullptr, 0, TRUE,
                                             &done, &ioStatus);
    if (!irp) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;

    NTSTATUS status = IoCallDriver(lowerDevice_, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

NTSTATUS UsbDevice::ResetPipe(USBD_PIPE_HANDLE pipe) {
    auto* urb = static_cast<PURB>(velmo::allocateUsbBuffer(sizeof(_URB_PIPE_REQUEST)));
    if (!urb) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    urb->UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    urb->UrbPipeRequest.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb->UrbPipeRequest.PipeHandle = pipe;
    const NTSTATUS status = SubmitUrb(urb);
    velmo::freeUsbBuffer(urb);
    return status;
}

NTSTATUS UsbDevice::ClassRequest(UCHAR direction, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                                 USHORT length, PUSHORT transferred) {
    if (transferred) {
        *transferred = 0;
    }
    if (length != 0 && !buffer) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* urb = static_cast<PURB>(velmo::allocateUsbBuffer(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)));
    if (!urb) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& control = urb->UrbControlVendorClassRequest;
    control.Hdr.Length = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    control.Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
    control.TransferFlags = direction == kClassIn ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT;
    control.TransferBufferLength = length;
    control.TransferBuffer = length != 0 ? buffer : nullptr;
    control.Request = request;
    control.Value = value;
    control.Index = index;
    const NTSTATUS status = SubmitUrb(urb);
    // A failed request moved nothing the caller may use.
    if (transferred && NT_SUCCESS(status)) {
        *transferred = USHORT(control.TransferBufferLength);
    }
    velmo::freeUsbBuffer(urb);
    return status;
}
