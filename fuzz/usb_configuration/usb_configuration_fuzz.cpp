// Fuzz target: arbitrary bytes as the configuration descriptor a device
// returns, through the real bus into UsbKovu's Init (descriptor reads, the walk
// for the clock source, the configuration selection), then alternate-setting
// selections, opening and closing the streaming interfaces, and destruction.
// Every input runs twice: as it is, and with wTotalLength made to tell the
// truth, so the walk and selection are reached whatever the fuzzer guesses.
// After each run the pool's books must be where they were: nothing leaks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "common/device_ids.h"
#include "driver/usb/usb_kovu.h"
#include "driver/usb/usb_memory.h"
#include "driver/usb/usb_stream_client.h"
#include "platform/km/clock.h"
#include "platform/km/io.h"
#include "platform/km/pool.h"
#include "platform/usb/bus.h"

namespace {

// A device that serves a fixed device descriptor and the fuzz bytes as its
// configuration, accepts every standard request that selects something, and
// answers class requests with zeros.
class FuzzDevice final : public usb::DeviceBackend {
public:
    explicit FuzzDevice(std::span<const uint8_t> configuration) : configuration_(configuration) {}

    usb::ControlOutcome control(const usb::SetupPacket& setup, std::span<uint8_t> data) override {
        constexpr uint8_t kGetDescriptor = 0x06;
        if (setup.bmRequestType == 0x80 && setup.bRequest == kGetDescriptor) {
            switch (setup.wValue >> 8) {
                case 0x01: return reply(data, device_);
                case 0x02: return reply(data, configuration_);
                default: return {usb::TransferResult::Stall, 0};
            }
        }
        if ((setup.bmRequestType & 0x60) == 0x20) {  // class request
            if (setup.isIn()) {
                std::memset(data.data(), 0, data.size());
                return {usb::TransferResult::Ok, uint32_t(data.size())};
            }
            return {usb::TransferResult::Ok, uint32_t(data.size())};
        }
        // SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE and the rest: accepted.
        return {usb::TransferResult::Ok, 0};
    }
    void attach(usb::BusPort*) override {}

private:
    static usb::ControlOutcome reply(std::span<uint8_t> data, std::span<const uint8_t> bytes) {
        const size_t n = data.size() < bytes.size() ? data.size() : bytes.size();
        if (n != 0) {
            std::memcpy(data.data(), bytes.data(), n);
        }
        return {usb::TransferResult::Ok, uint32_t(n)};
    }

    const uint8_t device_[18] = {18,
                                 0x01,
                                 0x00,
                                 0x02,
                                 0xEF,
                                 0x02,
                                 0x01,
                                 64,
                                 uint8_t(velmo::kVendorId),
                                 uint8_t(velmo::kVendorId >> 8),
                                 uint8_t(velmo::kProductId),
                                 uint8_t(velmo::kProductId >> 8),
                                 0x04,
                                 0x01,
                                 0,
                                 0,
                                 0,
                                 1};
    std::span<const uint8_t> configuration_;
};

struct FixedStreamClient final : UsbStreamClient {
    ULONG GetCurrentRate() override { return 48000; }
    ULONG GetBufferFrames() override { return 256; }
};

[[noreturn]] void leak(const char* what) {
    std::fprintf(stderr, "usb_configuration_fuzz: %s\n", what);
    km::pool::forEachLive(
        [](ULONG tag, SIZE_T size, POOL_TYPE, void*) {
            std::fprintf(stderr, "  live: %.4s %zu bytes\n", reinterpret_cast<const char*>(&tag), size);
        },
        nullptr);
    std::abort();
}

// One device plugged, driven and unplugged.
void session(std::span<const uint8_t> configuration) {
    FuzzDevice backend(configuration);
    usb::Bus bus;
    PDEVICE_OBJECT physical = bus.plug(backend);
    if (!physical) {
        leak("the bus refused the device");
    }
    DRIVER_OBJECT driver{};
    PDEVICE_OBJECT functional = nullptr;
    if (IoCreateDevice(&driver, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &functional) != STATUS_SUCCESS) {
        leak("no device object");
    }
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(functional, physical);
    FixedStreamClient adapter;

    auto* usb = new (NonPagedPool, velmo::kUsbObjectTag) UsbKovu(functional, physical, lower, &adapter);
    if (NT_SUCCESS(usb->Init())) {
        for (ULONG i = 0; i < usb->InterfaceCount(); ++i) {
            const UCHAR number = usb->Interface(i)->InterfaceNumber;
            usb->SelectInterface(number, 1);
            usb->SelectInterface(number, 0);
        }
        usb->OpenStreamingInterfaces();
        ULONG rate = 0;
        usb->ReadSampleRate(&rate);
        usb->CloseStreamingInterfaces();
    }
    delete usb;
    if (km::pool::liveAllocationsWithTag(velmo::kUsbObjectTag) != 0 ||
        km::pool::liveAllocationsWithTag(velmo::kUsbBufferTag) != 0 || km::liveIrps() != 0) {
        leak("the USB layer did not give back what it took");
    }

    IoDetachDevice(lower);
    IoDeleteDevice(functional);
    bus.unplug(backend);
}

void run(std::span<const uint8_t> configuration) {
    const km::pool::Books before = km::pool::books();
    session(configuration);
    // The bus may keep its own copy of the configuration while the device is
    // plugged; once the bus is gone, so is everything.
    if (km::pool::books().liveAllocations != before.liveAllocations) {
        leak("the pool holds more than before the device was plugged");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static km::ManualClock clock;
    static km::ClockScope scope(clock);
    // Nothing a USB device could send: wTotalLength is 16 bits.
    if (size > 0xFFFF) {
        return 0;
    }
    run({data, size});
    if (size >= 4) {
        std::vector<uint8_t> honest(data, data + size);
        honest[2] = uint8_t(size);
        honest[3] = uint8_t(size >> 8);
        run(honest);
    }
    return 0;
}
