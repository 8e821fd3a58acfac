// The configuration state of the USB layer as the streaming and MIDI code see
// it: the pipe table, the bulk pipes, alternate-setting selection and its
// failures, and unconfiguring - checked against what the device was told.
#include <gtest/gtest.h>

#include <vector>

#include "device/descriptors.h"
#include "tests/driver_usb/usb_stack.h"

namespace velmo::testing {
namespace {

using device::Config;
using device::Fault;
using device::RequestMatch;

using Addresses = std::vector<uint8_t>;

// Value and index are left open, so this matches a SET_INTERFACE for any interface and setting.
const RequestMatch kSetInterface{0x01, 0x0B, {}, {}};

std::string printAddresses(const Addresses& addresses) { return device::hex(addresses); }

// The pipe whose endpoint address is `address` in the table, or null.
const USBD_PIPE_INFORMATION* pipeAt(const UsbDevice& usb, uint8_t address) {
    for (ULONG i = 0; i < usb.PipeCount(); ++i) {
        if (usb.Pipe(i)->EndpointAddress == address) {
            return usb.Pipe(i);
        }
    }
    return nullptr;
}

class UsbSelection : public ::testing::Test {
protected:
    // Init has configured the device by the time a test body runs. Clearing the transcript leaves
    // only the test's own requests to count, and a failed assertion here keeps the body from
    // running at all.
    void SetUp() override {
        ASSERT_EQ(sim.init(), STATUS_SUCCESS) << sim.transcript();
        sim.device().clearTranscript();
    }

    SimulatedUsb sim;
};

TEST_F(UsbSelection, ConfigurationEntersEveryPipeOfAlternateSettingZero) {
    // Only MIDI has endpoints at alternate setting 0; streaming waits for setting 1.
    EXPECT_EQ(pipeAddresses(sim.usb()), (Addresses{device::kMidiOutEndpoint, device::kMidiInEndpoint}));
    const USBD_PIPE_INFORMATION* out = pipeAt(sim.usb(), device::kMidiOutEndpoint);
    const USBD_PIPE_INFORMATION* in = pipeAt(sim.usb(), device::kMidiInEndpoint);
    ASSERT_TRUE(out && in);
    EXPECT_EQ(out->PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(sim.usb().BulkOutPipe(), out->PipeHandle);
    EXPECT_EQ(sim.usb().BulkInPipe(), in->PipeHandle);
    EXPECT_EQ(sim.usb().BulkOutMaxPacket(), device::kBulkMaxPacket);
    EXPECT_EQ(sim.usb().BulkInMaxPacket(), device::kBulkMaxPacket);
    EXPECT_NE(sim.usb().ConfigurationHandle(), nullptr);
}

// A selection rebuilds the table from each interface's first pipe, so MIDI IN drops out even
// though MIDI was not touched. The bulk handles must outlive their table entries, which is why
// they are saved first and compared afterwards.
TEST_F(UsbSelection, SelectingAnInterfaceLeavesOnlyEachInterfacesFirstPipe) {
    const USBD_PIPE_HANDLE bulkOut = sim.usb().BulkOutPipe();
    const USBD_PIPE_HANDLE bulkIn = sim.usb().BulkInPipe();

    ASSERT_EQ(sim.usb().SelectInterface(2, 1), STATUS_SUCCESS) << sim.transcript();
    EXPECT_EQ(sim.device().transcript().count(setInterface(2, 1)), 1u) << sim.transcript();
    EXPECT_EQ(sim.device().usbState().alternateSetting(2), 1);
    // Capture's isochronous IN, then only the first of MIDI's two pipes.
    EXPECT_EQ(pipeAddresses(sim.usb()), (Addresses{device::kCaptureEndpoint, device::kMidiOutEndpoint}))
        << printAddresses(pipeAddresses(sim.usb()));
    EXPECT_EQ(pipeAt(sim.usb(), device::kCaptureEndpoint)->PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(sim.usb().BulkOutPipe(), bulkOut);
    EXPECT_EQ(sim.usb().BulkInPipe(), bulkIn);

    ASSERT_EQ(sim.usb().SelectInterface(1, 1), STATUS_SUCCESS);
    // The table follows the order of the interfaces, not of the selections: playback on interface
    // 1 comes before capture on interface 2, though it was selected later.
    EXPECT_EQ(pipeAddresses(sim.usb()),
              (Addresses{device::kPlaybackEndpoint, device::kCaptureEndpoint, device::kMidiOutEndpoint}));
}

TEST_F(UsbSelection, RefusedSelectionLeavesThatInterfaceWithoutPipesUntilItSucceeds) {
    ASSERT_EQ(sim.usb().SelectInterface(2, 1), STATUS_SUCCESS);
    // The fault matches only setting 0 of interface 2, so the later selection of setting 1 goes
    // through.
    sim.device().faults().add(Fault::stall(setInterface(2, 0)));

    EXPECT_EQ(statusText(sim.usb().SelectInterface(2, 0)), statusText(usb::statusForUsbd(USBD_STATUS_STALL_PID)));
    // Capture's pipe is gone although the device refused to leave setting 1, while MIDI keeps its
    // first pipe.
    EXPECT_EQ(pipeAddresses(sim.usb()), (Addresses{device::kMidiOutEndpoint}))
        << printAddresses(pipeAddresses(sim.usb()));

    ASSERT_EQ(sim.usb().SelectInterface(2, 1), STATUS_SUCCESS);
    EXPECT_EQ(pipeAddresses(sim.usb()), (Addresses{device::kCaptureEndpoint, device::kMidiOutEndpoint}));
}

TEST_F(UsbSelection, SettingsTheConfigurationLacksAreRefusedWithoutTraffic) {
    struct Case {
        UCHAR interface;
        UCHAR alternate;
    };
    // A missing setting on an interface that exists, an interface that does not exist, and a
    // second setting on one that has only setting 0.
    constexpr Case kCases[] = {{2, 5}, {9, 0}, {0, 1}};
    for (const Case& c : kCases) {
        EXPECT_EQ(sim.usb().SelectInterface(c.interface, c.alternate), STATUS_INVALID_PARAMETER)
            << "interface " << int(c.interface) << " alternate " << int(c.alternate);
    }
    EXPECT_EQ(sim.device().transcript().count(kSetInterface), 0u) << sim.transcript();
    // Both MIDI pipes are still listed. A selection that got as far as rebuilding the table would
    // have left only the first.
    EXPECT_EQ(pipeAddresses(sim.usb()), (Addresses{device::kMidiOutEndpoint, device::kMidiInEndpoint}));
}

TEST_F(UsbSelection, UnconfigureTellsTheDeviceAndForgetsEveryPipe) {
    ASSERT_EQ(sim.usb().Unconfigure(), STATUS_SUCCESS);
    EXPECT_FALSE(sim.device().usbState().configured()) << sim.transcript();
    EXPECT_EQ(sim.usb().PipeCount(), 0u);
    EXPECT_EQ(sim.usb().InterfaceCount(), 0u);
    EXPECT_EQ(sim.usb().ConfigurationHandle(), nullptr);
    // Nothing left to select an alternate setting on.
    EXPECT_EQ(sim.usb().SelectInterface(2, 1), STATUS_INVALID_PARAMETER);
}

TEST_F(UsbSelection, ReselectingTheConfigurationReplacesEveryCopy) {
    ASSERT_EQ(sim.usb().SelectInterface(2, 1), STATUS_SUCCESS);
    // Selecting the configuration puts interface 2 back to setting 0, on the device as well as in
    // the table: capture's pipe goes and MIDI's second pipe returns.
    ASSERT_EQ(sim.usb().SelectConfiguration(), STATUS_SUCCESS);
    EXPECT_EQ(pipeAddresses(sim.usb()), (Addresses{device::kMidiOutEndpoint, device::kMidiInEndpoint}));
    EXPECT_EQ(sim.device().usbState().alternateSetting(2), 0);
    // Compared with the new table entry, not with a handle read earlier, since the entries from
    // before have been replaced.
    EXPECT_EQ(sim.usb().BulkOutPipe(), pipeAt(sim.usb(), device::kMidiOutEndpoint)->PipeHandle);
}

TEST(UsbPipeTable, ResetPipeClearsTheEndpointsHalt) {
    SimulatedUsb sim;
    ASSERT_EQ(sim.init(), STATUS_SUCCESS);
    const uint32_t before = sim.device().usbState().pipeResets(device::kMidiInEndpoint);
    EXPECT_EQ(sim.usb().ResetPipe(sim.usb().BulkInPipe()), STATUS_SUCCESS) << sim.transcript();
    EXPECT_EQ(sim.device().usbState().pipeResets(device::kMidiInEndpoint), before + 1);
    EXPECT_EQ(statusText(sim.usb().ResetPipe(reinterpret_cast<USBD_PIPE_HANDLE>(0x7777))),
              statusText(STATUS_INVALID_HANDLE));
}

// Interrupt endpoints on vendor interfaces ahead of MIDI, enough that the
// table is full before the bulk pipes come.
Config morePipesThanTheTableHolds() {
    Config config;
    std::vector<uint8_t> outs;
    std::vector<uint8_t> ins;
    // Endpoints 5 to 15 are 11 addresses in each direction, so three interfaces add 33 pipes, 3
    // more than fit. Interface 6 repeats the OUT addresses of interface 4, and MIDI moves to
    // number 7 to come after them.
    for (uint8_t n = 5; n <= 15; ++n) {
        outs.push_back(n);
        ins.push_back(uint8_t(0x80 | n));
    }
    config.extraInterfaces.push_back({4, outs, 1});
    config.extraInterfaces.push_back({5, ins, 1});
    config.extraInterfaces.push_back({6, outs, 1});
    config.interfaces.midi = 7;
    return config;
}

TEST(UsbPipeTable, HoldsTheFirstThirtyPipesAndNoBulkPipeBeyond) {
    SimulatedUsb sim(morePipesThanTheTableHolds());
    ASSERT_EQ(sim.init(), STATUS_SUCCESS) << sim.transcript();
    ASSERT_EQ(sim.usb().PipeCount(), UsbDevice::kPipeTableSize);
    // Rounds 0 and 1 give 11 addresses each, 0x05 to 0x0F and 0x85 to 0x8F; the last round stops
    // after 8, at 0x0C, when 30 are reached. An address that comes twice takes two entries.
    Addresses expected;
    for (int round = 0; round < 3; ++round) {
        for (uint8_t n = 5; n <= 15 && expected.size() < UsbDevice::kPipeTableSize; ++n) {
            expected.push_back(round == 1 ? uint8_t(0x80 | n) : n);
        }
    }
    EXPECT_EQ(pipeAddresses(sim.usb()), expected) << printAddresses(pipeAddresses(sim.usb()));
    // A full table does not make Init fail. MIDI's bulk pipes come behind the 33 others, and a
    // bulk pipe that finds no room in the table gets no handle either.
    EXPECT_FALSE(sim.usb().HasBulkPipes());
    EXPECT_EQ(sim.usb().BulkInPipe(), nullptr);
    EXPECT_EQ(sim.usb().BulkOutPipe(), nullptr);
}

}  // namespace
}  // namespace velmo::testing
