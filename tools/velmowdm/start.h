// Loading the driver into a machine and plugging one device in: what the probe
// and the host both do first. Failures are reported on `err` as one line.
#pragma once

#include <cstdio>
#include <optional>

#include "platform/machine/machine.h"

namespace velmowdm {

// Loads the driver; false (the reason printed) when it did not load.
bool loadDriverInto(machine::Machine& machine, std::FILE* err);

// Loads the driver and plugs the device in: the started device's node, or
// nothing (the reason already printed).
std::optional<pnp::DeviceNode> startDriverOn(machine::Machine& machine, usb::DeviceBackend& device, std::FILE* err);

}  // namespace velmowdm
