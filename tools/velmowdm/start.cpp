/*
 * Brings a device up in a fixed order: driver load, plug, then a look at the resulting node,
 * stopping at the first step that fails.
 */
#include "tools/velmowdm/start.h"

#include "driver/driver_entry.h"

namespace velmowdm {

bool loadDriverInto(machine::Machine& machine, std::FILE* err) {
    const NTSTATUS loaded = machine.loadDriver(DriverEntry, velmo::kServiceName);
    if (NT_SUCCESS(loaded)) return true;
    std::fprintf(err, "velmowdm: driver load failed: %s\n", km::statusName(loaded));
    return false;
}

std::optional<pnp::DeviceNode> startDriverOn(machine::Machine& machine, usb::DeviceBackend& device, std::FILE* err) {
    if (!loadDriverInto(machine, err)) return std::nullopt;
    PDEVICE_OBJECT physical = machine.plug(device);
    const std::optional<pnp::DeviceNode> node = physical ? machine.nodeOf(device) : std::nullopt;
    if (!node || !node->started) {
        // Without a node there is no start status to read, so this code is printed instead; a node
        // that exists but did not start reports its own.
        const NTSTATUS status = node ? node->startStatus : STATUS_INSUFFICIENT_RESOURCES;
        std::fprintf(err, "velmowdm: device start failed: %s\n", km::statusName(status));
        return std::nullopt;
    }
    return node;
}

}  // namespace velmowdm
