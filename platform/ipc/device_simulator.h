// What the host lets its own user do to its simulated device at run time:
// pull it out and plug one in, each through the bus's real removal or
// arrival path, as a cable would. The server carries the requests; the host
// process owns the device and implements this.
//
// Called on the server's worker threads, one request at a time or several:
// an implementation serialises them. Each call returns when the removal or
// the driver's start has finished, with one line for the requester.
#pragma once

#include <string>

#include "platform/km/status.h"

namespace ipc {

class DeviceSimulator {
public:
    virtual ~DeviceSimulator() = default;
    // STATUS_NO_SUCH_DEVICE when none is plugged in.
    virtual NTSTATUS unplug(std::string& line) = 0;
    // An empty variant plugs the one the host started with. STATUS_INVALID_PARAMETER
    // for an unknown variant, STATUS_DEVICE_BUSY when one is plugged in already.
    virtual NTSTATUS plug(const std::string& variant, std::string& line) = 0;
};

}  // namespace ipc
