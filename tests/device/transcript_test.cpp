// The transcript: both directions recorded as they crossed the cable, queries
// by request fields, and the printed form failure messages use.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "device_test_support.h"

namespace device {
namespace {

using testing::Host;

TEST(Transcript, RecordsQueriesAndPrints) {
    SimulatedDevice dev;
    Host host(dev);
    host.descriptor(0x01, 0, 64);  // the device has 18
    host.configure();
    host.out(0x21, 0x01, 0x0100, 0x2900, {0x80, 0xBB, 0x00, 0x00});
    host.in(0xA1, 0x01, 0x0100, 0x2900, 3);  // wrong size: stalls

    const Transcript& t = dev.transcript();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t.all()[0].data, dev.descriptors().device) << "IN: what the device returned";
    EXPECT_EQ(t.all()[2].data, (std::vector<uint8_t>{0x80, 0xBB, 0x00, 0x00})) << "OUT: what the host sent";
    EXPECT_TRUE(t.all()[3].data.empty());
    EXPECT_EQ(t.all()[3].outcome.result, usb::TransferResult::Stall);

    EXPECT_EQ(t.count({{}, 0x01, {}, 0x2900}), 2u);
    EXPECT_EQ(t.count({0x21, {}, {}, {}}), 1u);
    const std::vector<TransferRecord> clock = t.filter({{}, {}, {}, 0x2900});
    ASSERT_EQ(clock.size(), 2u);
    EXPECT_EQ(clock[0].toString(), "21 01 0100 2900 0004 -> ok 4 [normal] : 80 bb 00 00");
    EXPECT_EQ(clock[1].toString(), "a1 01 0100 2900 0003 -> stall [normal]");
    const std::string printed = t.toString();
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 4) << printed;

    dev.clearTranscript();
    EXPECT_TRUE(dev.transcript().empty());
}

}  // namespace
}  // namespace device
