// A host of velmoasio.dll in the test process, as audio applications host it:
// the library registered (DllRegisterServer, into a registry of the test's
// own), the driver created through CoCreateInstance, and callbacks that
// record what the driver tells the host. Under it the real driver runs on the
// simulated device (ClientRig), so every request the ASIO driver sends is
// recorded as the kernel receives it.
//
// The pool a host's buffers live in can be lent by the test (lendPool): the
// mapping reply then names test memory, so the buffer layout is checked
// without the kernel's side.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "asio/asio.h"
#include "asio/driver_ids.h"
#include "platform/com/com_runtime.h"
#include "platform/registry/store.h"
#include "platform/win/windows.h"
#include "driver/adapter/mixing_engine.h"
#include "tests/support/client_rig.h"

namespace velmo::testing {

// What the driver told the host, in order. Its callbacks are plain functions,
// so one recorder is the current one while it lives.
class HostRecorder {
public:
    HostRecorder();
    ~HostRecorder();
    HostRecorder(const HostRecorder&) = delete;
    HostRecorder& operator=(const HostRecorder&) = delete;

    struct Switch {
        LONG half;
        bool timeInfo;  // through bufferSwitchTimeInfo
        ULONG flags;
        int64_t position;
        double rate;
    };

    // What asioMessage(kAsioSupportsTimeInfo) answers.
    LONG supportsTimeInfo = 0;
    // Runs inside each switch, on the driver's thread.
    std::function<void(const Switch&)> onSwitch;

    ASIOCallbacks* callbacks() { return &callbacks_; }
    std::vector<LONG> messages() const;
    std::vector<double> rateChanges() const;
    std::vector<Switch> switches() const;
    size_t switchCount() const;
    // Waits (real time, generously by default) until `count` switches were heard.
    bool awaitSwitches(size_t count, std::chrono::milliseconds within = std::chrono::seconds(30)) const;

private:
    static void bufferSwitch(LONG half, ASIOBool direct);
    static void sampleRateDidChange(ASIOSampleRate rate);
    static LONG asioMessage(LONG selector, LONG value, void* message, double* opt);
    static ASIOTime* bufferSwitchTimeInfo(ASIOTime* time, LONG half, ASIOBool direct);
    void heard(const Switch& heard);

    ASIOCallbacks callbacks_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<LONG> messages_;
    std::vector<double> rateChanges_;
    std::vector<Switch> switches_;
};

class AsioHost : public ::testing::Test {
protected:
    explicit AsioHost(device::Config config = {});
    ~AsioHost() override;

    // A driver object as a host creates it; null when creation failed.
    com::Ref<IASIO> createDriver();
    // The mapping reply names `bytes` of test memory instead of the kernel's pool.
    void lendPool(size_t bytes);
    uint8_t* pool() { return pool_.data(); }
    // The requests with this property id, as the kernel received them.
    std::vector<DeviceControlRecord> requests(uint32_t id) const;

    ClientRig clientRig_;
    registry::Store registry_;
    HMODULE library_ = nullptr;
    std::vector<uint8_t> pool_;
    HostRecorder host_;
};

}  // namespace velmo::testing
