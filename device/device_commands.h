// Our own device commands: class requests (bmRequestType 0x21, no data,
// wValue 0) with bRequest codes above the DFU ones. Reset-counters and
// reboot-normal go to interface 0 whatever the firmware-update interface's
// number is; the rest go to the firmware-update interface. SimulatedDevice
// routes them here before any other class request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "device/config.h"
#include "platform/usb/device_backend.h"

namespace device {

class Dfu;
class Flash;
class StatusWords;

enum class CommandTarget {
    InterfaceZero,    // wIndex 0
    UpdateInterface,  // wIndex = the firmware-update interface
};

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
    CommandTarget target;
    bool needsIdle;  // refused while a download, upload or manifestation is under way
    const char* summary;
};

inline constexpr uint8_t kResetCounters = 0xF0;
inline constexpr uint8_t kRebootNormal = 0xF1;
inline constexpr uint8_t kRebootUpdate = 0xF2;
inline constexpr uint8_t kEraseImage = 0xF3;
inline constexpr uint8_t kVerifyImage = 0xF5;
inline constexpr uint8_t kRestoreFactory = 0xF6;

inline constexpr std::array<DeviceCommand, 6> kDeviceCommands = {{
    {kResetCounters, "reset-counters", CommandTarget::InterfaceZero, false,
     "zero the status word counters"},
    {kRebootNormal, "reboot-normal", CommandTarget::InterfaceZero, false,
     "re-enumerate in normal mode (firmware-update-only if the image does not check)"},
    {kRebootUpdate, "reboot-update", CommandTarget::UpdateInterface, false,
     "re-enumerate firmware-update-only"},
    {kEraseImage, "erase-image", CommandTarget::UpdateInterface, true,
     "erase the firmware image"},
    {kVerifyImage, "verify-image", CommandTarget::UpdateInterface, true,
     "check the image: sets or clears the image-valid flag; in update mode a bad image is errVERIFY"},
    {kRestoreFactory, "restore-factory", CommandTarget::UpdateInterface, true,
     "put the factory image back"},
}};

const DeviceCommand* findCommand(uint8_t code);

// Runs a command whose setup packet has been checked against its target.
usb::ControlOutcome runCommand(const DeviceCommand& command, const usb::SetupPacket& setup, CommandContext& context);

}  // namespace device
