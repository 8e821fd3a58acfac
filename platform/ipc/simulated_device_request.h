// A user-mode program asking the velmowdm host to unplug its simulated device
// or plug one in: one short connection, one request, its reply. Any thread;
// every wait is bounded by the timeout.
#pragma once

#include <string>

#include "platform/ipc/protocol.h"

namespace ipc {

// The host's status and its line, or a status of the link (STATUS_DEVICE_NOT_CONNECTED
// when no host answers, STATUS_ACCESS_DENIED for another user's host, ...) and an empty line.
NTSTATUS askSimulatedDevice(const std::string& socketPath, SimulatedDeviceAction action, const std::string& variant,
                            int timeoutMs, std::string& line);

}  // namespace ipc
