// Streaming set-up of the USB layer: the transfer sizes for every latency code
// and rate family, opening the streaming interfaces (rate write only when the
// device runs at another rate, capture before playback) and closing them, and
// a rate change that reopens them.
#include <gtest/gtest.h>

#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "device/descriptors.h"
#include "driver/usb/transfer_sizes.h"
#include "tests/driver_usb/usb_stack.h"
#include "tests/support/time_passing.h"

namespace velmo::testing {
namespace {

using velmo::testing::PrintTo;  // table rows print by name

using device::Fault;
using device::RequestMatch;

// Latency code -> frames per half-buffer at 44.1/48 kHz, packets per transfer,
// the smaller nominal playback packet at 44.1/48, 88.2/96 and 176.4/192 kHz
// (frames double and quadruple with the rate; the other packets carry one
// frame more), and the capture transfer length.
struct LatencyRow {
    ULONG code;
    ULONG frames;
    ULONG packets;
    ULONG bytesPerPacket[3];
    ULONG captureLength;
};

constexpr LatencyRow kLatencies[] = {
    {2, 64, 8, {64, 128, 256}, 8192},   {4, 128, 16, {64, 128, 256}, 16384},    {6, 256, 40, {48, 96, 200}, 40960},
    {8, 512, 80, {48, 96, 200}, 81920}, {10, 1024, 160, {48, 96, 200}, 163840}, {20, 2048, 320, {48, 96, 200}, 327680},
};

struct RateFamily {
    ULONG rates[2];
    ULONG factor;
};
constexpr RateFamily kFamilies[] = {{{44100, 48000}, 1}, {{88200, 96000}, 2}, {{176400, 192000}, 4}};

TEST(TransferSizes, FollowTheHalfBufferForEveryLatencyAndRate) {
    for (const LatencyRow& row : kLatencies) {
        for (size_t family = 0; family < 3; ++family) {
            for (ULONG rate : kFamilies[family].rates) {
                const ULONG frames = row.frames * kFamilies[family].factor;
                const TransferSizes sizes = computeTransferSizes(frames, rate, 2);
                SCOPED_TRACE(::testing::Message() << "latency code " << row.code << " at " << rate << " Hz");
                EXPECT_EQ(sizes.playbackPackets, row.packets);
                EXPECT_EQ(sizes.capturePackets, row.packets);
                EXPECT_EQ(sizes.playbackBytesPerPacket, row.bytesPerPacket[family]);
                EXPECT_EQ(sizes.playbackTransferLength, frames * 8) << "a nominal transfer is one half-buffer";
                EXPECT_EQ(sizes.captureBytesPerPacket, 1024u);
                EXPECT_EQ(sizes.captureTransferLength, row.captureLength);
            }
        }
    }
}

// The device drops the part frame of a packet that is not whole frames and
// counts a fault: every nominal packet is whole frames, one transfer carries
// the half-buffer exactly, and the sizes differ by one frame at most.
TEST(TransferSizes, NominalPlaybackPacketsAreWholeFramesThatAddUpToTheHalfBuffer) {
    for (const LatencyRow& row : kLatencies) {
        for (size_t family = 0; family < 3; ++family) {
            const ULONG frames = row.frames * kFamilies[family].factor;
            const TransferSizes sizes = computeTransferSizes(frames, kFamilies[family].rates[1], 2);
            SCOPED_TRACE(::testing::Message() << "latency code " << row.code << ", " << frames << " frames");
            ULONG total = 0;
            std::string odd;
            for (ULONG i = 0; i < sizes.playbackPackets; ++i) {
                const ULONG bytes = nominalPlaybackPacketBytes(sizes, i);
                if (bytes % 8 != 0 || bytes < sizes.playbackBytesPerPacket || bytes > sizes.playbackBytesPerPacket + 8)
                    odd += " packet " + std::to_string(i) + ": " + std::to_string(bytes);
                total += bytes;
            }
            EXPECT_EQ(odd, "");
            EXPECT_EQ(total, frames * 8);
            EXPECT_EQ(nominalPlaybackPacketBytes(sizes, sizes.playbackPackets), 0u) << "no packet past the last";
        }
    }
}

TEST(TransferSizes, InputsNoTransferFitsGiveNothingToStream) {
    struct Case {
        ULONG frames;
        ULONG rate;
    };
    constexpr Case kCases[] = {
        {256, 0},        // no rate yet
        {256, 99},       // below 100 Hz the per-100 divisor is zero
        {0, 48000},      // no half-buffer
        {64, 384000},    // half a millisecond: not one whole millisecond of packets
        {65536, 44100},  // more packets than a transfer buffer holds
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(computeTransferSizes(c.frames, c.rate, 2), TransferSizes{})
            << c.frames << " frames at " << c.rate << " Hz";
    }
}

class UsbStreamingInterfaces : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sim.init(), STATUS_SUCCESS) << sim.transcript();
        sim.device().clearTranscript();
    }

    // The SET_INTERFACE transfers since the last clear, as "interface/alternate".
    std::vector<std::string> selections() {
        std::vector<std::string> out;
        for (const auto& r : sim.device().transcript().filter({0x01, 0x0B, {}, {}})) {
            out.push_back(std::to_string(r.setup.wIndex) + "/" + std::to_string(r.setup.wValue));
        }
        return out;
    }

    SimulatedUsb sim;
};

// The sizes are those of the latency table's rows: 256 frames at 44.1 kHz is
// code 6 (40 packets, 48-byte nominal packets), 2048 frames at 96 kHz is code
// 10 at twice the rate (160 packets).
TEST_F(UsbStreamingInterfaces, InitSizesTransfersFromTheAdapter) {
    const TransferSizes atInit = sim.usb().CurrentTransferSizes();
    EXPECT_EQ(atInit.playbackPackets, 40u);
    EXPECT_EQ(atInit.playbackBytesPerPacket, 48u);
    EXPECT_EQ(atInit.playbackTransferLength, 256u * 8);
    EXPECT_EQ(atInit.captureTransferLength, 40u * 1024);
    sim.adapter().rate = 96000;
    sim.adapter().frames = 2048;
    EXPECT_EQ(sim.usb().ComputeTransferSizes(), STATUS_SUCCESS);
    EXPECT_EQ(sim.usb().CurrentTransferSizes().playbackPackets, 160u);
    EXPECT_EQ(sim.usb().CurrentTransferSizes().playbackTransferLength, 2048u * 8);
    EXPECT_TRUE(sim.device().transcript().empty()) << "closed interfaces stay closed\n" << sim.transcript();
}

struct OpenCase {
    const char* name;
    ULONG adapterRate;
    std::vector<uint8_t> rateWrite;  // empty: the device already runs at the adapter's rate
};

class UsbOpenAtRate : public UsbStreamingInterfaces, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(UsbOpenAtRate, WritesTheRateOnlyWhenTheDeviceRunsAnother) {
    const OpenCase& c = GetParam();
    sim.adapter().rate = c.adapterRate;
    ASSERT_EQ(sim.usb().OpenStreamingInterfaces(), STATUS_SUCCESS) << sim.transcript();
    EXPECT_TRUE(sim.usb().StreamingInterfacesOpen());

    const auto writes = sim.device().transcript().filter(kRateSet);
    if (c.rateWrite.empty()) {
        EXPECT_TRUE(writes.empty()) << sim.transcript();
    } else {
        ASSERT_EQ(writes.size(), 1u) << sim.transcript();
        EXPECT_EQ(device::hex(writes[0].data), device::hex(c.rateWrite));
    }
    EXPECT_EQ(sim.device().sampleRate(), c.adapterRate);
    // Capture first: playback packets follow what capture delivers.
    EXPECT_EQ(selections(), (std::vector<std::string>{"2/1", "1/1"}));
    EXPECT_EQ(pipeAddresses(sim.usb()),
              (std::vector<uint8_t>{device::kPlaybackEndpoint, device::kCaptureEndpoint, device::kMidiOutEndpoint}));
}

const OpenCase kOpenCases[] = {
    {"SameRate", 44100, {}},
    {"Rate96000", 96000, {0x00, 0x77, 0x01, 0x00}},
    {"Rate192000", 192000, {0x00, 0xEE, 0x02, 0x00}},
};

INSTANTIATE_TEST_SUITE_P(Rates, UsbOpenAtRate, ::testing::ValuesIn(kOpenCases), CaseName());

TEST_F(UsbStreamingInterfaces, CloseReturnsBothToTheIdleSettingPlaybackFirst) {
    ASSERT_EQ(sim.usb().OpenStreamingInterfaces(), STATUS_SUCCESS);
    sim.device().clearTranscript();
    ASSERT_EQ(sim.usb().CloseStreamingInterfaces(), STATUS_SUCCESS);
    EXPECT_FALSE(sim.usb().StreamingInterfacesOpen());
    EXPECT_EQ(selections(), (std::vector<std::string>{"1/0", "2/0"}));
    EXPECT_EQ(sim.device().usbState().alternateSetting(1), 0);
    EXPECT_EQ(sim.device().usbState().alternateSetting(2), 0);

    sim.device().clearTranscript();
    EXPECT_EQ(sim.usb().CloseStreamingInterfaces(), STATUS_SUCCESS);
    EXPECT_TRUE(sim.device().transcript().empty()) << "closing closed interfaces sends nothing";
}

TEST_F(UsbStreamingInterfaces, OpenStopsAtTheFirstRefusal) {
    sim.device().faults().add(Fault::stall(setInterface(2, 1)));
    EXPECT_NE(sim.usb().OpenStreamingInterfaces(), STATUS_SUCCESS);
    EXPECT_FALSE(sim.usb().StreamingInterfacesOpen());
    EXPECT_EQ(selections(), (std::vector<std::string>{"2/1"})) << sim.transcript();
    // Nothing was opened, so there is nothing to close.
    sim.device().clearTranscript();
    EXPECT_EQ(sim.usb().CloseStreamingInterfaces(), STATUS_SUCCESS);
    EXPECT_TRUE(selections().empty());
}

TEST_F(UsbStreamingInterfaces, OpenGoesOnWhenTheRateCannotBeRead) {
    sim.device().faults().add(Fault::stall(kRateCur));
    sim.adapter().rate = 44100;
    ASSERT_EQ(sim.usb().OpenStreamingInterfaces(), STATUS_SUCCESS) << sim.transcript();
    // An unreadable rate reads as 0, so the adapter's rate is written.
    EXPECT_EQ(sim.device().transcript().count(kRateSet), 1u) << sim.transcript();
}

TEST_F(UsbStreamingInterfaces, CloseTriesBothInterfacesAndReportsTheFirstRefusal) {
    ASSERT_EQ(sim.usb().OpenStreamingInterfaces(), STATUS_SUCCESS);
    sim.device().faults().add(Fault::stall(setInterface(1, 0)));
    sim.device().clearTranscript();
    EXPECT_EQ(statusText(sim.usb().CloseStreamingInterfaces()), statusText(usb::statusForUsbd(USBD_STATUS_STALL_PID)));
    EXPECT_EQ(selections(), (std::vector<std::string>{"1/0", "2/0"}));
    EXPECT_EQ(sim.device().usbState().alternateSetting(2), 0);
    EXPECT_FALSE(sim.usb().StreamingInterfacesOpen());
}

TEST_F(UsbStreamingInterfaces, ARefusedRateWriteFailsTheOpenBeforeAnyInterfaceIsSelected) {
    // Streaming at the device's old rate would play at the wrong pitch.
    sim.device().faults().add(Fault::stall(kRateSet));
    sim.adapter().rate = 96000;
    EXPECT_EQ(statusText(sim.usb().OpenStreamingInterfaces()), statusText(STATUS_DEVICE_DATA_ERROR));
    EXPECT_FALSE(sim.usb().StreamingInterfacesOpen());
    EXPECT_TRUE(selections().empty()) << sim.transcript();
    EXPECT_EQ(sim.device().sampleRate(), 44100u);
}

TEST_F(UsbStreamingInterfaces, ARefusedSecondSelectionTakesTheFirstInterfaceBackToIdle) {
    sim.device().faults().add(Fault::stall(setInterface(1, 1)));
    EXPECT_EQ(statusText(sim.usb().OpenStreamingInterfaces()), statusText(usb::statusForUsbd(USBD_STATUS_STALL_PID)));
    EXPECT_FALSE(sim.usb().StreamingInterfacesOpen());
    EXPECT_EQ(selections(), (std::vector<std::string>{"2/1", "1/1", "2/0"})) << sim.transcript();
    EXPECT_EQ(sim.device().usbState().alternateSetting(1), 0);
    EXPECT_EQ(sim.device().usbState().alternateSetting(2), 0);
}

TEST_F(UsbStreamingInterfaces, ARateChangeWhoseReopeningFailsSaysSoAndLeavesNothingOpen) {
    ASSERT_EQ(sim.usb().OpenStreamingInterfaces(), STATUS_SUCCESS);
    sim.device().faults().add(Fault::stall(setInterface(2, 1)));
    sim.adapter().rate = 48000;
    EXPECT_EQ(statusText(sim.usb().ComputeTransferSizes()), statusText(usb::statusForUsbd(USBD_STATUS_STALL_PID)));
    EXPECT_FALSE(sim.usb().StreamingInterfacesOpen());
    EXPECT_EQ(sim.device().usbState().alternateSetting(1), 0);
    EXPECT_EQ(sim.device().usbState().alternateSetting(2), 0);
}

TEST_F(UsbStreamingInterfaces, SizesNothingCanStreamWithAreAFailure) {
    sim.adapter().rate = 0;
    EXPECT_EQ(statusText(sim.usb().ComputeTransferSizes()), statusText(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(sim.usb().CurrentTransferSizes(), TransferSizes{});
}

TEST_F(UsbStreamingInterfaces, RateChangeWhileOpenClosesAndReopensAtTheNewRate) {
    ASSERT_EQ(sim.usb().OpenStreamingInterfaces(), STATUS_SUCCESS);
    sim.device().clearTranscript();
    sim.adapter().rate = 48000;
    ASSERT_EQ(sim.usb().ComputeTransferSizes(), STATUS_SUCCESS);
    EXPECT_EQ(selections(), (std::vector<std::string>{"1/0", "2/0", "2/1", "1/1"})) << sim.transcript();
    EXPECT_EQ(sim.device().sampleRate(), 48000u);
    EXPECT_TRUE(sim.usb().StreamingInterfacesOpen());
    // 256 frames at 48 kHz last 5.3 ms: 40 packets, 6 or 7 frames in each.
    EXPECT_EQ(sim.usb().CurrentTransferSizes().playbackPackets, 40u);
    EXPECT_EQ(sim.usb().CurrentTransferSizes().playbackBytesPerPacket, 48u);
    EXPECT_EQ(sim.usb().CurrentTransferSizes().playbackTransferLength, 256u * 8);
}

// What the device receives while the USB layer streams: the sizes reach the
// cable as packets, and those are what must be right. Every 125 us packet
// carries whole frames (the device drops a part frame and counts a fault),
// every second of them carries the rate's frames, and every capture packet
// offers the device the room of its largest packet.
class PacketTap final : public usb::DeviceBackend {
public:
    explicit PacketTap(device::SimulatedDevice& device) : device_(device) {}

    usb::ControlOutcome control(const usb::SetupPacket& setup, std::span<uint8_t> data) override {
        return device_.control(setup, data);
    }
    void attach(usb::BusPort* port) override { device_.attach(port); }
    void idle() override { device_.idle(); }
    void microframe(uint64_t number) override { device_.microframe(number); }
    usb::PacketOutcome isochronousIn(uint8_t endpoint, uint64_t number, std::span<uint8_t> data) override {
        {
            std::lock_guard guard(lock_);
            if (endpoint == device::kCaptureEndpoint) captureRoom_.push_back(data.size());
        }
        return device_.isochronousIn(endpoint, number, data);
    }
    void isochronousOut(uint8_t endpoint, uint64_t number, std::span<const uint8_t> data) override {
        {
            std::lock_guard guard(lock_);
            if (endpoint == device::kPlaybackEndpoint) playback_.push_back(data.size());
        }
        device_.isochronousOut(endpoint, number, data);
    }
    usb::PacketOutcome bulkIn(uint8_t endpoint, std::span<uint8_t> data) override {
        return device_.bulkIn(endpoint, data);
    }
    usb::PacketOutcome bulkOut(uint8_t endpoint, std::span<const uint8_t> data) override {
        return device_.bulkOut(endpoint, data);
    }

    // Lengths in bytes, in the order the packets came.
    std::vector<size_t> playback() const {
        std::lock_guard guard(lock_);
        return playback_;
    }
    std::vector<size_t> captureRoom() const {
        std::lock_guard guard(lock_);
        return captureRoom_;
    }

private:
    device::SimulatedDevice& device_;
    mutable std::mutex lock_;
    std::vector<size_t> playback_;
    std::vector<size_t> captureRoom_;
};

struct StreamCase {
    const char* name;
    ULONG rate;
    ULONG frames;  // the adapter's half-buffer
};

class UsbPacketsAtRate : public ::testing::TestWithParam<StreamCase> {
protected:
    device::SimulatedDevice device;
    PacketTap tap{device};
    UsbStack stack{tap};
};

TEST_P(UsbPacketsAtRate, TheDeviceReceivesWholeFramesAtTheRate) {
    const StreamCase& c = GetParam();
    constexpr size_t kFrameBytes = 2 * 4;  // two channels of 32-bit samples
    constexpr size_t kPacketsPerSecond = 8000;
    stack.adapter().rate = c.rate;
    stack.adapter().frames = c.frames;
    ASSERT_EQ(stack.init(), STATUS_SUCCESS);
    ASSERT_EQ(stack.usb().OpenStreamingInterfaces(), STATUS_SUCCESS);
    ASSERT_EQ(stack.usb().StartIsochronous(), STATUS_SUCCESS);
    // A quarter second to settle, then two whole seconds to measure.
    stack.clock().advance(km::Nanoseconds(kPacketsPerSecond / 4 + 2 * kPacketsPerSecond) * 125 * km::kMicrosecond);
    whileTimePasses(
        &stack.clock(), [&] { stack.usb().StopIsochronous(); }, "stopping the stream");

    const std::vector<size_t> playback = tap.playback();
    ASSERT_GE(playback.size(), kPacketsPerSecond / 4 + 2 * kPacketsPerSecond);
    std::string odd;
    for (size_t i = 0; i < playback.size() && odd.size() < 200; ++i)
        if (playback[i] % kFrameBytes != 0) odd += " packet " + std::to_string(i) + ": " + std::to_string(playback[i]);
    EXPECT_EQ(odd, "") << "packets that are not whole frames";
    for (size_t second = 0; second < 2; ++second) {
        const auto from = playback.begin() + ptrdiff_t(kPacketsPerSecond / 4 + second * kPacketsPerSecond);
        const size_t bytes = std::accumulate(from, from + ptrdiff_t(kPacketsPerSecond), size_t(0));
        // The feedback follows capture, which the device's sample clock paces:
        // a second of packets carries the rate's frames, give or take the one
        // frame a packet boundary splits.
        EXPECT_NEAR(double(bytes / kFrameBytes), double(c.rate), 1.0) << "second " << second;
    }
    const std::vector<size_t> room = tap.captureRoom();
    ASSERT_FALSE(room.empty());
    EXPECT_EQ(*std::min_element(room.begin(), room.end()), 1024u);
    EXPECT_EQ(*std::max_element(room.begin(), room.end()), 1024u);
}

// Each family's rates and the shortest, a middle and the longest half-buffer.
const StreamCase kStreamCases[] = {
    {"Rate44100Code2", 44100, 64},    {"Rate48000Code6", 48000, 256},   {"Rate88200Code8", 88200, 1024},
    {"Rate96000Code20", 96000, 4096}, {"Rate176400Code4", 176400, 512}, {"Rate192000Code10", 192000, 4096},
};

INSTANTIATE_TEST_SUITE_P(Rates, UsbPacketsAtRate, ::testing::ValuesIn(kStreamCases), CaseName());

}  // namespace
}  // namespace velmo::testing
