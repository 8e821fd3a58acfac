// DeviceState: the bus's state for one enumeration of one device, kept in the
// device extension of that enumeration's PDO - the backend, the transfer lock
// of endpoint 0, the configuration copy and the active configuration. A device
// that leaves the bus marks its state gone; from then on nothing reaches the
// backend through it, and a re-enumeration gets a new PDO with a new state.
//
// Control transfers run at passive level with `transferLock` held (or before
// the PDO is published); the schedule's fields below are the schedule's,
// under its spin lock. `gone` may be set from any thread at any level up to
// DISPATCH_LEVEL. Never calls the listener; never frees its own PDO.
#pragma once

#include <atomic>
#include <span>

#include "platform/km/dispatcher.h"
#include "platform/usb/active_configuration.h"
#include "platform/usb/bus_core.h"
#include "platform/usb/configuration.h"
#include "platform/usb/device_backend.h"

namespace usb::detail {

struct Transfer {
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    ULONG length = 0;  // bytes moved in the data stage
};

class DeviceState {
public:
    DeviceState(BusCore& bus, DeviceBackend& backend);
    DeviceState(const DeviceState&) = delete;
    DeviceState& operator=(const DeviceState&) = delete;

    static DeviceState& of(PDEVICE_OBJECT physicalDevice) {
        return *static_cast<DeviceState*>(physicalDevice->DeviceExtension);
    }

    // One control transfer on endpoint 0, then the backend's idle hook.
    // `data` holds exactly setup.wLength bytes.
    Transfer control(const SetupPacket& setup, std::span<uint8_t> data);

    // What a host does when a device appears: reads its device descriptor and
    // then its configuration into the bus's copy. Failures leave the copy empty
    // (a selection reads it again).
    void enumerate();

    // Reads the configuration copy if the bus has none yet.
    USBD_STATUS ensureConfiguration();

    BusCore& bus;
    KMUTEX transferLock;
    std::atomic<bool> gone{false};
    ConfigurationCopy configuration;
    ActiveConfiguration active;
    PDEVICE_OBJECT nextRetired = nullptr;  // the bus's list of PDOs kept for attached stacks

    // The schedule's (schedule lock): on it from enumeration to removal, and
    // the pipes of the selected settings it carries transfers on.
    bool scheduled = false;
    DeviceState* nextScheduled = nullptr;
    Pipe* publishedPipes = nullptr;

    // The far end, for the schedule's microframe calls.
    DeviceBackend& backend() { return backend_; }

private:
    USBD_STATUS readConfiguration();

    DeviceBackend& backend_;
};

}  // namespace usb::detail
