// Starting and stopping the USB streaming engine, and the power transitions
// that stop and resume it, seen as the interface selections the device
// receives; and the power queries the port class library makes.
#include <gtest/gtest.h>

#include <cstring>

#include "adapter_bench.h"
#include "device/request_match.h"

namespace adaptertest {
namespace {

// SET_INTERFACE (USB 2.0, 9.4.10) to interface `number` with setting `alternate`.
device::RequestMatch setInterface(uint16_t number, uint16_t alternate) { return {0x01, 0x0B, alternate, number}; }
const device::RequestMatch kAnySetInterface{0x01, 0x0B, {}, {}};

POWER_STATE deviceState(LONG state) {
    POWER_STATE power;
    power.DeviceState = DEVICE_POWER_STATE(state);
    return power;
}

class Streaming : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(bench.start(), STATUS_SUCCESS);
        ASSERT_EQ(bench.adapter()->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power)),
                  STATUS_SUCCESS);
        bench.device().clearTranscript();
    }
    void TearDown() override {
        if (power) power->Release();
    }

    size_t count(const device::RequestMatch& match) { return bench.device().transcript().count(match); }
    bool interfacesOpen() {
        return bench.device().usbState().alternateSetting(1) == 1 && bench.device().usbState().alternateSetting(2) == 1;
    }
    // The engine is running when both streaming interfaces stayed open.
    bool startStreaming() {
        bench.kovu()->StartStopStreaming(1);
        return interfacesOpen();
    }

    Bench bench;
    IAdapterPowerManagement* power = nullptr;
};

TEST_F(Streaming, StartOpensCaptureThenPlaybackAtTheAdaptersRate) {
    bench.adapter()->ChangeSampleRate(96000, 0);
    bench.kovu()->StartStopStreaming(1);
    const std::vector<device::TransferRecord> selections = bench.device().transcript().filter(kAnySetInterface);
    ASSERT_GE(selections.size(), 2u);
    EXPECT_EQ(describeRequest(selections[0]), "01 0b 0001 0002 0000");
    EXPECT_EQ(describeRequest(selections[1]), "01 0b 0001 0001 0000");
    EXPECT_EQ(bench.device().sampleRate(), 96000u);
    if (!interfacesOpen()) {
        // Without the isochronous engine the start fails after opening, and the
        // interfaces are closed again: playback first, then capture.
        ASSERT_EQ(selections.size(), 4u);
        EXPECT_EQ(describeRequest(selections[2]), "01 0b 0000 0001 0000");
        EXPECT_EQ(describeRequest(selections[3]), "01 0b 0000 0002 0000");
    }
}

TEST_F(Streaming, AFailedStartLeavesStreamingOffSoTheNextStartTriesAgain) {
    bench.device().faults().add(device::Fault::stall(setInterface(1, 1)));
    bench.kovu()->StartStopStreaming(1);
    EXPECT_EQ(count(setInterface(2, 1)), 1u);
    EXPECT_EQ(count(setInterface(1, 1)), 1u);
    bench.kovu()->StartStopStreaming(1);
    EXPECT_EQ(count(setInterface(2, 1)), 2u);
    EXPECT_EQ(count(setInterface(1, 1)), 2u);
}

TEST_F(Streaming, WhileAClientIsActiveStartAndStopLeaveTheEngineAlone) {
    bench.adapter()->GetChannelRecord(velmo::kPlayback, velmo::kWaveClient, 0)->active = 1;
    bench.kovu()->StartStopStreaming(1);
    bench.kovu()->StartStopStreaming(0);
    EXPECT_EQ(count(kAnySetInterface), 0u);
}

TEST_F(Streaming, StopWithoutAStartSendsNothing) {
    bench.kovu()->StartStopStreaming(0);
    EXPECT_EQ(count(kAnySetInterface), 0u);
}

TEST_F(Streaming, PowerDownAndUpWhileIdleSendNothing) {
    power->PowerChangeState(deviceState(PowerDeviceD3));
    power->PowerChangeState(deviceState(PowerDeviceD0));
    EXPECT_EQ(count(kAnySetInterface), 0u);
    bench.kovu()->StartStopStreaming(1);
    EXPECT_GE(count(setInterface(2, 1)), 1u) << "streaming can still start after the round trip";
}

TEST_F(Streaming, PowerDownStopsStreamingAndTheReturnToD0RestartsItOnce) {
    if (!startStreaming()) GTEST_SKIP() << "the isochronous engine does not start yet";
    bench.device().clearTranscript();

    power->PowerChangeState(deviceState(PowerDeviceD3));
    EXPECT_EQ(count(setInterface(1, 0)), 1u);
    EXPECT_EQ(count(setInterface(2, 0)), 1u);
    EXPECT_FALSE(interfacesOpen());

    power->PowerChangeState(deviceState(PowerDeviceD0));
    EXPECT_EQ(count(setInterface(2, 1)), 1u);
    EXPECT_EQ(count(setInterface(1, 1)), 1u);
    EXPECT_TRUE(interfacesOpen());

    power->PowerChangeState(deviceState(PowerDeviceD0));
    EXPECT_EQ(count(kAnySetInterface), 4u) << "a second D0 does nothing";
}

TEST_F(Streaming, UnknownPowerStatesChangeNothing) {
    if (!startStreaming()) GTEST_SKIP() << "the isochronous engine does not start yet";
    bench.device().clearTranscript();
    for (LONG state : {0, 5, -1}) power->PowerChangeState(deviceState(state));
    EXPECT_EQ(count(kAnySetInterface), 0u);
    EXPECT_TRUE(interfacesOpen());
}

// Queries ---------------------------------------------------------------------------------

TEST(PowerQueries, DeviceStatesD0ToD3AreAcceptedAndNothingElse) {
    Bench bench;
    ASSERT_EQ(bench.start(), STATUS_SUCCESS);
    IAdapterPowerManagement* power = nullptr;
    ASSERT_EQ(bench.adapter()->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power)),
              STATUS_SUCCESS);
    const std::pair<LONG, NTSTATUS> cases[] = {
        {0, STATUS_NOT_IMPLEMENTED}, {1, STATUS_SUCCESS}, {2, STATUS_SUCCESS},
        {3, STATUS_SUCCESS},         {4, STATUS_SUCCESS}, {5, STATUS_NOT_IMPLEMENTED},
        {-1, STATUS_NOT_IMPLEMENTED},
    };
    for (const auto& [state, answer] : cases)
        EXPECT_EQ(power->QueryPowerChangeState(deviceState(state)), answer) << "state " << state;

    DEVICE_CAPABILITIES capabilities;
    std::memset(&capabilities, 0x5A, sizeof capabilities);
    DEVICE_CAPABILITIES expected = capabilities;
    expected.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    expected.DeviceState[PowerSystemSleeping1] = PowerDeviceD3;
    expected.DeviceState[PowerSystemSleeping2] = PowerDeviceD3;
    expected.DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
    EXPECT_EQ(power->QueryDeviceCapabilities(&capabilities), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&capabilities, &expected, sizeof capabilities), 0)
        << "only the sleep-state mapping changes";
    power->Release();
}

}  // namespace
}  // namespace adaptertest
