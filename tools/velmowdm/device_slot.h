// The host's place for its simulated device: plugged in at start, and pulled
// out or plugged in again at run time when the host's user asks (velmo sim
// unplug, velmo sim plug), each through the bus's real removal and arrival
// paths, so that the driver, its clients and the device-change listeners
// see what a cable would make them see.
//
// One request at a time (a mutex), from the server's workers or the host's
// main thread. The devices outlive the machine: declare the slot before it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "device/simulated_device.h"
#include "platform/ipc/device_simulator.h"
#include "platform/machine/machine.h"

namespace velmowdm {

class DeviceSlot final : public ipc::DeviceSimulator {
public:
    // `variant` is the one plug() uses when it is given none.
    explicit DeviceSlot(std::string variant) : startVariant_(std::move(variant)) {}
    ~DeviceSlot() override = default;
    DeviceSlot(const DeviceSlot&) = delete;
    DeviceSlot& operator=(const DeviceSlot&) = delete;

    // The machine the devices are plugged into, before the first plug().
    void attach(machine::Machine& machine) { machine_ = &machine; }

    NTSTATUS unplug(std::string& line) override;
    NTSTATUS plug(const std::string& variant, std::string& line) override;
    // The host's first plug, of the variant it started with; the node of the
    // device when the bus took it.
    NTSTATUS plugFirst(std::optional<pnp::DeviceNode>& node, std::string& line);

private:
    NTSTATUS plugLocked(const std::string& name, std::optional<pnp::DeviceNode>& node, std::string& line);

    std::string startVariant_;
    machine::Machine* machine_ = nullptr;
    std::mutex lock_;
    // The removal has finished with a device by the time unplug returns.
    std::unique_ptr<device::SimulatedDevice> device_;
    std::string variant_;  // of device_
};

}  // namespace velmowdm
