// ActiveConfiguration: what the bus has selected on one device - the
// configuration handle, and for each selected interface its alternate setting,
// interface handle and pipe handles - and the handle source they come from.
// A pipe handle is valid exactly while it is listed here: reselecting an
// interface or the configuration, or unconfiguring, retires the old handles.
//
// Passive level, under the device's transfer lock. Handles are opaque values,
// never pointers, so a stale handle is recognised as unknown, never followed.
// The tables come from the non-paged pool (tag "UsbI"). A pipe's queue is the
// schedule's (schedule lock): the bus publishes a table's pipes to the
// schedule once selected and withdraws them before the table goes, so the
// schedule never sees a pipe that is being replaced.
#pragma once

#include <atomic>

#include "platform/usb/configuration.h"
#include "platform/usb/pool_array.h"
#include "platform/usb/transfer_queue.h"
#include "platform/usb/urb.h"

namespace usb {

inline constexpr ULONG kPipeTableTag = km::tag("UsbI");

// One counter per bus: no two handles of any kind, device or enumeration of
// that bus are ever equal.
class HandleSource {
public:
    PVOID issue();

private:
    std::atomic<uint64_t> issued_{0};
};

struct Pipe {
    USBD_PIPE_HANDLE handle = nullptr;
    UCHAR endpointAddress = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    USHORT maximumPacketSize = 0;  // bytes per microframe

    bool isIn() const { return (endpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0; }

    // The schedule's, under its lock.
    detail::TransferQueue queue;  // submitted, not yet completed, in order
    uint64_t end = 0;             // isochronous: the microframe after the last one booked; 0: none
    bool published = false;
    Pipe* nextPublished = nullptr;  // the device's published pipes
};

struct InterfaceSetting {
    UCHAR number = 0;
    UCHAR alternate = 0;
    USBD_INTERFACE_HANDLE handle = nullptr;
    PoolArray<Pipe> pipes;

    // Pipes with fresh handles for the setting's endpoints; false (and
    // unchanged) when the pool refuses.
    bool build(const AlternateSetting& setting, USBD_INTERFACE_HANDLE interfaceHandle, HandleSource& handles);
    // Writes the setting as selected into the caller's record, which has room
    // for all of its pipes.
    void describe(const AlternateSetting& setting, USBD_INTERFACE_INFORMATION& record) const;
};

class ActiveConfiguration {
public:
    bool configured() const { return handle_ != nullptr; }
    USBD_CONFIGURATION_HANDLE handle() const { return handle_; }

    // Room for `interfaces` settings, unconfigured until setHandle().
    bool prepare(size_t interfaces) { return interfaces_.allocate(interfaces, kPipeTableTag); }
    InterfaceSetting& at(size_t index) { return interfaces_[index]; }
    void setHandle(USBD_CONFIGURATION_HANDLE handle) { handle_ = handle; }

    // Lookups in the selected tables; clear() and a failed selection leave none.
    InterfaceSetting* find(UCHAR interfaceNumber);
    const Pipe* findPipe(USBD_PIPE_HANDLE handle) const;

    void clear();
    void swap(ActiveConfiguration& other) noexcept;

private:
    USBD_CONFIGURATION_HANDLE handle_ = nullptr;
    PoolArray<InterfaceSetting> interfaces_;
};

}  // namespace usb
