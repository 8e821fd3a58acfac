// Starting and stopping the USB streaming engine, and the power transitions
// that stop and resume it, seen as the interface selections the device
// receives and the audio it plays; and the power queries the port class
// library makes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "adapter_bench.h"
#include "device/request_match.h"
#include "tests/support/time_passing.h"

namespace adaptertest {
namespace {

// SET_INTERFACE (USB 2.0, 9.4.10) to interface `number` with setting `alternate`.
device::RequestMatch setInterface(uint16_t number, uint16_t alternate) { return {0x01, 0x0B, alternate, number}; }
// The empty alternate and interface fields match any value, so this counts openings and closings
// of either interface together.
const device::RequestMatch kAnySetInterface{0x01, 0x0B, {}, {}};

POWER_STATE deviceState(LONG state) {
    POWER_STATE power;
    // The cast lets tests pass numbers that are no valid device state, such as 5 or -1.
    power.DeviceState = DEVICE_POWER_STATE(state);
    return power;
}

// Stopping the engine waits for its transfers to drain, which takes bus time.
void whileTimePasses(Bench& bench, const std::function<void()>& call) {
    velmo::testing::whileTimePasses(&bench.clock(), call, "power test");
}

class Streaming : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(bench.start(), STATUS_SUCCESS);
        // The interface pointer comes with a reference of its own, which TearDown gives back.
        ASSERT_EQ(bench.adapter()->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power)),
                  STATUS_SUCCESS);
        // Drops what the device received while the adapter started, so the counts in the tests
        // begin at zero.
        bench.device().clearTranscript();
    }
    void TearDown() override {
        // The adapter goes before the bench unplugs the device: a running
        // engine is stopped first, while the bus still carries its drain.
        if (bench.engine()) whileTimePasses(bench, [this] { bench.engine()->StartStopStreaming(0); });
        // Still null if SetUp stopped at a failed assertion, since TearDown runs in that case too.
        if (power) power->Release();
    }
    void changePower(LONG state) {
        // A transition may stop the engine, and that wait ends only if the bus clock moves during
        // the call.
        whileTimePasses(bench, [this, state] { power->PowerChangeState(deviceState(state)); });
    }
    // Frames the device played that came from the host, after `duration` more.
    uint64_t hostFramesAfter(km::Nanoseconds duration) {
        // The meter is a running total, so tests compare two readings. A duration of 0 takes a
        // baseline without moving the clock.
        bench.clock().advance(duration);
        return bench.device().playbackMeter().framesFromHost;
    }

    size_t count(const device::RequestMatch& match) { return bench.device().transcript().count(match); }
    bool interfacesOpen() {
        // Alternate setting 1 is the open state and 0 the closed one. Interface 1 carries playback
        // and interface 2 capture.
        return bench.device().usbState().alternateSetting(1) == 1 && bench.device().usbState().alternateSetting(2) == 1;
    }
    // The engine is running when both streaming interfaces stayed open.
    bool startStreaming() {
        bench.engine()->StartStopStreaming(1);
        return interfacesOpen();
    }

    Bench bench;
    IAdapterPowerManagement* power = nullptr;
};

TEST_F(Streaming, StartOpensCaptureThenPlaybackAtTheAdaptersRate) {
    // The rate differs from the 44100 Hz the adapter starts with, so the device reporting 96000
    // below shows that the start passed on the adapter's present rate.
    bench.adapter()->ChangeSampleRate(96000, 0);
    bench.engine()->StartStopStreaming(1);
    const std::vector<device::TransferRecord> selections = bench.device().transcript().filter(kAnySetInterface);
    ASSERT_GE(selections.size(), 2u);
    // The fields are request type, request, value, index and length, so this reads as alternate
    // setting 1 on interface 2, which is capture. Playback on interface 1 must come second.
    EXPECT_EQ(describeRequest(selections[0]), "01 0b 0001 0002 0000");
    EXPECT_EQ(describeRequest(selections[1]), "01 0b 0001 0001 0000");
    EXPECT_EQ(bench.device().sampleRate(), 96000u);
    // A start that failed after opening would close the interfaces again and add selections beyond
    // these two.
    EXPECT_EQ(selections.size(), 2u) << "the engine runs on the interfaces it opened";
    EXPECT_TRUE(interfacesOpen());
    EXPECT_GT(hostFramesAfter(20 * km::kMillisecond), 0u);
}

TEST_F(Streaming, AFailedStartLeavesStreamingOffSoTheNextStartTriesAgain) {
    // Capture opens first, so its selection has already gone out when the stall hits playback. The
    // start fails halfway, not at its first step.
    bench.device().faults().add(device::Fault::stall(setInterface(1, 1)));
    bench.engine()->StartStopStreaming(1);
    EXPECT_EQ(count(setInterface(2, 1)), 1u);
    EXPECT_EQ(count(setInterface(1, 1)), 1u);
    // Had the failed attempt left streaming marked as on, this call would send nothing. Both
    // counts reaching 2 shows that the whole opening sequence runs again.
    bench.engine()->StartStopStreaming(1);
    EXPECT_EQ(count(setInterface(2, 1)), 2u);
    EXPECT_EQ(count(setInterface(1, 1)), 2u);
}

TEST_F(Streaming, WhileAClientIsActiveStartAndStopLeaveTheEngineAlone) {
    // One active channel record is enough to make both calls do nothing, so code that wants the
    // engine started or stopped this way has to clear the client's records first.
    bench.adapter()->GetChannelRecord(velmo::kPlayback, velmo::kWaveClient, 0)->active = 1;
    bench.engine()->StartStopStreaming(1);
    bench.engine()->StartStopStreaming(0);
    EXPECT_EQ(count(kAnySetInterface), 0u);
}

TEST_F(Streaming, StopWithoutAStartSendsNothing) {
    bench.engine()->StartStopStreaming(0);
    EXPECT_EQ(count(kAnySetInterface), 0u);
}

TEST_F(Streaming, PowerDownAndUpWhileIdleSendNothing) {
    // With no stream running there is nothing to stop, and the return to D0 must not start an
    // engine that was off before the power went down.
    changePower(PowerDeviceD3);
    changePower(PowerDeviceD0);
    EXPECT_EQ(count(kAnySetInterface), 0u);
    bench.engine()->StartStopStreaming(1);
    EXPECT_GE(count(setInterface(2, 1)), 1u) << "streaming can still start after the round trip";
}

TEST_F(Streaming, PowerDownStopsStreamingAndTheReturnToD0RestartsItOnce) {
    ASSERT_TRUE(startStreaming());
    ASSERT_GT(hostFramesAfter(20 * km::kMillisecond), 0u);
    // Forgets the opening selections, so that the counts below belong to the power changes alone.
    bench.device().clearTranscript();

    changePower(PowerDeviceD3);
    EXPECT_EQ(count(setInterface(1, 0)), 1u);
    EXPECT_EQ(count(setInterface(2, 0)), 1u);
    EXPECT_FALSE(interfacesOpen());
    // Reads the total right after the stop; the same total 20 ms later means that no host audio
    // was played in between.
    const uint64_t played = hostFramesAfter(0);
    EXPECT_EQ(hostFramesAfter(20 * km::kMillisecond), played) << "nothing streams in D3";

    changePower(PowerDeviceD0);
    EXPECT_EQ(count(setInterface(2, 1)), 1u);
    EXPECT_EQ(count(setInterface(1, 1)), 1u);
    EXPECT_TRUE(interfacesOpen());
    EXPECT_GT(hostFramesAfter(20 * km::kMillisecond), played) << "streaming is back";

    changePower(PowerDeviceD0);
    // The transcript was not cleared since D3: two closings on the way down and two openings at
    // the first D0 make 4. A repeated D0 that restarted the engine would raise the number.
    EXPECT_EQ(count(kAnySetInterface), 4u) << "a second D0 does nothing";
}

TEST_F(Streaming, UnknownPowerStatesChangeNothing) {
    ASSERT_TRUE(startStreaming());
    bench.device().clearTranscript();
    // 0 is the unspecified state and 5 is one past D3, which is 4. These must neither stop the
    // running engine nor be taken for a return to D0.
    for (LONG state : {0, 5, -1}) changePower(state);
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
    // D0 to D3 are the values 1 to 4, so 0 and 5 test both edges of the accepted range and -1 a
    // negative value.
    const std::pair<LONG, NTSTATUS> cases[] = {
        {0, STATUS_NOT_IMPLEMENTED}, {1, STATUS_SUCCESS},         {2, STATUS_SUCCESS},          {3, STATUS_SUCCESS},
        {4, STATUS_SUCCESS},         {5, STATUS_NOT_IMPLEMENTED}, {-1, STATUS_NOT_IMPLEMENTED},
    };
    for (const auto& [state, answer] : cases)
        EXPECT_EQ(power->QueryPowerChangeState(deviceState(state)), answer) << "state " << state;

    DEVICE_CAPABILITIES capabilities;
    // A known non-zero fill makes a stray write to any other field show up in the byte comparison
    // below. The expected copy is taken before the call, then given just the four entries that
    // should change.
    std::memset(&capabilities, 0x5A, sizeof capabilities);
    DEVICE_CAPABILITIES expected = capabilities;
    // The working state maps to D0 and the three sleeping states to D3. The hibernate and shutdown
    // entries are left out here, so they must keep the fill.
    expected.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    expected.DeviceState[PowerSystemSleeping1] = PowerDeviceD3;
    expected.DeviceState[PowerSystemSleeping2] = PowerDeviceD3;
    expected.DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
    EXPECT_EQ(power->QueryDeviceCapabilities(&capabilities), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&capabilities, &expected, sizeof capabilities), 0) << "only the sleep-state mapping changes";
    power->Release();
}

}  // namespace
}  // namespace adaptertest
