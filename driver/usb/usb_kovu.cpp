// UsbKovu lifetime: construction (the engine's direction locks), Init (the
// common USB set-up, the rate range read, the transfer sizing, the transfer
// buffer pool, the identity check) and the destructor that stops the engine
// and frees the pool before the common part goes.
//
// Passive level, under the adapter's mutex. The pool is allocated once here and
// reused by every stream; nothing on a streaming path allocates.
#include "driver/usb/usb_kovu.h"

#include "common/device_ids.h"
#include "driver/usb/usb_memory.h"

UsbKovu::UsbKovu(PDEVICE_OBJECT functionalDevice, PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT lowerDevice,
                 UsbStreamClient* adapter)
    : UsbDevice(functionalDevice, physicalDevice, lowerDevice, adapter) {
    // Each direction's completion work runs under its own lock, and takes the
    // adapter's buffer lock only inside it.
    KeInitializeSpinLock(&playbackLock_);
    km::setLockRank(&playbackLock_, km::LockRank::EngineDirection);
    KeInitializeSpinLock(&captureLock_);
    km::setLockRank(&captureLock_, km::LockRank::EngineDirection);
}

UsbKovu::~UsbKovu() {
    // The adapter stops streaming before it deletes us; should it not have,
    // no transfer may stay with the bus pointing into the pool freed here.
    StopIsochronous();
    velmo::freeUsbBuffer(transferPool_);
}

NTSTATUS UsbKovu::Init() {
    const NTSTATUS status = UsbDevice::Init();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The device expects its ranges asked for before it is used; the reply is
    // not needed, the adapter keeps its own rate table.
    ReadSampleRateRange();
    ComputeTransferSizes();

    transferPool_ = static_cast<PUCHAR>(
        velmo::allocateUsbBuffer(SIZE_T(velmo::kTransferBufferBytes) * velmo::kTransferBufferCount));
    if (!transferPool_) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Playback takes the first three buffers in address order, capture the next three.
    for (ULONG i = 0; i < velmo::kTransferBufferCount; ++i) {
        transferBuffers_[i] = transferPool_ + SIZE_T(i) * velmo::kTransferBufferBytes;
    }

    // The descriptors, configuration and pool of a foreign device stay until
    // destruction; the adapter fails its start on this status.
    const USB_DEVICE_DESCRIPTOR* device = DeviceDescriptor();
    if (device->idVendor != velmo::kVendorId || device->idProduct != velmo::kProductId) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}
