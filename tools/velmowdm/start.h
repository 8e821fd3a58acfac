// Loading the driver into a machine and plugging one device in: what the probe
// and the host both do first. Failures are reported on `err` as one line.
#pragma once

#include <cstdio>
#include <optional>

#include "platform/machine/machine.h"

namespace velmowdm {

// The started device's node, or nothing (the reason already printed).
std::optional<pnp::DeviceNode> startDriverOn(machine::Machine& machine, usb::DeviceBackend& device, std::FILE* err);

}  // namespace velmowdm
