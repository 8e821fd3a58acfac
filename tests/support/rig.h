// The rig: the whole platform, the real driver and the simulated device in one
// process on the manual clock (or the real one). Start the driver, look at what the device
// heard, change power, pull the cable. Tests assert what a peer observes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "device/simulated_device.h"
#include "driver/adapter/adapter_common.h"
#include "platform/machine/machine.h"

namespace velmo::testing {

class Rig {
public:
    // On the manual clock unless `options` say otherwise (clock() is then not to be used).
    explicit Rig(device::Config config = {}, const machine::Options& options = {});
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Plugs the device in (the driver starts during the call); the start status.
    NTSTATUS start();
    void unplug();

    machine::Machine& machine() { return machine_; }
    device::SimulatedDevice& device() { return *device_; }
    km::ManualClock& clock() { return *machine_.manualClock(); }
    registry::Store& registry() { return machine_.registry(); }

    // Null until started, and again after removal.
    PDEVICE_OBJECT functionDevice();
    PDEVICE_OBJECT physicalDevice();
    // The adapter as the driver's create/close hook sees it; null when not started.
    IAdapterCommon* adapter();

    // A device set-power request through the stack (1 = D0 ... 4 = D3).
    NTSTATUS setPower(LONG deviceState);

    // The software key the first device gets, and its stored settings value.
    static std::string driverKey();
    void storeMixer0(std::span<const uint8_t> bytes);
    std::optional<std::vector<uint8_t>> storedMixer0();

private:
    machine::Machine machine_;
    std::unique_ptr<device::SimulatedDevice> device_;
    bool plugged_ = false;
};

// Sends a create or close request for `fileName` to the device's top of stack,
// as the I/O manager would for a handle; the request's status.
NTSTATUS sendCreate(PDEVICE_OBJECT device, FILE_OBJECT& file, const char16_t* fileName);
NTSTATUS sendClose(PDEVICE_OBJECT device, FILE_OBJECT& file);

}  // namespace velmo::testing
