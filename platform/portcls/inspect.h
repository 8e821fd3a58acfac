// Read-only views of what a driver registered with the port class library, for
// tests and the host's probe. Not part of the driver's interface.
#pragma once

#include <string>
#include <vector>

#include "platform/portcls/portcls.h"

namespace pc {

struct ConnectionView {
    std::string from;
    ULONG fromPin;
    std::string to;
    ULONG toPin;
};

// Names of the subdevices in registration order; empty for a device without any.
std::vector<std::string> subdeviceNames(PDEVICE_OBJECT functionDevice);
std::vector<ConnectionView> physicalConnections(PDEVICE_OBJECT functionDevice);
// Whether an adapter registered its power interface.
bool hasPowerManagement(PDEVICE_OBJECT functionDevice);
// The device power state last set through the adapter's power interface (1 = D0).
LONG devicePowerState(PDEVICE_OBJECT functionDevice);

// The port registered under `name` and the miniport it bound, each with a
// reference the caller releases; null when there is none. The system side of
// the wave port (and tests) reach a filter's miniport this way.
PPORT subdevicePort(PDEVICE_OBJECT functionDevice, const char* name);
PMINIPORT subdeviceMiniport(PDEVICE_OBJECT functionDevice, const char* name);

}  // namespace pc
