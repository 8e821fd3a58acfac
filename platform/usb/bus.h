// The USB bus driver below our device stack. Each plugged backend gets a
// physical device object (PDO); the function driver's stack is built on it by
// the plug-and-play manager. IOCTL_INTERNAL_USB_SUBMIT_URB sent to the PDO (or
// passed down to it) is carried out on the backend: descriptor reads, the
// configuration and interface selections (the bus builds pipe information from
// the descriptors, as a host controller driver does), class requests and pipe
// resets. Synchronous URB functions complete before IoCallDriver returns.
// Isochronous and bulk transfers go on the bus's microframe schedule
// (schedule.h): they return STATUS_PENDING and complete later, at
// DISPATCH_LEVEL, from the clock's microframe tick; they may be submitted at
// any level up to DISPATCH_LEVEL, from inside their own completion routines too.
//
// Thread: passive level for the synchronous URB functions and for every Bus
// member, never from inside a backend or listener callback. A backend that
// leaves the bus (BusPort::deviceDisconnected, from any thread or from its
// idle hook) makes later URBs to its PDO fail with USBD_STATUS_DEVICE_GONE,
// and its queued transfers complete so in the next microframe;
// the listener hears the removal once the bus work in progress has ended, and
// a device that connects again is a new enumeration with a new PDO.
#pragma once

#include <memory>

#include "platform/km/io.h"
#include "platform/usb/device_backend.h"
#include "platform/usb/pacing.h"
#include "platform/usb/urb.h"

namespace usb {

// Hears devices arrive and leave; the plug-and-play manager is the listener.
class BusListener {
public:
    virtual void deviceArrived(PDEVICE_OBJECT physicalDevice) = 0;
    virtual void deviceRemoved(PDEVICE_OBJECT physicalDevice) = 0;

protected:
    ~BusListener() = default;
};

class Bus {
public:
    // Paced for the current clock (pacing.h): every microframe on a manual
    // clock, when due on the real one.
    Bus();
    explicit Bus(MicroframePacing pacing);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    void setListener(BusListener* listener);

    // Plugs the backend in: creates its PDO, attaches the backend to a port,
    // reads its device and configuration descriptors and tells the listener.
    // Returns the PDO current once that has settled (a device may leave or
    // re-enumerate at once), or null when out of resources. The backend must
    // stay alive until it is unplugged; the bus's destructor unplugs it last.
    PDEVICE_OBJECT plug(DeviceBackend& backend);
    // Pulls the backend out: URBs fail with USBD_STATUS_DEVICE_GONE, every
    // queued transfer completes with it (STATUS_DEVICE_NOT_CONNECTED), the
    // listener hears the removal, then the PDO goes - at once if no stack is
    // attached to it, else once the stack has detached (checked whenever the
    // bus plugs, unplugs or handles a device event, and at its destruction).
    void unplug(DeviceBackend& backend);

    // The PDO of a plugged backend, or null.
    PDEVICE_OBJECT physicalDeviceOf(DeviceBackend& backend) const;

    // How many URBs of each outcome the bus has carried (for tests); a failed
    // URB is one refused or one that ended with a failing USBD status.
    struct Counters {
        uint64_t urbsSubmitted = 0;
        uint64_t urbsFailed = 0;
    };
    Counters counters() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The kernel status a completed URB's request carries for a USBD status.
NTSTATUS statusForUsbd(USBD_STATUS status);

}  // namespace usb
