// The USB layer's test stack; see usb_stack.h.
#include "tests/driver_usb/usb_stack.h"

#include <cstdio>

#include "device/request_match.h"
#include "driver/usb/usb_memory.h"

namespace velmo::testing {

// Builds the device stack a UsbKovu is tested on and takes it down again. The constructor plugs
// the backend into the bus and attaches a function device above it, create() puts a fresh UsbKovu
// on that stack, and the destructor deletes it before the devices it was given. The pool mark is
// taken just before each construction, so a test can compare the books with it after destroy().
PoolMark PoolMark::now() { return {km::pool::books().liveAllocations, km::liveIrps()}; }

UsbStack::UsbStack(usb::DeviceBackend& backend) : backend_(backend) {
    physical_ = bus_.plug(backend_);
    EXPECT_NE(physical_, nullptr) << "the bus did not plug the device in";
    if (!physical_) {
        return;
    }
    EXPECT_EQ(IoCreateDevice(&driver_, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &functional_), STATUS_SUCCESS);
    lower_ = IoAttachDeviceToDeviceStack(functional_, physical_);
    EXPECT_EQ(lower_, physical_);
}

UsbStack::~UsbStack() {
    destroy();
    if (lower_) {
        IoDetachDevice(lower_);
    }
    if (functional_) {
        IoDeleteDevice(functional_);
    }
    if (physical_) {
        bus_.unplug(backend_);
    }
}

UsbKovu& UsbStack::create() {
    // A previous object must go before the mark is taken, or the mark would count its allocations.
    // References to it dangle from here on.
    destroy();
    mark_ = PoolMark::now();
    usb_ = new (NonPagedPool, kUsbObjectTag) UsbKovu(functional_, physical_, lower_, &adapter_);
    EXPECT_NE(usb_, nullptr);
    return *usb_;
}

NTSTATUS UsbStack::init() { return create().Init(); }

void UsbStack::destroy() {
    // Deleting null does nothing, so this may run before create() and again from the destructor.
    delete usb_;
    usb_ = nullptr;
}

SimulatedUsb::SimulatedUsb(device::Config config) : device_(std::move(config)), stack_(device_) {
    device_.clearTranscript();  // what the bus read while enumerating is not ours
}

void PrintTo(const ReceivedMidiPacket& packet, std::ostream* os) {
    char word[12];
    std::snprintf(word, sizeof word, "%08X", unsigned(packet.word));
    *os << "cable " << packet.cable << " " << word;
}

std::string statusText(NTSTATUS status) { return km::statusName(status); }

std::vector<uint8_t> pipeAddresses(const UsbDevice& usb) {
    std::vector<uint8_t> addresses;
    for (ULONG i = 0; i < usb.PipeCount(); ++i) {
        addresses.push_back(usb.Pipe(i)->EndpointAddress);
    }
    return addresses;
}

std::string setupText(const usb::SetupPacket& setup) { return device::describe(setup); }

}  // namespace velmo::testing
