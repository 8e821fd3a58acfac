// Assembly and teardown order: the bus goes first (its devices leave), then the
// plug-and-play manager unloads the driver, then the registry and the clock.
#include "platform/machine/machine.h"

namespace machine {

// Builds the platform so that whatever is used by a later part already exists, and forwards driver
// and device calls to the manager and the bus. The manager holds plain pointers to the registry,
// and the bus to the manager as its listener, so the owners here must outlive those uses. Plugging
// a device therefore reaches the manager through the bus.
Machine::Machine(const Options& options) {
    if (options.manualClock)
        clock_ = std::make_unique<km::ManualClock>();
    else
        clock_ = std::make_unique<km::RealClock>();
    clockScope_ = std::make_unique<km::ClockScope>(*clock_);
    registry_ = options.registryPath.empty() ? std::make_unique<registry::Store>()
                                             : std::make_unique<registry::Store>(options.registryPath);
    pnp_ = std::make_unique<pnp::Manager>();
    pnp_->setRegistry(registry_.get());
    pnp::install(pnp_.get());
    bus_ = std::make_unique<usb::Bus>();
    bus_->setListener(pnp_.get());
}

Machine::~Machine() {
    bus_.reset();
    // Done while the manager is still installed and its registry still exists, as unload code may
    // use both.
    pnp_->unloadDriver();
    pnp::install(nullptr);
    pnp_.reset();
    registry_.reset();
    clockScope_.reset();
    clock_.reset();
}

km::ManualClock* Machine::manualClock() {
    // The cast relies on the isManual() test just before it.
    return clock_->isManual() ? static_cast<km::ManualClock*>(clock_.get()) : nullptr;
}

NTSTATUS Machine::loadDriver(PDRIVER_INITIALIZE entry, const std::string& serviceName) {
    return pnp_->loadDriver(entry, serviceName);
}

PDEVICE_OBJECT Machine::plug(usb::DeviceBackend& device) { return bus_->plug(device); }

void Machine::unplug(usb::DeviceBackend& device) { bus_->unplug(device); }

std::optional<pnp::DeviceNode> Machine::nodeOf(usb::DeviceBackend& device) {
    PDEVICE_OBJECT physical = bus_->physicalDeviceOf(device);
    if (!physical) return std::nullopt;
    return pnp_->nodeOf(physical);
}

}  // namespace machine
