// The whole platform assembled in one process: a clock, the registry, the USB
// bus and the plug-and-play manager, wired together and installed as the
// process's current ones. The host process and the tests build one of these,
// load the driver into it and plug devices into its bus. It knows nothing of
// any particular driver or device.
#pragma once

#include <memory>
#include <string>

#include "platform/km/clock.h"
#include "platform/pnp/manager.h"
#include "platform/registry/store.h"
#include "platform/usb/bus.h"

namespace machine {

struct Options {
    bool manualClock = true;   // tests; the host process runs on the real clock
    std::string registryPath;  // empty: an in-memory registry
};

class Machine {
public:
    explicit Machine(const Options& options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    km::Clock& clock() { return *clock_; }
    km::ManualClock* manualClock();  // null on the real clock
    registry::Store& registry() { return *registry_; }
    usb::Bus& bus() { return *bus_; }
    pnp::Manager& pnp() { return *pnp_; }

    NTSTATUS loadDriver(PDRIVER_INITIALIZE entry, const std::string& serviceName);
    // Plugs the device in; the driver's AddDevice and start run before this returns.
    PDEVICE_OBJECT plug(usb::DeviceBackend& device);
    void unplug(usb::DeviceBackend& device);

    // The device node of a plugged device, or null.
    std::optional<pnp::DeviceNode> nodeOf(usb::DeviceBackend& device);

private:
    std::unique_ptr<km::Clock> clock_;
    std::unique_ptr<km::ClockScope> clockScope_;
    std::unique_ptr<registry::Store> registry_;
    std::unique_ptr<pnp::Manager> pnp_;
    std::unique_ptr<usb::Bus> bus_;
};

}  // namespace machine
