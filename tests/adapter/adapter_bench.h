// The adapter's test bench: the platform (manual clock, registry, bus, plug and
// play manager) with one simulated device plugged in, and a function device
// object of our own attached to its physical device object, as AddDevice would
// leave it. The adapter is created and initialised on it the way StartDevice
// does; tests then look at what the device received.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/device_control.h"
#include "device/simulated_device.h"
#include "driver/adapter/adapter_common.h"
#include "driver/adapter/mixing_engine.h"
#include "platform/machine/machine.h"
#include "tests/support/case_name.h"

namespace adaptertest {

class Bench {
public:
    explicit Bench(device::Config config = {});
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    device::SimulatedDevice& device() { return *device_; }
    registry::Store& registry() { return machine_.registry(); }
    km::ManualClock& clock() { return *machine_.manualClock(); }
    PDEVICE_OBJECT functionDevice() const { return functionDevice_; }
    PDEVICE_OBJECT physicalDevice() const { return physicalDevice_; }

    // NewAdapterCommon, the IAdapterCommon query and Init, as StartDevice does.
    // Keeps the adapter (one reference) whatever Init returned.
    NTSTATUS start();
    IAdapterCommon* adapter() const { return adapter_; }
    // The adapter's mixing engine (null before start), for what works with it
    // as a whole: starting and stopping the USB streaming engine.
    MixingEngine* engine() const { return adapter_ ? adapter_->Engine() : nullptr; }
    // Drops the bench's references; the adapter goes with the last one.
    void release();

    // Values under the driver key's "Settings" subkey.
    void storeMixer0(const std::vector<uint8_t>& bytes);
    std::optional<std::vector<uint8_t>> storedMixer0();
    std::optional<registry::Value> storedValue(const std::string& name);

    // Class requests the device received since the last clearTranscript().
    std::vector<device::TransferRecord> classRequests() const;

private:
    std::string settingsKey();

    std::unique_ptr<device::SimulatedDevice> device_;  // outlives the machine's bus
    machine::Machine machine_;
    DRIVER_OBJECT driver_{};
    PDEVICE_OBJECT physicalDevice_ = nullptr;
    PDEVICE_OBJECT functionDevice_ = nullptr;
    PUNKNOWN unknown_ = nullptr;
    IAdapterCommon* adapter_ = nullptr;
};

// Names parameterised cases after their `name` field.
using NameOf = velmo::testing::CaseName;

// Little-endian helpers for the records.
std::vector<uint8_t> bytesOf(const velmo::DeviceSettingsBlock& block);
velmo::DeviceSettingsBlock settingsFrom(const std::vector<uint8_t>& bytes);

// A compact picture of one request, for table-driven expectations:
// "21 01 0201 0b00 : 00 fb".
std::string describeRequest(const device::TransferRecord& record);
std::vector<std::string> describeAll(const std::vector<device::TransferRecord>& records);

}  // namespace adaptertest
