// What each device command does. A reboot only asks:
// the device leaves and rejoins the bus from idle(), never mid-transfer.
#include "device/device_commands.h"

#include "device/control_reply.h"
#include "device/dfu.h"
#include "device/flash.h"
#include "device/status_words.h"

namespace device {

const DeviceCommand* findCommand(uint8_t code) {
    for (const DeviceCommand& c : kDeviceCommands) {
        if (c.code == code) {
            return &c;
        }
    }
    return nullptr;
}

usb::ControlOutcome runCommand(const DeviceCommand& command, const usb::SetupPacket& s, CommandContext& context) {
    if (s.bmRequestType != velmo::kClassInterfaceOut || s.wValue != 0 || s.wLength != 0) {
        return stalled();
    }
    if (command.needsIdle && !context.dfu.idle()) {
        return stalled();
    }
    switch (command.code) {
        case kResetCounters: context.status.resetCounters(); break;
        case kRebootNormal:
            // The loader decides at boot whether the image can run.
            context.boot = Mode::Normal;
            break;
        case kRebootUpdate: context.boot = Mode::UpdateOnly; break;
        case kEraseImage: context.flash.erase(); break;
        case kVerifyImage:
            // Normal mode answers with a flag in the status words; the
            // update-only face has none, so there a bad image is a DFU error.
            if (!context.flash.verify() && context.mode == Mode::UpdateOnly) {
                context.dfu.fail(DfuStatus::ErrVerify);
            }
            break;
        case kRestoreFactory:
            context.flash.restoreFactory();
            context.flash.verify();
            break;
        default: return stalled();
    }
    return completed();
}

}  // namespace device
