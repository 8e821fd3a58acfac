// Leaving and rejoining the bus: what triggers it, that it happens only from
// idle() and in the order disconnect - new descriptors - connect, that the
// device comes back with power-on state, and that a port which enumerates
// from inside its callback is safe.
#include <gtest/gtest.h>

#include "device/audio_controls.h"
#include "device/descriptors.h"
#include "device/device_commands.h"
#include "device/variants.h"
#include "device_test_support.h"

namespace device {
namespace {

using testing::Host;
using testing::RecordingPort;

// Sends reboot requests to a simulated device and checks the calls its attached RecordingPort
// notes down, as strings such as "connected:normal". A request that control() accepts only marks
// the reboot as pending; idle() then carries it out, naming the old mode on disconnect and the new
// one on connect. The first test calls control() and idle() by hand to see these steps apart,
// while later ones go through Host, where the port has already been called when a command returns.
struct Trigger {
    const char* what;
    const char* variant;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    Mode after;
};

// The wIndex of a request that has to name the update interface depends on the layout: 3 in the
// default one, 4 in the gapped one, 0 in dfu-only. The reboot-normal rows use interface 0 in both
// modes.
constexpr Trigger kTriggers[] = {
    {"DETACH", "default", 0x00, 1000, 3, Mode::UpdateOnly},
    {"reboot-update from normal", "default", kRebootUpdate, 0, 3, Mode::UpdateOnly},
    {"reboot-normal from normal", "default", kRebootNormal, 0, 0, Mode::Normal},
    {"reboot-normal from update", "dfu-only", kRebootNormal, 0, 0, Mode::Normal},
    {"reboot-update from update", "dfu-only", kRebootUpdate, 0, 0, Mode::UpdateOnly},
    {"DETACH, gapped layout", "gapped-interfaces", 0x00, 1000, 4, Mode::UpdateOnly},
};

TEST(Reenumeration, OnlyFromIdleAndInOrder) {
    for (const Trigger& t : kTriggers) {
        SCOPED_TRACE(t.what);
        SimulatedDevice dev(*variantByName(t.variant));
        RecordingPort port(dev);
        dev.attach(&port);
        Host host(dev);
        host.configure();
        // Kept because the disconnect event names the mode being left, which dev.mode() no longer
        // gives after idle().
        const Mode before = dev.mode();

        std::vector<uint8_t> none;
        // Goes straight to the device instead of through Host, so that idle() has not run yet and
        // the pending state can be seen.
        ASSERT_EQ(dev.control({0x21, t.bRequest, t.wValue, t.wIndex, 0}, none).result, usb::TransferResult::Ok);
        EXPECT_TRUE(port.events.empty()) << "the port was called from inside control()";
        EXPECT_TRUE(dev.rebootPending());
        std::vector<uint8_t> buffer(18);
        EXPECT_EQ(dev.control({0x80, 6, 0x0100, 0, 18}, buffer).result, usb::TransferResult::NoResponse)
            << "a device leaving the bus answers nothing";

        dev.idle();
        const std::vector<std::string> want{std::string("disconnected:") + toString(before),
                                            std::string("connected:") + toString(t.after)};
        EXPECT_EQ(port.events, want);
        EXPECT_EQ(dev.mode(), t.after);
        // Power-on was the first boot, so one re-enumeration makes two.
        EXPECT_EQ(dev.boots(), 2u);
        EXPECT_FALSE(dev.rebootPending());
        EXPECT_FALSE(dev.usbState().configured()) << "a new device starts unconfigured";
        dev.idle();
        EXPECT_EQ(port.events.size(), 2u) << "one request, one re-enumeration";
    }
}

TEST(Reenumeration, ComesBackWithPowerOnState) {
    SimulatedDevice dev;
    RecordingPort port(dev);
    dev.attach(&port);
    Host host(dev);
    host.configure();
    // 0x80, 0xBB is 0x0000BB80 in little-endian order, 48000 Hz, which differs from the 44100
    // expected after the reboot.
    ASSERT_TRUE(host.out(0x21, kRequestCur, 0x0100, kClockSourceId << 8, {0x80, 0xBB, 0x00, 0x00}).ok());
    ASSERT_TRUE(host.out(0x21, kRequestCur, 0x0101, kCaptureFeatureUnit << 8, {1}).ok());
    // 0xF600 as a signed 16-bit value is -2560, or -10 dB in the 1/256 dB steps of USB audio; the
    // reboot must bring it back to 0.
    ASSERT_TRUE(host.out(0x21, kRequestCur, 0x0202, kPlaybackFeatureUnit << 8, {0x00, 0xF6}).ok());
    dev.statusWords().add(StatusWord::StreamFaults, 3);
    const size_t transfers = dev.transcript().size();

    ASSERT_TRUE(host.command(kRebootNormal, 0).ok());
    EXPECT_EQ(port.events.size(), 2u);
    EXPECT_EQ(dev.sampleRate(), 44100u);
    EXPECT_FALSE(dev.mute(kCaptureFeatureUnit, 1));
    EXPECT_EQ(dev.volume(kPlaybackFeatureUnit, 2), 0);
    EXPECT_EQ(dev.statusWords().get(StatusWord::StreamFaults), 0u);
    // What the device saw is history, not state.
    EXPECT_EQ(dev.rateWrites(), 1u);
    // The one extra record is the reboot command itself; those before it outlive the reboot.
    EXPECT_EQ(dev.transcript().size(), transfers + 1);
}

TEST(Reenumeration, ManifestationRebootsIntoTheNewImage) {
    SimulatedDevice dev(*variantByName("dfu-only"));
    RecordingPort port(dev);
    dev.attach(&port);
    Host host(dev);
    host.configure();
    const std::vector<uint8_t> image = makeFirmwareImage(std::vector<uint8_t>(40, 0x5A));
    ASSERT_TRUE(host.dfuOut(DfuRequest::Download, 0, image).ok());
    // In DFU 1.1 the status request after a block is what starts the busy phase, so it has to come
    // before the clock is moved on by the poll time.
    host.getStatus();
    dev.clock().advanceMs(dev.config().blockPollMs);
    ASSERT_EQ(host.getStatus().state, DfuState::DownloadIdle);
    // A download without data ends the transfer, and the status request after it enters
    // manifestation.
    ASSERT_TRUE(host.dfuOut(DfuRequest::Download, 1).ok());
    ASSERT_EQ(host.getStatus().state, DfuState::Manifest);
    EXPECT_TRUE(port.events.empty()) << "still manifesting";

    dev.clock().advanceMs(dev.config().manifestPollMs);
    EXPECT_TRUE(host.getStatus().ok == false) << "waiting for its reset, it answers nothing";
    EXPECT_EQ(port.events, (std::vector<std::string>{"disconnected:update-only", "connected:normal"}));
    EXPECT_EQ(std::vector<uint8_t>(dev.flash().image().begin(), dev.flash().image().end()), image);
}

TEST(Reenumeration, PortMayEnumerateFromItsCallback) {
    SimulatedDevice dev(*variantByName("dfu-only"));
    RecordingPort port(dev);
    dev.attach(&port);
    Host host(dev);
    host.configure();

    // On the first connect the "bus" reads the new device descriptor, configures
    // and detaches straight away; the device handles that detach after the
    // callback returns.
    std::vector<uint8_t> seenClass;
    int connects = 0;
    port.onConnect = [&] {
        // Only the first connect acts. The detach below leads to a second connect, and without
        // this guard each connect would ask for another detach.
        if (connects++ != 0) {
            return;
        }
        // Byte 4 of a device descriptor is bDeviceClass. Reading it here shows that the
        // descriptors were swapped before the port was told of the connect.
        seenClass.push_back(host.descriptor(kDeviceDescriptor).bytes.at(4));
        host.configure();
        host.dfuOut(DfuRequest::Detach, 100);
        port.events.push_back("callback-returned");
    };
    ASSERT_TRUE(host.command(kRebootNormal, 0).ok());
    EXPECT_EQ(seenClass, std::vector<uint8_t>{0xEF}) << "the normal device descriptor, already in place";
    // The second re-enumeration waits for the callback to return: no nesting.
    EXPECT_EQ(port.events,
              (std::vector<std::string>{"disconnected:update-only", "connected:normal", "callback-returned",
                                        "disconnected:normal", "connected:update-only"}));
    EXPECT_EQ(dev.mode(), Mode::UpdateOnly);
}

TEST(Reenumeration, ReplugIsAPowerCycle) {
    SimulatedDevice dev(*variantByName("dfu-only"));
    RecordingPort port(dev);
    Host host(dev);
    host.configure();
    ASSERT_TRUE(host.command(kRebootNormal, 0).ok());  // no port yet: it just reboots
    ASSERT_EQ(dev.mode(), Mode::Normal);

    dev.attach(&port);
    // Power-on and the reboot command make two boots; attaching the first port adds none.
    EXPECT_EQ(dev.boots(), 2u) << "the first plug-in is not a power cycle";
    EXPECT_EQ(dev.mode(), Mode::Normal);
    // Detaching is the unplugging; the attach after it restarts the device, which loses the Normal
    // mode it had been rebooted into.
    dev.attach(nullptr);
    dev.attach(&port);
    EXPECT_EQ(dev.boots(), 3u);
    EXPECT_EQ(dev.mode(), Mode::UpdateOnly) << "power-on is the configured start mode";
    EXPECT_TRUE(port.events.empty());
}

}  // namespace
}  // namespace device
