// Opening the device and reporting failures; see session.h.
#include "tools/velmo/session.h"

#include <cstdio>

#include "common/device_control.h"
#include "platform/ks/ks.h"

namespace velmo::cli {

// Gives commands their shared steps for reaching the device and reporting trouble. openDevice has
// to succeed before readSettings uses the same device object. Both send a failure through fail,
// which hands the exit code back so that callers can return it directly.
int fail(Environment& env, int code, const std::string& message) {
    env.err() << "velmo: " << message << "\n";
    return code;
}

int openDevice(Environment& env, CDeviceInterface& device) {
    if (device.OpenDevice(kServiceName)) return kExitOk;
    // GetLastError is read before any other call can replace the code OpenDevice left; an empty
    // answer means the host is not to blame.
    if (const std::string why = env.hostUnreachable(GetLastError()); !why.empty())
        return fail(env, kExitUnreachable, why);
    return fail(env, kExitUnreachable,
                std::string("no device: no topology filter of the driver service ") + kServiceName +
                    " is present (is the device plugged in?)");
}

int readSettings(Environment& env, CDeviceInterface& device, DeviceSettingsBlock& block) {
    if (device.GetSettings(&block)) return kExitOk;
    return fail(env, kExitFailed, "the driver refused to report its settings");
}

void noteRemovedLeftovers(Environment& env, const std::vector<std::string>& removed) {
    for (const std::string& name : removed)
        env.err() << "velmo: removed " << name << ", a temporary file left by an earlier run that did not finish\n";
}

std::string hex16(unsigned value) {
    // The mask keeps four digits, so 0x12345 gives 0x2345 and the text with its terminator takes 7
    // bytes.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value & 0xFFFFu);
    return text;
}

}  // namespace velmo::cli
