// What the adapter reports is what happened: a resume that failed does not
// count as streaming, a client that left while the device was down is not
// streamed for after the resume, firmware-update replies that came short are
// failures and an empty upload block is empty; the settings block names the
// rate in force and the saved latency is the one the device starts with; and
// a clear while the engine streams touches only the halves in use.
//
// The calls that stop the engine wait for its transfers on the manual clock;
// a wait without a timeout runs the clock's events, so they are made here on
// the test's own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "adapter_bench.h"
#include "common/rates.h"
#include "device/faults.h"
#include "device/request_match.h"

namespace adaptertest {
namespace {

using velmo::DeviceSettingsBlock;
using velmo::DfuRecord;

device::RequestMatch setInterface(uint16_t number, uint16_t alternate) { return {0x01, 0x0B, alternate, number}; }

POWER_STATE deviceState(LONG state) {
    POWER_STATE power;
    power.DeviceState = DEVICE_POWER_STATE(state);
    return power;
}

class Reported : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(bench.start(), STATUS_SUCCESS);
        ASSERT_EQ(bench.adapter()->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power)),
                  STATUS_SUCCESS);
    }
    void TearDown() override {
        if (bench.engine()) bench.engine()->StartStopStreaming(0);
        if (power) power->Release();
    }
    void changePower(LONG state) { power->PowerChangeState(deviceState(state)); }
    bool interfacesOpen() {
        return bench.device().usbState().alternateSetting(1) == 1 && bench.device().usbState().alternateSetting(2) == 1;
    }
    // A wave stream's playback channels joining or leaving.
    void wavePlayback(ULONG on) { bench.adapter()->EnableClientChannels(velmo::kWaveClient, 0, 0, 2, on); }

    Bench bench;
    IAdapterPowerManagement* power = nullptr;
};

// Power -------------------------------------------------------------------------------------------

TEST_F(Reported, AFailedResumeIsNotStreamingSoTheNextStartTriesAgain) {
    bench.engine()->StartStopStreaming(1);
    ASSERT_TRUE(interfacesOpen());
    changePower(PowerDeviceD3);
    ASSERT_FALSE(interfacesOpen());

    bench.device().faults().add(device::Fault::stall(setInterface(2, 1)));
    changePower(PowerDeviceD0);
    EXPECT_FALSE(interfacesOpen()) << "the resume failed";

    bench.engine()->StartStopStreaming(1);
    EXPECT_TRUE(interfacesOpen()) << "a start after the failed resume starts the engine";
}

TEST_F(Reported, AClientThatLeftWhileTheDeviceWasDownIsNotStreamedForAfterTheResume) {
    wavePlayback(1);
    ASSERT_TRUE(interfacesOpen());
    changePower(PowerDeviceD3);
    wavePlayback(0);
    changePower(PowerDeviceD0);
    EXPECT_FALSE(interfacesOpen()) << "no client is left to stream for";
    EXPECT_EQ(bench.adapter()->AnyClientActive(), 0u);

    // A client still there when the device comes back is streamed for again.
    wavePlayback(1);
    ASSERT_TRUE(interfacesOpen());
    changePower(PowerDeviceD3);
    changePower(PowerDeviceD0);
    EXPECT_TRUE(interfacesOpen());
    wavePlayback(0);
    EXPECT_FALSE(interfacesOpen());
}

TEST_F(Reported, AClientArrivingWhileTheDeviceIsDownIsStreamedForWhenItComesBack) {
    changePower(PowerDeviceD3);
    bench.device().clearTranscript();
    wavePlayback(1);
    EXPECT_EQ(bench.device().transcript().count(setInterface(2, 1)), 0u) << "nothing streams on a device powered down";
    EXPECT_FALSE(interfacesOpen());
    changePower(PowerDeviceD0);
    EXPECT_TRUE(interfacesOpen()) << "the client is streamed for once the device is back";
    wavePlayback(0);
    EXPECT_FALSE(interfacesOpen());
}

// Firmware-update replies -------------------------------------------------------------------------

DfuRecord recordFor(uint32_t id) {
    DfuRecord record;
    std::memset(&record, 0xEE, sizeof record);
    record.id = id;
    return record;
}

struct ShortReply {
    const char* name;
    uint32_t id;
    uint8_t bRequest;
    uint16_t length;
};

const ShortReply kShortReplies[] = {
    {"GETSTATUS with nothing", velmo::kPropDfuGetStatus, 0x03, 0},
    {"GETSTATUS with 1 of 6 bytes", velmo::kPropDfuGetStatus, 0x03, 1},
    {"GETSTATUS with 5 of 6 bytes", velmo::kPropDfuGetStatus, 0x03, 5},
    {"GETSTATE with nothing", velmo::kPropDfuGetState, 0x05, 0},
};

TEST_F(Reported, AShortStateOrStatusReplyIsAFailureAndLeavesTheRecord) {
    for (const ShortReply& c : kShortReplies) {
        SCOPED_TRACE(c.name);
        bench.device().faults().clear();
        bench.device().faults().add(
            device::Fault::shortReply(device::RequestMatch::request(0xA1, c.bRequest), c.length));
        DfuRecord record = recordFor(c.id);
        const DfuRecord before = record;
        EXPECT_FALSE(NT_SUCCESS(bench.adapter()->DfuRequest(&record)));
        EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0) << "no reply field changes";
    }
    bench.device().faults().clear();
    DfuRecord whole = recordFor(velmo::kPropDfuGetStatus);
    EXPECT_EQ(bench.adapter()->DfuRequest(&whole), STATUS_SUCCESS) << "a whole reply still succeeds";
}

TEST(FirmwareUpload, ABlockThatCameEmptyHasLengthZero) {
    device::Config updateOnly;
    updateOnly.startMode = device::Mode::UpdateOnly;
    Bench bench(updateOnly);
    ASSERT_EQ(bench.start(), STATUS_SUCCESS);
    for (uint16_t came : {uint16_t(0), uint16_t(10), uint16_t(64)}) {
        SCOPED_TRACE(std::to_string(came) + " bytes came");
        bench.device().faults().clear();
        if (came < 64)
            bench.device().faults().add(device::Fault::shortReply(device::RequestMatch::request(0xA1, 0x02), came));
        DfuRecord record = recordFor(velmo::kPropDfuUpload);
        record.block20 = 0;
        record.length24 = 64;
        ASSERT_EQ(bench.adapter()->DfuRequest(&record), STATUS_SUCCESS);
        EXPECT_EQ(record.length24, came);
    }
}

// The settings block and the rate and latency in force ---------------------------------------------

TEST_F(Reported, TheStoredRateFollowsARateAStreamMovedSoTheOldRateCanBeAskedForAgain) {
    DeviceSettingsBlock block{};
    bench.adapter()->GetSettings(&block);
    block.set(velmo::kRate, 88200);
    bench.adapter()->ApplySettings(&block);
    ASSERT_EQ(bench.adapter()->GetCurrentRate(), 88200u);

    // A stream's format moves the rate, as a player of a 44100 Hz file does.
    ASSERT_EQ(bench.adapter()->ChangeSampleRate(44100, 1), 1u);
    DeviceSettingsBlock stored{};
    bench.adapter()->GetSettings(&stored);
    EXPECT_EQ(stored.at(velmo::kRate), 44100u) << "the settings show the rate in force";

    bench.adapter()->ApplySettings(&block);
    EXPECT_EQ(bench.adapter()->GetCurrentRate(), 88200u) << "the old rate asked for again is taken";
}

struct SavedLatency {
    uint32_t saved;
    uint32_t atStart;
};

const SavedLatency kSavedLatencies[] = {{2, 2}, {4, 4}, {6, 6}, {8, 8}, {10, 10}, {20, 20}, {3, 6}, {0, 6}};

TEST(SavedSettings, TheSavedLatencyIsTheOneTheDeviceStartsWith) {
    for (const SavedLatency& c : kSavedLatencies) {
        SCOPED_TRACE("saved code " + std::to_string(c.saved));
        Bench bench;
        DeviceSettingsBlock block = velmo::factorySettings();
        block.set(velmo::kRate, 96000);
        block.set(velmo::kPanelLatency, c.saved);
        bench.storeMixer0(bytesOf(block));
        ASSERT_EQ(bench.start(), STATUS_SUCCESS);
        EXPECT_EQ(bench.adapter()->GetLatencyCode(), c.atStart);
        EXPECT_EQ(bench.adapter()->GetBufferFrames(), velmo::framesPerHalf(c.atStart, 96000));
        DeviceSettingsBlock stored{};
        bench.adapter()->GetSettings(&stored);
        // A known code is kept as saved; an unknown one is out of range for
        // the stored block and takes the factory code, which is also the one
        // the device starts with.
        EXPECT_EQ(stored.at(velmo::kPanelLatency), c.atStart) << "the block holds the code in force";
    }
}

// Clearing while streaming -------------------------------------------------------------------------

TEST_F(Reported, AClearWhileStreamingTouchesOnlyTheHalvesInUse) {
    ASSERT_EQ(bench.adapter()->SetLatencyCode(2, 0), 1u);
    const ULONG bytes = bench.adapter()->GetBufferFrames() * 8;
    bench.engine()->StartStopStreaming(1);
    ASSERT_TRUE(interfacesOpen());
    // The wave pool: no wave client runs, so only the clear writes it.
    for (ULONG direction = 0; direction < 2; ++direction)
        for (ULONG half = 0; half < 2; ++half)
            std::memset(bench.adapter()->GetClientBuffer(direction, half)->data, 0x77, velmo::kPoolHalfBytes);
    bench.adapter()->ClearAllBuffers();
    for (ULONG direction = 0; direction < 2; ++direction) {
        for (ULONG half = 0; half < 2; ++half) {
            SCOPED_TRACE("direction " + std::to_string(direction) + " half " + std::to_string(half));
            const auto* data = static_cast<const uint8_t*>(bench.adapter()->GetClientBuffer(direction, half)->data);
            EXPECT_TRUE(std::all_of(data, data + bytes, [](uint8_t b) { return b == 0; })) << "the half in use";
            EXPECT_TRUE(std::all_of(data + bytes, data + velmo::kPoolHalfBytes, [](uint8_t b) { return b == 0x77; }))
                << "past it, nothing is touched under the lock";
        }
    }
}

}  // namespace
}  // namespace adaptertest
