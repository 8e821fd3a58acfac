// Fault injection: when a fault fires (skip, count, always), what each kind
// does to a transfer, that a refused request has no effect, and a stall in the
// middle of a download with the host's recovery.
#include <gtest/gtest.h>

#include "device/descriptors.h"
#include "device/faults.h"
#include "device/variants.h"
#include "device_test_support.h"

namespace device {
namespace {

using testing::hexOf;
using testing::Host;

// Checks fault injection from the inside out: FaultInjector::consider() alone on a stream of
// requests, then RequestMatch field by field, then faults in a whole SimulatedDevice as a Host
// sees them. A fault reaches a device through dev.faults() while it runs or through Config::faults
// before it is built. Besides the reply, the device tests look at the state left behind, such as
// the configuration, the sample rate or the staged flash, since that shows whether the request got
// through.
TEST(FaultInjector, FiresAfterSkipForItsCount) {
    struct Case {
        uint32_t skip;
        std::optional<uint32_t> times;
        const char* pattern;  // one char per matching request: x fired, . passed
    };
    // For {2, 3} two matching requests pass, the next three fault and the rest pass again. No
    // value for times means no limit, while 0 means the fault never fires.
    const Case cases[] = {
        {0, 1, "x......."},
        {4, 1, "....x..."},
        {2, 3, "..xxx..."},
        {0, std::nullopt, "xxxxxxxx"},
        {1, std::nullopt, ".xxxxxxx"},
        {0, 0, "........"},
    };
    const usb::SetupPacket hit{0x21, 0x01, 0, 3, 64};
    const usb::SetupPacket miss{0xA1, 0x03, 0, 2, 6};
    for (const Case& c : cases) {
        FaultInjector f;
        Fault fault = Fault::stall(RequestMatch::request(0x21, 0x01)).after(c.skip);
        fault.times = c.times;
        f.add(fault);
        // It matches index 2 only, so hit, with index 3, must neither trigger it nor be affected
        // by it.
        f.add(Fault::noResponse({{}, {}, {}, uint16_t{2}}).always());  // a second fault on other requests
        std::string got;
        for (int i = 0; i < 8; ++i) {
            // Sent between the hits to show that a request that does not match uses up neither
            // skip nor times.
            EXPECT_FALSE(f.consider({0x80, 6, 0x0100, 0, 18})) << "unrelated request";
            const std::optional<Fault> fired = f.consider(hit);
            got += fired && fired->kind == FaultKind::Stall ? 'x' : '.';
        }
        EXPECT_EQ(got, c.pattern) << fault.toString();
        EXPECT_EQ(f.consider(miss)->kind, FaultKind::NoResponse);
    }
}

TEST(RequestMatch, WildcardsAndFields) {
    const usb::SetupPacket s{0xA1, 0x01, 0x0100, 0x2900, 4};
    struct Case {
        RequestMatch m;
        bool matches;
    };
    // Empty braces leave a field open. Each failing row sets just one field, and sets it wrong, so
    // every field's comparison is tested on its own.
    const Case cases[] = {
        {RequestMatch::any(), true},   {{0xA1, 0x01, 0x0100, 0x2900}, true}, {{0xA1, {}, {}, {}}, true},
        {{0x21, {}, {}, {}}, false},   {{{}, 0x02, {}, {}}, false},          {{{}, {}, 0x0101, {}}, false},
        {{{}, {}, {}, 0x2901}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.m.matches(s), c.matches) << c.m.toString();
    }
}

class FaultsTest : public ::testing::Test {
protected:
    SimulatedDevice dev;
    Host host{dev};
};

TEST_F(FaultsTest, EachKindShapesTheTransfer) {
    // The index is left open, so the faults match whatever language the request carries.
    const RequestMatch deviceDescriptor{0x80, 6, 0x0100, {}};
    dev.faults().add(Fault::stall(deviceDescriptor));
    dev.faults().add(Fault::noResponse(deviceDescriptor));
    dev.faults().add(Fault::shortReply(deviceDescriptor, 8));
    dev.faults().add(Fault::wrongDescriptorType(deviceDescriptor));
    // Faults that match together take turns, first come first fired.
    EXPECT_TRUE(host.descriptor(kDeviceDescriptor).stalled());
    EXPECT_TRUE(host.descriptor(kDeviceDescriptor).unanswered());
    const testing::Reply shortened = host.descriptor(kDeviceDescriptor);
    EXPECT_TRUE(shortened.ok());
    EXPECT_EQ(shortened.bytes.size(), 8u);
    const testing::Reply wrong = host.descriptor(kDeviceDescriptor);
    // The length stays at the full 18 bytes; only byte 1, the descriptor type, is changed.
    ASSERT_EQ(wrong.bytes.size(), 18u);
    EXPECT_EQ(wrong.bytes[1], kConfigurationDescriptor) << hexOf(wrong.bytes);
    EXPECT_EQ(host.descriptor(kDeviceDescriptor).bytes, dev.descriptors().device) << "all spent";
    EXPECT_EQ(dev.faults().totalFired(), 4u);

    // Five requests were made, but the last got the real descriptor, so four records are marked.
    size_t faulted = 0;
    for (const TransferRecord& r : dev.transcript().all()) {
        faulted += r.faulted ? 1 : 0;
    }
    EXPECT_EQ(faulted, 4u) << dev.transcript().toString();
}

TEST_F(FaultsTest, ARefusedRequestHasNoEffect) {
    dev.faults().add(Fault::stall(RequestMatch::request(0x00, 9)));
    dev.faults().add(Fault::noResponse(RequestMatch::request(0x00, 9)));
    EXPECT_TRUE(host.out(0x00, 9, 1, 0).stalled());
    EXPECT_TRUE(host.out(0x00, 9, 1, 0).unanswered());
    EXPECT_FALSE(dev.usbState().configured());
    // The same request as the two before it; it now works because each fault fired once.
    EXPECT_TRUE(host.out(0x00, 9, 1, 0).ok());
    EXPECT_TRUE(dev.usbState().configured());
}

TEST_F(FaultsTest, AShortOutTransferReachesTheDeviceCut) {
    host.configure();
    dev.faults().add(Fault::shortReply(RequestMatch::request(0x21, 0x01), 2));
    // The four bytes are 0x0000BB80, or 48000 Hz. The fault only cuts the data to two bytes; the
    // stall is the device's own answer to them, and the rate stays at 44100.
    EXPECT_TRUE(host.out(0x21, 0x01, 0x0100, 0x2900, {0x80, 0xBB, 0, 0}).stalled()) << "two bytes are no rate";
    EXPECT_EQ(dev.sampleRate(), 44100u);
    EXPECT_EQ(dev.transcript().back().data, (std::vector<uint8_t>{0x80, 0xBB, 0, 0})) << "as the host sent it";
}

TEST(FaultsFromConfig, StallTheFifthDownloadThenRecover) {
    Config c = *variantByName("dfu-only");
    // With no block time, a single GETSTATUS goes from DownloadSync to DownloadIdle and the clock
    // need not move.
    c.blockPollMs = 0;
    // Skipping four lets blocks 0 to 3 through and stalls block 4.
    c.faults.push_back(Fault::stall(RequestMatch::request(0x21, 0x01)).after(4));
    SimulatedDevice dev(c);
    Host host(dev);
    host.configure();
    std::vector<uint8_t> block(64, 0x11);
    for (uint16_t n = 0; n < 4; ++n) {
        ASSERT_TRUE(host.dfuOut(DfuRequest::Download, n, block).ok()) << n;
        ASSERT_EQ(host.getStatus().state, DfuState::DownloadIdle);
    }
    EXPECT_TRUE(host.dfuOut(DfuRequest::Download, 4, block).stalled());
    // As a stall of its own would have: dfuERROR, and the block was not taken.
    const Host::DfuReport r = host.getStatus();
    EXPECT_EQ(r.state, DfuState::Error);
    EXPECT_EQ(r.status, DfuStatus::ErrStalledPacket);
    // Four blocks of 64, so 256 bytes: the stalled fifth added nothing.
    EXPECT_EQ(dev.flash().staged().size(), 4u * 64);
    EXPECT_EQ(dev.faults().fired(0), 1u);

    ASSERT_TRUE(host.dfuOut(DfuRequest::ClearStatus).ok());
    EXPECT_EQ(host.getStatus().state, DfuState::Idle);
    EXPECT_TRUE(dev.flash().staged().empty()) << "the broken download is dropped";
    // Numbering starts again at 0, since Idle accepts no other first block.
    EXPECT_TRUE(host.dfuOut(DfuRequest::Download, 0, block).ok()) << "a fresh download";
}

}  // namespace
}  // namespace device
