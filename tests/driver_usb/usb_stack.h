// The USB layer's test stack: the real bus with a backend plugged in, a
// function device object of the test's own driver attached on the physical
// device, and a UsbKovu on top, run on a manual clock. Tests look at what the
// device received (its transcript) and at the statuses and pipe tables the
// driver reports. Also small helpers for printing transfers on a mismatch.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device/request_match.h"
#include "device/simulated_device.h"
#include "driver/usb/usb_kovu.h"
#include "driver/usb/usb_stream_client.h"
#include "platform/km/clock.h"
#include "platform/km/pool.h"
#include "platform/usb/bus.h"
#include "tests/support/case_name.h"

namespace velmo::testing {

// One event packet the USB layer handed up, with the cable it named.
struct ReceivedMidiPacket {
    ULONG cable = 0;
    ULONG word = 0;
    bool operator==(const ReceivedMidiPacket&) const = default;
};
void PrintTo(const ReceivedMidiPacket& packet, std::ostream* os);

// The adapter's side of the seam: a rate and a half-buffer size the test sets,
// and the MIDI packets received.
struct TestStreamClient final : UsbStreamClient {
    ULONG rate = 44100;
    ULONG frames = 256;  // latency code 6 at 44.1 kHz
    std::vector<ReceivedMidiPacket> midiIn;
    ULONG GetCurrentRate() override { return rate; }
    ULONG GetBufferFrames() override { return frames; }
    void OnMidiInPacket(ULONG cable, const ULONG* packet) override { midiIn.push_back({cable, *packet}); }
};

// The pool as the test sees it before the driver object exists.
struct PoolMark {
    SIZE_T liveAllocations = 0;
    LONG liveIrps = 0;
    static PoolMark now();
};

// Bus, device object and UsbKovu over any backend. The backend must outlive
// the stack.
class UsbStack {
public:
    explicit UsbStack(usb::DeviceBackend& backend);
    ~UsbStack();
    UsbStack(const UsbStack&) = delete;
    UsbStack& operator=(const UsbStack&) = delete;

    // Constructs the UsbKovu (pool tag "PcCr", as the adapter does) without Init.
    UsbKovu& create();
    // create() and Init(); the Init status.
    NTSTATUS init();
    // Deletes the UsbKovu, as the adapter does when it goes.
    void destroy();

    UsbKovu& usb() { return *usb_; }
    TestStreamClient& adapter() { return adapter_; }
    usb::Bus& bus() { return bus_; }
    km::ManualClock& clock() { return clock_; }
    PDEVICE_OBJECT lowerDevice() const { return lower_; }

    // What the pool held before the UsbKovu was created.
    const PoolMark& markBeforeCreate() const { return mark_; }

private:
    km::ManualClock clock_;
    km::ClockScope clockScope_{clock_};
    usb::Bus bus_;
    usb::DeviceBackend& backend_;
    DRIVER_OBJECT driver_{};
    PDEVICE_OBJECT physical_ = nullptr;
    PDEVICE_OBJECT functional_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    TestStreamClient adapter_;
    PoolMark mark_;
    UsbKovu* usb_ = nullptr;
};

// A SimulatedDevice with its stack; the common fixture of this area.
class SimulatedUsb {
public:
    explicit SimulatedUsb(device::Config config = {});

    NTSTATUS init() { return stack_.init(); }
    UsbKovu& usb() { return stack_.usb(); }
    UsbStack& stack() { return stack_; }
    device::SimulatedDevice& device() { return device_; }
    TestStreamClient& adapter() { return stack_.adapter(); }

    // The transfers since the last clear, one per line, for failure messages.
    std::string transcript() const { return device_.transcript().toString(); }

private:
    device::SimulatedDevice device_;
    UsbStack stack_;
};

// Table rows print as their name when a case fails.
template <class Row>
requires requires(const Row& r) { r.name; }
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// "name" of a status for messages.
std::string statusText(NTSTATUS status);

// The endpoint addresses of the pipe table, in order.
std::vector<uint8_t> pipeAddresses(const UsbDevice& usb);

// The setup stage as the device printed it ("21 01 0100 2900 0004").
std::string setupText(const usb::SetupPacket& setup);

// The sampling-rate requests, and a SET_INTERFACE of one alternate setting, as
// the device's transcript filters match them.
inline const device::RequestMatch kRateCur{0xA1, 0x01, 0x0100, {}};
inline const device::RequestMatch kRateSet{0x21, 0x01, 0x0100, {}};
inline device::RequestMatch setInterface(uint8_t number, uint8_t alternate) { return {0x01, 0x0B, alternate, number}; }

}  // namespace velmo::testing
