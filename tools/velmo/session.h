// Opening the device for one command, and the one-line error every failure
// ends with. Shared by all commands.
//
// Never retries and never waits: following a device that leaves and comes
// back is the firmware-update code's job (dfu_transfer.h).
#pragma once

#include <string>
#include <vector>

#include "devclient/device_interface.h"
#include "tools/velmo/environment.h"

namespace velmo::cli {

// Writes "velmo: <message>" on err() and returns `code`.
int fail(Environment& env, int code, const std::string& message);

// Opens the driver's topology filter. kExitOk, or kExitUnreachable after
// saying whether the host or the device is missing.
int openDevice(Environment& env, CDeviceInterface& device);
// Whether a velmowdm host answers (the device may still be missing).
bool hostAnswers();

// Reads the settings block: kExitOk, or kExitFailed after saying the driver
// refused.
int readSettings(Environment& env, CDeviceInterface& device, DeviceSettingsBlock& block);

// One note on err() for each temporary file of an earlier run that was removed.
void noteRemovedLeftovers(Environment& env, const std::vector<std::string>& removed);

// "0x3f17"
std::string hex16(unsigned value);

}  // namespace velmo::cli
