// Chapter 9 requests: descriptor lengths, configuration and interface
// selection, status, endpoint halt and pipe resets, and the stalls for what
// the device does not do.
#include <gtest/gtest.h>

#include "device/descriptors.h"
#include "device_test_support.h"

namespace device {
namespace {

using testing::hexOf;
using testing::Host;

// Sends chapter 9 requests from Host to a SimulatedDevice and checks both the reply and the state
// that dev.usbState() reports afterwards. The tests follow what a host builds up: an address, a
// configuration, alternate settings, and then the halt flags and reset counts of the endpoints
// those settings open. GoogleTest makes a new fixture for each test, so the device starts
// unconfigured and a test that needs its interfaces configures it first. A refused request has to
// stall and also leave the state as it was.
class StandardRequestsTest : public ::testing::Test {
protected:
    // Must stay above host, which is built from it: members are initialised in the order they are
    // declared.
    SimulatedDevice dev;
    Host host{dev};
};

TEST_F(StandardRequestsTest, GetDescriptorLengths) {
    const size_t total = dev.descriptors().configuration.size();
    struct Case {
        const char* what;
        uint16_t wValue, wIndex, wLength;
        int expect;  // bytes returned, -1 for a stall
    };
    // wValue holds the descriptor type in its high byte and the index in its low byte. A reply is
    // the shorter of wLength and the descriptor, so 64 asked of the device descriptor gives 18 and
    // 8 gives 8. The manufacturer string is 2 header bytes and 12 UTF-16 units of 2 bytes, 26 in
    // all.
    const Case cases[] = {
        {"device, more asked than it has", 0x0100, 0, 64, 18},
        {"device, first 8 bytes", 0x0100, 0, 8, 8},
        {"device, index 1", 0x0101, 0, 18, -1},
        {"configuration header", 0x0200, 0, 9, 9},
        {"configuration, all", 0x0200, 0, 0xFFFF, static_cast<int>(total)},
        {"configuration, exactly", 0x0200, 0, static_cast<uint16_t>(total), static_cast<int>(total)},
        {"configuration, index 1", 0x0201, 0, 9, -1},
        {"languages", 0x0300, 0, 255, 4},
        {"manufacturer, English", 0x0301, 0x0409, 255, 2 + 2 * 12},
        {"manufacturer, two bytes", 0x0301, 0x0409, 2, 2},
        {"manufacturer, other language", 0x0301, 0x0407, 255, -1},
        {"string past the last", 0x0304, 0x0409, 255, -1},
        {"device qualifier: high speed only", 0x0600, 0, 10, -1},
        {"other speed configuration", 0x0700, 0, 9, -1},
        {"BOS: not a 2.1 device", 0x0F00, 0, 5, -1},
        {"zero length", 0x0100, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const testing::Reply r = host.in(0x80, 6, c.wValue, c.wIndex, c.wLength);
        if (c.expect < 0) {
            EXPECT_TRUE(r.stalled()) << c.what << ": " << hexOf(r.bytes);
        } else {
            EXPECT_TRUE(r.ok()) << c.what;
            EXPECT_EQ(r.bytes.size(), static_cast<size_t>(c.expect)) << c.what;
        }
    }
    // A descriptor read to an interface is not ours to answer.
    EXPECT_TRUE(host.in(0x81, 6, 0x2200, 0, 64).stalled());
}

TEST_F(StandardRequestsTest, ConfigurationSelection) {
    EXPECT_EQ(host.in(0x80, 8, 0, 0, 1).bytes, std::vector<uint8_t>{0});
    // Only configuration 1 exists; asking for 2 must not configure the device as a side effect.
    EXPECT_TRUE(host.out(0x00, 9, 2, 0).stalled());
    EXPECT_FALSE(dev.usbState().configured());
    EXPECT_TRUE(host.out(0x00, 9, 1, 0).ok());
    EXPECT_EQ(host.in(0x80, 8, 0, 0, 1).bytes, std::vector<uint8_t>{1});
    // Moves interface 1 off setting 0, as otherwise the reset by the next SET_CONFIGURATION could
    // not be seen.
    EXPECT_TRUE(host.setInterface(1, 1).ok());
    // Configuring again starts every interface at setting 0.
    EXPECT_TRUE(host.out(0x00, 9, 1, 0).ok());
    EXPECT_EQ(dev.usbState().alternateSetting(1), 0);
    EXPECT_TRUE(host.out(0x00, 9, 0, 0).ok());
    EXPECT_EQ(host.in(0x80, 8, 0, 0, 1).bytes, std::vector<uint8_t>{0});
    EXPECT_TRUE(host.in(0x81, 10, 0, 1, 1).stalled()) << "no interfaces when unconfigured";
}

TEST_F(StandardRequestsTest, AlternateSettings) {
    EXPECT_TRUE(host.setInterface(1, 1).stalled()) << "not configured yet";
    host.configure();
    struct Case {
        uint8_t interface, alternate;
        bool accepted;
    };
    // The rows run in order on one device, so each starts from the settings the rows before it
    // left. Interfaces 1 and 2 go to setting 1 and back; by the time {1, 2} is refused, interface
    // 1 is at 0 and has to stay there.
    constexpr Case kCases[] = {
        {1, 1, true},  {1, 0, true},  {2, 1, true},  {2, 0, true}, {1, 2, false},
        {0, 1, false}, {3, 1, false}, {4, 1, false}, {0, 0, true}, {9, 0, false},
    };
    for (const Case& c : kCases) {
        // 0xEE marks an interface the device does not have, such as 9. For it GET_INTERFACE must
        // stall too, instead of returning a setting.
        const uint8_t before = dev.usbState().alternateSetting(c.interface).value_or(0xEE);
        const testing::Reply r = host.setInterface(c.interface, c.alternate);
        EXPECT_EQ(r.ok(), c.accepted) << "interface " << int(c.interface) << " alt " << int(c.alternate);
        const uint8_t now = c.accepted ? c.alternate : before;
        if (now != 0xEE) {
            EXPECT_EQ(host.in(0x81, 10, 0, c.interface, 1).bytes, std::vector<uint8_t>{now})
                << "interface " << int(c.interface);
        } else {
            EXPECT_TRUE(host.in(0x81, 10, 0, c.interface, 1).stalled()) << "interface " << int(c.interface);
        }
    }
}

// Which settings exist comes from the configuration the device presents.
TEST(StandardRequestsLayout, SettingsOfAnExtraInterface) {
    Config c;
    // Interface 5 with endpoint 0x85 and two settings, so 0 and 1 can be selected and 2 is one too
    // many.
    c.extraInterfaces.push_back({5, {0x85}, 2});
    c.interfaces.midi = 6;
    SimulatedDevice dev(c);
    Host host(dev);
    host.configure();
    // The endpoint answers GET_STATUS before any SET_INTERFACE, since configuring has already
    // selected setting 0.
    EXPECT_EQ(host.in(0x82, 0, 0, 0x85, 2).bytes, (std::vector<uint8_t>{0, 0})) << "open in setting 0";
    EXPECT_TRUE(host.setInterface(5, 1).ok());
    EXPECT_TRUE(host.setInterface(5, 2).stalled());
    EXPECT_EQ(dev.usbState().alternateSetting(5), 1);
    EXPECT_TRUE(host.setInterface(6, 0).ok()) << "MIDI moved to 6";
    EXPECT_TRUE(host.setInterface(4, 0).stalled()) << "nothing at 4";
}

TEST_F(StandardRequestsTest, StatusAndHalt) {
    host.configure();
    EXPECT_EQ(host.in(0x80, 0, 0, 0, 2).bytes, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(host.in(0x81, 0, 0, 0, 2).bytes, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(host.in(0x82, 0, 0, 0x00, 2).bytes, (std::vector<uint8_t>{0, 0})) << "endpoint 0";
    // The playback endpoint exists only in setting 1.
    EXPECT_TRUE(host.in(0x82, 0, 0, kPlaybackEndpoint, 2).stalled());
    EXPECT_TRUE(host.out(0x02, 1, 0, kPlaybackEndpoint).stalled());
    // A CLEAR_FEATURE that stalled must not count as a pipe reset.
    EXPECT_EQ(dev.usbState().pipeResets(kPlaybackEndpoint), 0u);

    ASSERT_TRUE(host.setInterface(1, 1).ok());
    EXPECT_TRUE(host.out(0x02, 3, 0, kPlaybackEndpoint).ok());  // SET_FEATURE(ENDPOINT_HALT)
    EXPECT_EQ(host.in(0x82, 0, 0, kPlaybackEndpoint, 2).bytes, (std::vector<uint8_t>{1, 0}));
    EXPECT_TRUE(host.out(0x02, 1, 0, kPlaybackEndpoint).ok());  // CLEAR_FEATURE(ENDPOINT_HALT)
    EXPECT_EQ(host.in(0x82, 0, 0, kPlaybackEndpoint, 2).bytes, (std::vector<uint8_t>{0, 0}));
    // The MIDI endpoint is open without selecting a setting. Clearing it twice counts twice
    // although it was never halted, so the total is 1 + 2 = 3; setting a halt adds nothing.
    EXPECT_TRUE(host.out(0x02, 1, 0, kMidiInEndpoint).ok());
    EXPECT_TRUE(host.out(0x02, 1, 0, kMidiInEndpoint).ok());
    EXPECT_EQ(dev.usbState().pipeResets(kPlaybackEndpoint), 1u);
    EXPECT_EQ(dev.usbState().pipeResets(kMidiInEndpoint), 2u);
    EXPECT_EQ(dev.usbState().totalPipeResets(), 3u);

    // Selecting a setting again starts its pipes unhalted.
    EXPECT_TRUE(host.out(0x02, 3, 0, kPlaybackEndpoint).ok());
    ASSERT_TRUE(host.setInterface(1, 1).ok());
    EXPECT_FALSE(dev.usbState().halted(kPlaybackEndpoint));
}

TEST_F(StandardRequestsTest, UnsupportedRequestsStall) {
    host.configure();
    struct Case {
        const char* what;
        uint8_t type, request;
        uint16_t value, index, length;
    };
    constexpr Case kCases[] = {
        {"vendor request", 0xC0, 0x01, 0, 0, 4},
        {"vendor request out", 0x40, 0x01, 0, 0, 0},
        {"reserved request 2", 0x80, 2, 0, 0, 2},
        {"SET_DESCRIPTOR", 0x00, 7, 0x0100, 0, 0},
        {"SYNCH_FRAME", 0x82, 12, 0, kCaptureEndpoint, 2},
        {"remote wakeup (not advertised)", 0x00, 3, 1, 0, 0},
        {"test mode", 0x00, 3, 2, 0x0100, 0},
        {"class request to an endpoint", 0x22, 0x01, 0x0100, kPlaybackEndpoint, 0},
        {"class request to a missing interface", 0xA1, 0x01, 0x0100, 7, 4},
        {"SET_ADDRESS when configured", 0x00, 5, 3, 0, 0},
        {"GET_STATUS, wrong length", 0x80, 0, 0, 0, 4},
        {"SET_CONFIGURATION with a data stage", 0x00, 9, 1, 0, 1},
        {"CLEAR_FEATURE with a data stage", 0x02, 1, 0, 0x00, 2},
    };
    // One configured device takes the whole table, so a row that changed its state would also
    // disturb the rows after it.
    for (const Case& c : kCases) {
        // OUT requests carry `length` bytes of data.
        const testing::Reply r = (c.type & 0x80) != 0
                                     ? host.in(c.type, c.request, c.value, c.index, c.length)
                                     : host.out(c.type, c.request, c.value, c.index, std::vector<uint8_t>(c.length));
        EXPECT_TRUE(r.stalled()) << c.what;
    }
    // The rows include SET_ADDRESS and a malformed SET_CONFIGURATION; neither may have cost the
    // device its configuration.
    EXPECT_TRUE(dev.usbState().configured());
}

TEST_F(StandardRequestsTest, AddressBeforeConfiguration) {
    // USB addresses are 7 bits wide, so 200 is above the highest, 127. The next request shows that
    // the refusal does not block a good address.
    EXPECT_TRUE(host.out(0x00, 5, 200, 0).stalled());
    EXPECT_TRUE(host.out(0x00, 5, 7, 0).ok());
    EXPECT_EQ(dev.usbState().address(), 7);
}

TEST_F(StandardRequestsTest, ClassRequestsNeedAConfiguration) {
    // Reads the clock source's 4-byte rate: entity 0x29 in the high byte of wIndex, interface 0 in
    // the low one. The same request is sent again below, so the configuration is the only thing
    // that differs.
    EXPECT_TRUE(host.in(0xA1, 0x01, 0x0100, 0x2900, 4).stalled());
    host.configure();
    EXPECT_TRUE(host.in(0xA1, 0x01, 0x0100, 0x2900, 4).ok());
}

}  // namespace
}  // namespace device
