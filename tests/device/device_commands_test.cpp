// Our device commands: which interface each is addressed to (interface 0 for
// reset-counters and reboot-normal, the firmware-update interface for the
// rest) in every layout, what each does to the image and the DFU state, and
// the stalls for malformed or ill-timed commands.
#include <gtest/gtest.h>

#include "device/device_commands.h"
#include "device/status_words.h"
#include "device/variants.h"
#include "device_test_support.h"

namespace device {
namespace {

using testing::Host;

TEST(DeviceCommands, AddressedToTheirInterface) {
    struct Case {
        const char* variant;
        uint8_t code;
        uint16_t wIndex;
        bool accepted;
    };
    // The update interface is 3 by default and 4 in the gapped layout. In dfu-only it is 0, the
    // same number that reset-counters and reboot-normal use, so all six codes go to wIndex 0
    // there. In 0x0103 the low byte is the right interface but the upper byte is not 0, which
    // shows that the whole 16-bit wIndex has to match.
    constexpr Case kCases[] = {
        {"default", kResetCounters, 0, true},
        {"default", kResetCounters, 3, false},
        {"default", kRebootNormal, 0, true},
        {"default", kRebootNormal, 3, false},
        {"default", kRebootUpdate, 3, true},
        {"default", kRebootUpdate, 0, false},
        {"default", kEraseImage, 3, true},
        {"default", kEraseImage, 0, false},
        {"default", kVerifyImage, 3, true},
        {"default", kRestoreFactory, 3, true},
        {"default", kRestoreFactory, 0x0103, false},
        {"gapped-interfaces", kResetCounters, 0, true},
        {"gapped-interfaces", kRebootNormal, 0, true},
        {"gapped-interfaces", kRebootUpdate, 4, true},
        {"gapped-interfaces", kRebootUpdate, 3, false},
        {"gapped-interfaces", kEraseImage, 4, true},
        {"gapped-interfaces", kVerifyImage, 4, true},
        {"dfu-only", kResetCounters, 0, true},
        {"dfu-only", kRebootNormal, 0, true},
        {"dfu-only", kRebootUpdate, 0, true},
        {"dfu-only", kEraseImage, 0, true},
        {"dfu-only", kVerifyImage, 0, true},
        {"dfu-only", kRestoreFactory, 0, true},
        {"dfu-only", kEraseImage, 3, false},
    };
    for (const Case& c : kCases) {
        // A new device per row, because accepted commands reboot it or erase its image and would
        // change the outcome of the next row.
        SimulatedDevice dev(*variantByName(c.variant));
        Host host(dev);
        host.configure();
        EXPECT_EQ(host.command(c.code, c.wIndex).ok(), c.accepted)
            << c.variant << ": " << std::hex << int(c.code) << " to wIndex " << c.wIndex;
    }
    // The table names every code once.
    std::set<uint8_t> codes;
    for (const DeviceCommand& d : kDeviceCommands) {
        codes.insert(d.code);
        // Comparing addresses also catches duplicates: if two entries shared a code, a lookup
        // could return only one of them and the other would fail.
        EXPECT_EQ(findCommand(d.code), &d);
    }
    EXPECT_EQ(codes, (std::set<uint8_t>{0xF0, 0xF1, 0xF2, 0xF3, 0xF5, 0xF6}));
    EXPECT_EQ(findCommand(0xF4), nullptr);
}

class DeviceCommandsTest : public ::testing::Test {
protected:
    void SetUp() override { host.configure(); }
    std::vector<uint8_t> image() const { return {dev.flash().image().begin(), dev.flash().image().end()}; }

    // The device must be declared before the host, since members are initialised in declaration
    // order and the host is built from dev.
    SimulatedDevice dev;
    Host host{dev};
};

TEST_F(DeviceCommandsTest, MalformedCommandsStall) {
    struct Case {
        const char* what;
        uint8_t type;
        uint16_t wValue;
        uint16_t length;
    };
    // The code and interface 3 are correct in these rows, so a stall can come only from the field
    // named. 0x21 is a class request to an interface, host to device; 0xA1 is the same with the
    // direction bit set.
    constexpr Case kCases[] = {
        {"wValue not 0", 0x21, 1, 0},
        {"a data stage", 0x21, 0, 2},
        {"IN direction", 0xA1, 0, 0},
    };
    for (const Case& c : kCases) {
        const testing::Reply r = (c.type & 0x80) != 0
                                     ? host.in(c.type, kEraseImage, c.wValue, 3, c.length)
                                     : host.out(c.type, kEraseImage, c.wValue, 3, std::vector<uint8_t>(c.length));
        EXPECT_TRUE(r.stalled()) << c.what;
    }
    // Erase is used for these cases because its effect would show: an image still equal to the
    // factory one proves that the refused requests did nothing.
    EXPECT_EQ(image(), factoryImage(dev.config().factoryImageSize)) << "nothing was erased";
    EXPECT_TRUE(host.command(0xF4, 3).stalled()) << "not a command";
}

TEST_F(DeviceCommandsTest, EraseVerifyRestore) {
    ASSERT_TRUE(host.command(kEraseImage, 3).ok());
    EXPECT_TRUE(image().empty());
    ASSERT_TRUE(host.command(kVerifyImage, 3).ok()) << "the answer is a flag, not a stall";
    EXPECT_EQ(dev.firmwareFlags() & kFirmwareImageValid, 0u);
    // In normal mode a failed verify leaves the DFU state alone. In update mode the same command
    // moves the machine to its error state.
    EXPECT_EQ(dev.dfu().state(), DfuState::AppIdle);

    ASSERT_TRUE(host.command(kRestoreFactory, 3).ok());
    EXPECT_EQ(image(), factoryImage(dev.config().factoryImageSize));
    // No verify is sent after the restore, so restoring must itself bring the valid flag back.
    EXPECT_NE(dev.firmwareFlags() & kFirmwareImageValid, 0u);
}

TEST_F(DeviceCommandsTest, RebootWithAnErasedImageStaysInTheLoader) {
    ASSERT_TRUE(host.command(kEraseImage, 3).ok());
    // The reboot is accepted even though there is no image to start. The result shows afterwards,
    // in the mode and in the DFU error.
    ASSERT_TRUE(host.command(kRebootNormal, 0).ok());
    EXPECT_EQ(dev.mode(), Mode::UpdateOnly);
    EXPECT_EQ(dev.dfu().state(), DfuState::Error);
    EXPECT_EQ(dev.dfu().status(), DfuStatus::ErrFirmware);
}

TEST(DeviceCommandsUpdateMode, VerifyOfABadImageIsADfuError) {
    SimulatedDevice dev(*variantByName("dfu-only"));
    Host host(dev);
    host.configure();
    // A good image is verified first, so the error further down can be put down to the erase and
    // not to the command or the mode.
    ASSERT_TRUE(host.command(kVerifyImage, 0).ok());
    EXPECT_EQ(dev.dfu().state(), DfuState::Idle) << "the factory image checks";

    ASSERT_TRUE(host.command(kEraseImage, 0).ok());
    ASSERT_TRUE(host.command(kVerifyImage, 0).ok());
    const Host::DfuReport r = host.getStatus();
    EXPECT_EQ(r.state, DfuState::Error);
    EXPECT_EQ(r.status, DfuStatus::ErrVerify);
    EXPECT_EQ(dev.firmwareFlags() & kFirmwareImageValid, 0u);
}

TEST(DeviceCommandsUpdateMode, ImageCommandsWaitForAnIdleMachine) {
    SimulatedDevice dev(*variantByName("dfu-only"));
    Host host(dev);
    host.configure();
    // One 64-byte block leaves the machine in DownloadSync, waiting for the host to ask for its
    // status. The test sends no status request, so the machine stays busy while the commands are
    // tried.
    ASSERT_TRUE(host.dfuOut(DfuRequest::Download, 0, std::vector<uint8_t>(64, 1)).ok());
    for (const uint8_t code : {kEraseImage, kVerifyImage, kRestoreFactory}) {
        EXPECT_TRUE(host.command(code, 0).stalled()) << std::hex << int(code);
    }
    EXPECT_EQ(dev.dfu().state(), DfuState::DownloadSync) << "a refused command is not a DFU error";
    // The staged block and the current image are checked separately: a refused erase or restore
    // must disturb neither the download in progress nor the image already there.
    EXPECT_EQ(dev.flash().staged().size(), 64u);
    EXPECT_EQ(dev.flash().image().size(), dev.config().factoryImageSize);
    EXPECT_TRUE(host.command(kResetCounters, 0).ok()) << "counters can be reset any time";
}

}  // namespace
}  // namespace device
