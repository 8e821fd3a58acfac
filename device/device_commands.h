// Our own device commands (numbers and targets in common/usb_protocol.h):
// what each one does and when the device refuses it. SimulatedDevice routes
// them here before any other class request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "common/usb_protocol.h"
#include "device/config.h"
#include "platform/usb/device_backend.h"

namespace device {

class Dfu;
class Flash;
class StatusWords;

// What a command may touch.
struct CommandContext {
    StatusWords& status;
    Flash& flash;
    Dfu& dfu;
    Mode mode;
    std::optional<Mode>& boot;  // set to ask the device to re-enumerate
};

struct DeviceCommand {
    uint8_t code;
    const char* name;
    bool needsIdle;  // refused while a download, upload or manifestation is under way
    const char* summary;
};

using velmo::kEraseImage;
using velmo::kRebootNormal;
using velmo::kRebootUpdate;
using velmo::kResetCounters;
using velmo::kRestoreFactory;
using velmo::kVerifyImage;

inline constexpr std::array<DeviceCommand, 6> kDeviceCommands = {{
    {kResetCounters, "reset-counters", false, "zero the status word counters"},
    {kRebootNormal, "reboot-normal", false,
     "re-enumerate in normal mode (firmware-update-only if the image does not check)"},
    {kRebootUpdate, "reboot-update", false, "re-enumerate firmware-update-only"},
    {kEraseImage, "erase-image", true, "erase the firmware image"},
    {kVerifyImage, "verify-image", true,
     "check the image: sets or clears the image-valid flag; in update mode a bad image is errVERIFY"},
    {kRestoreFactory, "restore-factory", true, "put the factory image back"},
}};

const DeviceCommand* findCommand(uint8_t code);

// Runs a command whose setup packet has been checked against its target
// (velmo::commandGoesToInterfaceZero).
usb::ControlOutcome runCommand(const DeviceCommand& command, const usb::SetupPacket& setup, CommandContext& context);

}  // namespace device
