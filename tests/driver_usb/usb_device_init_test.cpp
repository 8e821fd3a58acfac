// Init of the USB layer against the simulated device on the real bus: which
// device faces give which status and which configuration facts (ids, the
// firmware-update interface, bulk pipes), the descriptor reads with their
// retries, and configuration descriptors that lie.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/device_ids.h"
#include "device/variants.h"
#include "tests/driver_usb/usb_stack.h"

namespace velmo::testing {
namespace {

using velmo::testing::PrintTo;  // table rows print by name

using device::Config;
using device::Fault;
using device::RequestMatch;

constexpr uint16_t kDeviceDescriptorValue = 0x0100;
constexpr uint16_t kConfigurationValue = 0x0200;
const RequestMatch kGetDeviceDescriptor{0x80, 0x06, kDeviceDescriptorValue, {}};
const RequestMatch kGetConfiguration{0x80, 0x06, kConfigurationValue, {}};
const RequestMatch kSetConfiguration{0x00, 0x09, {}, {}};

TEST(UsbDeviceInit, ReadsDescriptorsThenConfiguresThenAsksForTheRateRange) {
    SimulatedUsb sim;
    ASSERT_EQ(sim.init(), STATUS_SUCCESS) << sim.transcript();

    const auto total = uint16_t(sim.device().descriptors().configuration.size());
    const std::vector<usb::SetupPacket> expected = {
        {0x80, 0x06, kDeviceDescriptorValue, 0, 18},  // device descriptor
        {0x80, 0x06, kConfigurationValue, 0, 9},      // configuration header
        {0x80, 0x06, kConfigurationValue, 0, total},  // the whole configuration
        {0x00, 0x09, 0x0001, 0, 0},                   // SET_CONFIGURATION 1
        {0xA1, 0x02, 0x0100, 0x2900, 256},            // RANGE of the clock's sampling frequency
    };
    const auto& records = sim.device().transcript().all();
    ASSERT_EQ(records.size(), expected.size()) << sim.transcript();
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(setupText(records[i].setup), setupText(expected[i])) << "transfer " << i << "\n" << sim.transcript();
    }
    EXPECT_TRUE(sim.device().usbState().configured());
}

struct FaceCase {
    const char* name;
    std::function<Config()> config;
    NTSTATUS status;
    ULONG dfuOnly;
    ULONG dfuIndex;
    bool bulkPipes;
    uint16_t vendorId;
};

class UsbDeviceFaces : public ::testing::TestWithParam<FaceCase> {};

TEST_P(UsbDeviceFaces, InitReportsTheFaceTheDeviceShows) {
    const FaceCase& c = GetParam();
    SimulatedUsb sim(c.config());
    EXPECT_EQ(statusText(sim.init()), statusText(c.status)) << sim.transcript();
    EXPECT_EQ(sim.usb().IsDfuOnly(), c.dfuOnly);
    EXPECT_EQ(sim.usb().GetDfuInterfaceIndex(), c.dfuIndex);
    EXPECT_EQ(sim.usb().HasBulkPipes(), c.bulkPipes);

    ULONG vendor = 0, product = 0, release = 0;
    ASSERT_TRUE(sim.usb().QueryDeviceIds(&vendor, &product, &release));
    EXPECT_EQ(vendor, c.vendorId);
    const auto& identity = sim.device().mode() == device::Mode::Normal ? sim.device().config().identity
                                                                       : sim.device().config().updateIdentity;
    EXPECT_EQ(product, identity.productId);
    EXPECT_EQ(release, identity.release);
}

const FaceCase kFaces[] = {
    {"Default", [] { return Config{}; }, STATUS_SUCCESS, 0, 3, true, kVendorId},
    {"NoMidi", [] { return *device::variantByName("no-midi"); }, STATUS_SUCCESS, 0, 3, false, kVendorId},
    // The loader's one interface: class 0xFE, subclass 0x01, number 0.
    {"DfuOnly", [] { return *device::variantByName("dfu-only"); }, STATUS_SUCCESS, 1, 0, false, kVendorId},
    // Ids are checked after everything else; the device stays configured.
    {"ForeignIds", [] { return *device::variantByName("foreign-ids"); }, STATUS_UNSUCCESSFUL, 0, 3, true,
     device::kForeignVendorId},
    // Numbers 0, 1, 2, 4, 5: the firmware-update interface is number 4 at position 3.
    {"GappedInterfaces", [] { return *device::variantByName("gapped-interfaces"); }, STATUS_SUCCESS, 0, 4, true,
     kVendorId},
    // bNumInterfaces claims six of five: numbers run past 255 without finding them.
    {"OverclaimedInterfaces", device::overclaimedInterfaces, STATUS_DEVICE_DATA_ERROR, 0, 3, false, kVendorId},
};

INSTANTIATE_TEST_SUITE_P(Faces, UsbDeviceFaces, ::testing::ValuesIn(kFaces), CaseName());

TEST(UsbDeviceInit, OverclaimedInterfacesSelectNoConfiguration) {
    SimulatedUsb sim(device::overclaimedInterfaces());
    EXPECT_EQ(sim.init(), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(sim.device().transcript().count(kSetConfiguration), 0u) << sim.transcript();
    EXPECT_EQ(sim.usb().InterfaceCount(), 0u);
}

TEST(UsbDeviceInit, GappedInterfacesAreAllConfigured) {
    SimulatedUsb sim(*device::variantByName("gapped-interfaces"));
    ASSERT_EQ(sim.init(), STATUS_SUCCESS) << sim.transcript();
    std::vector<UCHAR> numbers;
    for (ULONG i = 0; i < sim.usb().InterfaceCount(); ++i) {
        numbers.push_back(sim.usb().Interface(i)->InterfaceNumber);
    }
    EXPECT_EQ(numbers, (std::vector<UCHAR>{0, 1, 2, 4, 5}));
}

// Each attempt of a descriptor read that goes wrong, and how Init ends.
struct RetryCase {
    const char* name;
    RequestMatch target;
    std::function<Fault(RequestMatch)> fault;
    uint32_t times;
    NTSTATUS status;
    size_t attempts;
};

class UsbDescriptorRetries : public ::testing::TestWithParam<RetryCase> {};

TEST_P(UsbDescriptorRetries, AttemptsThreeTimesAtMost) {
    const RetryCase& c = GetParam();
    SimulatedUsb sim;  // faults armed after the bus's own enumeration
    sim.device().faults().add(c.fault(c.target).repeat(c.times));
    const NTSTATUS status = sim.init();
    EXPECT_EQ(statusText(status), statusText(c.status)) << sim.transcript();
    EXPECT_EQ(sim.device().transcript().count(c.target), c.attempts) << sim.transcript();
    EXPECT_EQ(sim.device().transcript().count(kSetConfiguration), NT_SUCCESS(status) ? 1u : 0u) << sim.transcript();
}

Fault shortBy1(RequestMatch m) { return Fault::shortReply(m, 17); }
Fault shortHeader(RequestMatch m) { return Fault::shortReply(m, 8); }

const RetryCase kRetries[] = {
    {"DeviceDescriptorOf17BytesThreeTimes", kGetDeviceDescriptor, shortBy1, 3, STATUS_DEVICE_DATA_ERROR, 3},
    {"DeviceDescriptorOf17BytesTwice", kGetDeviceDescriptor, shortBy1, 2, STATUS_SUCCESS, 3},
    {"DeviceDescriptorOfWrongTypeThreeTimes", kGetDeviceDescriptor, Fault::wrongDescriptorType, 3,
     STATUS_DEVICE_DATA_ERROR, 3},
    {"DeviceDescriptorOfWrongTypeOnce", kGetDeviceDescriptor, Fault::wrongDescriptorType, 1, STATUS_SUCCESS, 2},
    {"ConfigurationHeaderCutThreeTimes", kGetConfiguration, shortHeader, 3, STATUS_DEVICE_DATA_ERROR, 3},
    {"ConfigurationStalledThreeTimes", kGetConfiguration, Fault::stall, 3, usb::statusForUsbd(USBD_STATUS_STALL_PID),
     3},
    {"DeviceDescriptorUnansweredThreeTimes", kGetDeviceDescriptor, Fault::noResponse, 3,
     usb::statusForUsbd(USBD_STATUS_DEV_NOT_RESPONDING), 3},
};

INSTANTIATE_TEST_SUITE_P(Faults, UsbDescriptorRetries, ::testing::ValuesIn(kRetries), CaseName());

TEST(UsbDescriptorRetries, WholeConfigurationCutIsRetriedLikeTheHeader) {
    // The header passes; the full read (the second GET of the configuration) comes back short.
    SimulatedUsb sim;
    const size_t total = sim.device().descriptors().configuration.size();
    sim.device().faults().add(Fault::shortReply(kGetConfiguration, uint16_t(total - 1)).after(1).repeat(3));
    EXPECT_EQ(statusText(sim.init()), statusText(STATUS_DEVICE_DATA_ERROR)) << sim.transcript();
    EXPECT_EQ(sim.device().transcript().count(kGetConfiguration), 4u) << sim.transcript();
}

// Configurations damaged on purpose: each gives a clear status, and nothing is
// read outside what the device returned (the address sanitizer build checks).
struct MalformedCase {
    const char* name;
    device::Malformation malformation;
    NTSTATUS status;
    size_t configurationReads;  // GET_DESCRIPTOR(configuration) transfers
};

class UsbMalformedConfiguration : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(UsbMalformedConfiguration, FailsWithAClearStatus) {
    const MalformedCase& c = GetParam();
    SimulatedUsb sim(device::malformed(c.malformation));
    EXPECT_EQ(statusText(sim.init()), statusText(c.status)) << sim.transcript();
    EXPECT_EQ(sim.device().transcript().count(kGetConfiguration), c.configurationReads) << sim.transcript();
    EXPECT_EQ(sim.device().transcript().count(kSetConfiguration), NT_SUCCESS(c.status) ? 1u : 0u) << sim.transcript();
}

const MalformedCase kMalformed[] = {
    // The walk stops at the zero length; interfaces behind it cannot be found.
    {"ZeroLengthInMiddle", device::Malformation::ZeroLengthInMiddle, STATUS_DEVICE_DATA_ERROR, 2},
    // Only the trailing class-specific MIDI endpoint descriptor runs past the
    // end; nothing the driver needs lies there, and nothing past the end is read.
    {"LengthOverrunsTotal", device::Malformation::LengthOverrunsTotal, STATUS_SUCCESS, 2},
    // The device holds fewer bytes than it announces: every full read is short.
    {"TotalLengthTooLarge", device::Malformation::TotalLengthTooLarge, STATUS_DEVICE_DATA_ERROR, 4},
    // Shorter than its own header: no full read at all.
    {"TotalLengthTooSmall", device::Malformation::TotalLengthTooSmall, STATUS_DEVICE_DATA_ERROR, 1},
};

INSTANTIATE_TEST_SUITE_P(Malformations, UsbMalformedConfiguration, ::testing::ValuesIn(kMalformed), CaseName());

// A device whose full configuration announces more bytes than its header did
// (and than were read): the library would walk the copy past its end.
class GrowingTotalLength final : public usb::DeviceBackend {
public:
    explicit GrowingTotalLength(device::SimulatedDevice& inner) : inner_(inner) {}
    usb::ControlOutcome control(const usb::SetupPacket& setup, std::span<uint8_t> data) override {
        usb::ControlOutcome outcome = inner_.control(setup, data);
        const bool wholeConfiguration = setup.bmRequestType == 0x80 && setup.bRequest == 0x06 &&
                                        setup.wValue == kConfigurationValue && setup.wLength > 9;
        if (wholeConfiguration && outcome.length >= 4 && armed_) {
            data[2] = 0xFF;
            data[3] = 0x0F;
        }
        return outcome;
    }
    void attach(usb::BusPort* port) override { inner_.attach(port); }
    void idle() override { inner_.idle(); }
    void arm() { armed_ = true; }

private:
    device::SimulatedDevice& inner_;
    bool armed_ = false;  // the bus's own enumeration reads the truth
};

TEST(UsbDeviceInit, ConfigurationWhoseTotalLengthGrowsBetweenReadsIsRefused) {
    device::SimulatedDevice inner;
    GrowingTotalLength lying(inner);
    UsbStack stack(lying);
    lying.arm();
    inner.clearTranscript();
    EXPECT_EQ(statusText(stack.init()), statusText(STATUS_DEVICE_DATA_ERROR)) << inner.transcript().toString();
    EXPECT_EQ(inner.transcript().count(kSetConfiguration), 0u) << inner.transcript().toString();
}

TEST(UsbDeviceInit, DeviceIdsNeedADescriptorAndEveryOutput) {
    SimulatedUsb sim;
    UsbKovu& usb = sim.stack().create();
    ULONG vendor = 0, product = 0, release = 0;
    EXPECT_FALSE(usb.QueryDeviceIds(&vendor, &product, &release)) << "before Init there is no descriptor";

    ASSERT_EQ(usb.Init(), STATUS_SUCCESS);
    EXPECT_FALSE(usb.QueryDeviceIds(nullptr, &product, &release));
    EXPECT_FALSE(usb.QueryDeviceIds(&vendor, nullptr, &release));
    EXPECT_FALSE(usb.QueryDeviceIds(&vendor, &product, nullptr));
    ASSERT_TRUE(usb.QueryDeviceIds(&vendor, &product, &release));
    EXPECT_EQ(vendor, kVendorId);
    EXPECT_EQ(product, kProductId);
    EXPECT_EQ(release, kDeviceRelease);
}

TEST(UsbDeviceInit, SecondInitIsRefusedWithoutTraffic) {
    SimulatedUsb sim;
    ASSERT_EQ(sim.init(), STATUS_SUCCESS);
    sim.device().clearTranscript();
    EXPECT_EQ(sim.usb().Init(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(sim.device().transcript().empty()) << sim.transcript();
}

TEST(UsbDeviceInit, GetDescriptorRefusesUnknownRecipientsAndTinyLengths) {
    SimulatedUsb sim;
    UsbKovu& usb = sim.stack().create();
    PVOID buffer = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(usb.GetDescriptor(static_cast<UsbRecipient>(7), 1, 0, 0, 2, 18, &buffer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(usb.GetDescriptor(UsbRecipient::Device, 1, 0, 0, 2, 1, &buffer), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(sim.device().transcript().empty()) << sim.transcript();
}

TEST(UsbDeviceInit, DestructorUnconfiguresTheDevice) {
    SimulatedUsb sim;
    ASSERT_EQ(sim.init(), STATUS_SUCCESS);
    ASSERT_TRUE(sim.device().usbState().configured());
    sim.stack().destroy();
    EXPECT_FALSE(sim.device().usbState().configured()) << sim.transcript();
    EXPECT_EQ(setupText(sim.device().transcript().back().setup), setupText({0x00, 0x09, 0, 0, 0}));
}

}  // namespace
}  // namespace velmo::testing
