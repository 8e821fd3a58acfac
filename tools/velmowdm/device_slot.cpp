// See device_slot.h.
#include "tools/velmowdm/device_slot.h"

#include "device/variants.h"
#include "platform/km/clock.h"

namespace velmowdm {

// Keeps at most one simulated device and moves it on and off the machine's bus. The public calls
// take lock_ and the two plugging ones share plugLocked; attach() must have set machine_ before
// any of them reaches the bus. device_ and variant_ are set and cleared together. On removal the
// node is looked up while the device is still plugged in, and the device is destroyed only after
// the machine has let go of it.
NTSTATUS DeviceSlot::unplug(std::string& line) {
    std::lock_guard guard(lock_);
    if (!device_) {
        line = "no simulated device is plugged in";
        return STATUS_NO_SUCH_DEVICE;
    }
    const std::optional<pnp::DeviceNode> node = machine_->nodeOf(*device_);
    machine_->unplug(*device_);
    line = "unplugged the simulated device '" + variant_ + "'" + (node ? " (" + node->instanceId + ")" : "");
    device_.reset();
    variant_.clear();
    return STATUS_SUCCESS;
}

NTSTATUS DeviceSlot::plug(const std::string& variant, std::string& line) {
    std::lock_guard guard(lock_);
    std::optional<pnp::DeviceNode> node;
    // An empty name means the variant the host started with. The node is needed only by plugFirst,
    // so here it is dropped.
    return plugLocked(variant.empty() ? startVariant_ : variant, node, line);
}

NTSTATUS DeviceSlot::plugFirst(std::optional<pnp::DeviceNode>& node, std::string& line) {
    std::lock_guard guard(lock_);
    return plugLocked(startVariant_, node, line);
}

// The caller must hold lock_; the mutex is not recursive, so taking it again here would be an
// error.
NTSTATUS DeviceSlot::plugLocked(const std::string& name, std::optional<pnp::DeviceNode>& node, std::string& line) {
    // The name is checked before the slot, so an unknown variant is reported as such even while
    // another device is plugged in.
    const std::optional<device::Config> config = device::variantByName(name);
    if (!config) {
        line = "unknown simulated device '" + name + "' (velmowdm --help lists them)";
        return STATUS_INVALID_PARAMETER;
    }
    if (device_) {
        line = "the simulated device '" + variant_ + "' is plugged in; unplug it first";
        return STATUS_DEVICE_BUSY;
    }
    // The slot owns the device before the bus sees it, since the machine is handed a reference to
    // it.
    device_ = std::make_unique<device::SimulatedDevice>(*config, [] { return uint64_t(km::clock().now() / 1000); });
    variant_ = name;
    PDEVICE_OBJECT physical = machine_->plug(*device_);
    node = physical ? machine_->nodeOf(*device_) : std::nullopt;
    // Covers both a bus that returned no device object and one with no node for it; the slot is
    // emptied so that a later plug can try again.
    if (!node) {
        line = "the bus did not take the simulated device '" + name + "'";
        device_.reset();
        variant_.clear();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!node->started) {
        // It stays plugged in, as a device whose driver failed does: unplug takes it out.
        line = "plugged the simulated device '" + name + "' as " + node->instanceId +
               ", but its start failed: " + km::statusName(node->startStatus);
        // Here a failing status comes with a filled node and an occupied slot, so another plug
        // gets STATUS_DEVICE_BUSY until unplug is called.
        return node->startStatus;
    }
    line = "plugged the simulated device '" + name + "' as " + node->instanceId;
    return STATUS_SUCCESS;
}

}  // namespace velmowdm
