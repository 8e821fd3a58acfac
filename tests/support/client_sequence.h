// The device-control client's way to its device, call for call as it will
// run it: find the topology device whose driver service is `serviceName`,
// then the path of that device's topology interface; open it; ask for the
// status block. Shared by the tests that drive it over each kernel link.
// Frees what it takes. Plus the one device-side push tests need: making the
// device leave the bus and come back.
#pragma once

#include <optional>
#include <string>

#include "common/device_control.h"
#include "platform/km/io.h"
#include "platform/win/windows.h"

namespace velmo::testing {

std::optional<std::string> findTopologyPath(const char* serviceName);
HANDLE openPath(const std::string& path);

// Property 5 of the device-control set: the 24-byte status block.
struct StatusReply {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD bytes = 0;
    DeviceStatusBlock block{};
};
StatusReply getStatus(HANDLE file);

// The device leaves the bus and comes back (its reboot command), as a
// firmware update makes it; the bus and plug and play have carried it out
// when this returns. Sent from the caller's thread, outside any driver call.
NTSTATUS rebootDevice(PDEVICE_OBJECT physicalDevice);

}  // namespace velmo::testing
