// A hundred start and stop cycles of each direction and of both, with rate
// and latency changes between them: every cycle starts the device and stops
// it again, every open stream holds the rate and latency, nothing is left
// allocated, and the calls never wait for ever (the manual clock would stop
// the test with a message).
#include <gtest/gtest.h>

#include <string>

#include "common/rates.h"
#include "platform/km/pool.h"
#include "tests/wave_system/system_rig.h"

namespace wavetest {
namespace {

using audio::Direction;
using audio::Format;

class Cycles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(system.rig.start(), STATUS_SUCCESS);
        adapter = system.rig.adapter();
        ASSERT_NE(adapter, nullptr);
    }
    bool streaming() {
        const auto& usb = system.rig.device().usbState();
        return usb.alternateSetting(1) == 1 && usb.alternateSetting(2) == 1;
    }

    SystemRig system{"loopback"};
    IAdapterCommon* adapter = nullptr;
};

TEST_F(Cycles, AHundredStartsAndStopsOfEachDirectionAndBothLeaveNothingBehind) {
    constexpr uint32_t kRates[] = {44100, 48000, 96000, 192000};
    const km::pool::Books before = km::pool::books();
    for (int cycle = 0; cycle < 100; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const uint32_t rate = kRates[cycle % 4];
        const ULONG code = velmo::kLatencyCodes[size_t(cycle / 4) % velmo::kLatencyCodes.size()].code;
        // Free between cycles: rate and latency move.
        ASSERT_EQ(adapter->ChangeSampleRate(rate, 1), 1u);
        ASSERT_EQ(adapter->SetLatencyCode(code, 1), 1u);
        ASSERT_FALSE(streaming());

        const Format format{rate, 2, cycle % 2 ? 16u : 24u};
        const bool render = cycle % 3 != 1, capture = cycle % 3 != 0;
        uint64_t streams[2] = {};
        audio::StreamInfo info;
        if (capture) {
            ASSERT_EQ(system.link.open(Direction::Capture, format, streams[1], info), STATUS_SUCCESS);
        }
        if (render) {
            ASSERT_EQ(system.link.open(Direction::Render, format, streams[0], info), STATUS_SUCCESS);
        }
        EXPECT_EQ(adapter->ChangeSampleRate(rate == 48000 ? 96000 : 48000, 0), 0u) << "an open stream holds the rate";
        EXPECT_EQ(adapter->SetLatencyCode(code == 2 ? 4 : 2, 0), 0u) << "and the latency";
        for (uint64_t stream : streams) {
            if (stream) {
                ASSERT_EQ(system.link.start(stream), STATUS_SUCCESS);
            }
        }
        EXPECT_TRUE(streaming());

        // A few halves through the device, then the streams close one by one.
        if (render) {
            const std::vector<uint8_t> sound = pseudoRandomFrames(format, rate / 100, uint32_t(cycle));
            uint32_t accepted = 0;
            EXPECT_EQ(system.link.write(streams[0], sound, accepted, 100), STATUS_SUCCESS);
            EXPECT_EQ(system.link.drain(streams[0], 1000), STATUS_SUCCESS);
        } else {
            std::vector<uint8_t> block(size_t(rate / 100) * format.frameBytes());
            uint32_t got = 0;
            EXPECT_EQ(system.link.read(streams[1], block, got, 100), STATUS_SUCCESS);
        }
        for (uint64_t stream : streams) {
            if (stream) {
                EXPECT_EQ(system.link.close(stream), STATUS_SUCCESS);
            }
        }
        EXPECT_FALSE(streaming()) << "the last stream to close stops the device";
        EXPECT_EQ(adapter->AnyClientActive(), 0u);
    }
    const km::pool::Books after = km::pool::books();
    EXPECT_EQ(after.liveAllocations, before.liveAllocations);
    EXPECT_EQ(after.liveBytes, before.liveBytes);
}

}  // namespace
}  // namespace wavetest
