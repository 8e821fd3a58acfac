// Test support for the USB platform: descriptor bytes, a fake device backend
// that answers from canned descriptors and logs every SETUP packet, URB
// submission through the I/O manager, and a fixture that proves the bus gives
// back every pool block and request packet it took.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/km/io.h"
#include "platform/km/pool.h"
#include "platform/usb/bus.h"
#include "platform/usb/device_backend.h"
#include "platform/usb/urb.h"
#include "platform/usb/usbdlib.h"
#include "tests/support/case_name.h"

namespace usbtest {

using Bytes = std::vector<uint8_t>;

// The test name of a table row with a `name` member.
inline constexpr velmo::testing::CaseName caseName{};

// "80 06 00 02 00 00 09 00": the eight SETUP bytes as they go on the wire.
std::string hex(std::span<const uint8_t> bytes);
std::string wire(const usb::SetupPacket& setup);

// Descriptors, one vector each.
Bytes interfaceDescriptor(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls = 0xFF,
                          uint8_t subClass = 0x00, uint8_t protocol = 0x00);
Bytes endpointDescriptor(uint8_t address, uint8_t attributes, uint16_t maxPacketSize, uint8_t interval = 1);
// A configuration descriptor header followed by `descriptors`, wTotalLength
// and bNumInterfaces (distinct interface numbers) filled in.
Bytes configuration(const std::vector<Bytes>& descriptors, uint8_t value = 1);
// Offset of descriptors[index] within configuration(descriptors).
size_t offsetOf(const std::vector<Bytes>& descriptors, size_t index);
Bytes deviceDescriptor(uint16_t vendor = 0x1234, uint16_t product = 0x5678);

// The configuration most bus tests use: interface 0 (control, no endpoints,
// a class-specific descriptor), interface 1 with alternate settings 0 and 1
// (one high-bandwidth isochronous OUT endpoint, then a class-specific endpoint
// descriptor), interface 3 (a gap before it) with bulk OUT 0x02 and IN 0x83.
std::vector<Bytes> audioLikeDescriptors();

// A device at the far end of the cable: answers the standard requests from its
// canned descriptors, class requests from `classReply`, and lets a test take
// over any request with `answer` (consulted first).
class FakeDevice final : public usb::DeviceBackend {
public:
    struct Sent {
        usb::SetupPacket setup;
        Bytes data;  // what an OUT data stage carried
    };

    Bytes device = deviceDescriptor();
    Bytes config = configuration(audioLikeDescriptors());
    Bytes classReply;
    std::function<std::optional<usb::ControlOutcome>(const usb::SetupPacket&, std::span<uint8_t>)> answer;
    std::function<void()> onIdle;

    std::vector<Sent> log;
    int idleCalls = 0;
    usb::BusPort* port = nullptr;

    usb::ControlOutcome control(const usb::SetupPacket& setup, std::span<uint8_t> data) override;
    void attach(usb::BusPort* busPort) override { port = busPort; }
    void idle() override;

    // The SETUP packets received so far, as wire bytes.
    std::vector<std::string> wires() const;
    // Makes requests with this bmRequestType and bRequest end with `result`.
    void fail(uint8_t bmRequestType, uint8_t bRequest, usb::TransferResult result);
};

// Records what the bus announces; may act on it like a plug-and-play manager.
class RecordingListener final : public usb::BusListener {
public:
    std::vector<std::string> events;  // "arrived 1", "removed 1": PDOs numbered by first sight
    std::vector<PDEVICE_OBJECT> arrived;
    std::vector<PDEVICE_OBJECT> removed;
    std::function<void(PDEVICE_OBJECT)> onArrived;
    std::function<void(PDEVICE_OBJECT)> onRemoved;

    void deviceArrived(PDEVICE_OBJECT physicalDevice) override;
    void deviceRemoved(PDEVICE_OBJECT physicalDevice) override;

private:
    int number(PDEVICE_OBJECT physicalDevice);
    std::vector<PDEVICE_OBJECT> seen_;
};

// Sends the URB down to `target` the way a function driver does and returns
// the status the packet completed with.
NTSTATUS submit(PDEVICE_OBJECT target, void* urb);
// Sends a request packet of another major function (or control code).
NTSTATUS sendRequest(PDEVICE_OBJECT target, UCHAR majorFunction, ULONG ioControlCode = 0);

_URB_CONTROL_DESCRIPTOR_REQUEST descriptorRequest(USHORT function, UCHAR type, UCHAR index, USHORT languageId,
                                                  void* buffer, ULONG length);
_URB_CONTROL_VENDOR_OR_CLASS_REQUEST classRequest(bool in, UCHAR request, USHORT value, USHORT index, void* buffer,
                                                  ULONG length);
_URB_PIPE_REQUEST resetPipeRequest(USBD_PIPE_HANDLE pipe);
_URB_SELECT_CONFIGURATION unconfigureRequest();

struct PoolDeleter {
    void operator()(URB* urb) const { ExFreePool(urb); }
};
using PoolUrb = std::unique_ptr<URB, PoolDeleter>;

// A select-configuration URB for `settings` (interface number, alternate
// setting) of `config`, built by the support library as the driver builds it.
PoolUrb selectConfigurationRequest(Bytes& config, const std::vector<std::pair<int, int>>& settings);
// The interface records of a select-configuration URB, in order.
std::vector<USBD_INTERFACE_INFORMATION*> recordsOf(URB& urb);

// A select-interface URB with room for `pipes` pipes, 8-byte aligned.
class SelectInterfaceRequest {
public:
    SelectInterfaceRequest(USBD_CONFIGURATION_HANDLE configuration, UCHAR interfaceNumber, UCHAR alternate,
                           ULONG pipes);
    URB* urb() { return reinterpret_cast<URB*>(storage_.data()); }
    _URB_SELECT_INTERFACE& request() { return urb()->UrbSelectInterface; }
    USBD_PIPE_INFORMATION& pipe(size_t index) {
        USBD_PIPE_INFORMATION* pipes = request().Interface.Pipes;  // the records run on past the declared one
        return pipes[index];
    }

private:
    std::vector<uint64_t> storage_;
};

// A function driver's device attached on top of a PDO that passes every
// request down unchanged, as the driver's stack does with URBs and removal.
class FunctionStack {
public:
    explicit FunctionStack(PDEVICE_OBJECT physicalDevice);
    ~FunctionStack();
    FunctionStack(const FunctionStack&) = delete;
    FunctionStack& operator=(const FunctionStack&) = delete;

    PDEVICE_OBJECT top() const { return device_; }

private:
    DRIVER_OBJECT driver_{};
    PDEVICE_OBJECT device_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
};

// Pool blocks and request packets alive now; the fixture compares at the end.
struct Books {
    size_t liveAllocations;
    size_t liveBytes;
    long liveIrps;
    static Books now();
};
std::string liveBlocksByTag();

class BusTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs `device` in and forgets the enumeration's transfers.
    PDEVICE_OBJECT plugFresh();

    FakeDevice device;
    RecordingListener listener;
    std::optional<usb::Bus> bus;

private:
    Books start_{};
};

}  // namespace usbtest
