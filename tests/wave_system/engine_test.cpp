// The system audio engine on the real driver and the simulated device: which
// streams the wave filter agrees to and with which status it refuses the
// others, the device rate a stream moves, what closing a running stream and
// a departing device do, and the handles a client holds.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "common/device_control.h"
#include "platform/km/pool.h"
#include "tests/wave_system/system_rig.h"

namespace wavetest {
namespace {

using audio::Direction;
using audio::Format;

// One frame is 4 bytes, 2 channels of 2 bytes each, which is why the tests below use 4-byte arrays
// as a single frame.
constexpr Format k48Stereo16{48000, 2, 16};

// What the port side leaves in the pool while streams are open.
size_t pinAllocations() {
    // The three tags are added up, so a test can compare one number before and after to see
    // whether a pin left something allocated.
    return km::pool::liveAllocationsWithTag(km::tag("PcWp")) + km::pool::liveAllocationsWithTag(km::tag("PcWq")) +
           km::pool::liveAllocationsWithTag(km::tag("PcSg"));
}

// Starts the rig for each test and remembers the streams opened through open(), so that an
// assertion that ends a test early still leaves them to be closed. Tests that call
// system.link.open directly bypass that list and must close what they opened.
class Engine : public ::testing::Test {
protected:
    explicit Engine(std::string_view variant = "default") : system(variant) {}
    void SetUp() override { ASSERT_EQ(system.rig.start(), STATUS_SUCCESS); }
    void TearDown() override {
        // The status is ignored because a stream may already be in a failed state here. This runs
        // before the members are destroyed, while the link still exists.
        for (uint64_t stream : streams) system.link.close(stream);
    }

    // Opens a stream and checks what must hold for either outcome: success gives a nonzero id and
    // exactly the requested format, refusal leaves the id at zero. The checks are EXPECTs because
    // ASSERT cannot be used in a function that returns a value.
    NTSTATUS open(Direction direction, const Format& format, uint64_t* id = nullptr) {
        uint64_t stream = 0;
        audio::StreamInfo info;
        const NTSTATUS status = system.link.open(direction, format, stream, info);
        if (NT_SUCCESS(status)) {
            EXPECT_NE(stream, 0u);
            EXPECT_EQ(info.format, format);
            streams.push_back(stream);
        } else {
            EXPECT_EQ(stream, 0u);
        }
        // The id is stored after a refusal too, as zero, so callers can test it before closing.
        if (id) *id = stream;
        return status;
    }
    NTSTATUS close(uint64_t stream) {
        // The id leaves the list before the close, so TearDown does not try it a second time,
        // whatever the close returns.
        std::erase(streams, stream);
        return system.link.close(stream);
    }
    void setFixedRate(uint32_t fixed) {
        velmo::DeviceSettingsBlock block{};
        // The current settings are read first, so only the fixed-rate word differs when the block
        // is applied.
        ASSERT_EQ(adapter()->GetSettings(&block), STATUS_SUCCESS);
        block.set(velmo::kFixedRate, fixed);
        ASSERT_EQ(adapter()->ApplySettings(&block), STATUS_SUCCESS);
    }
    IAdapterCommon* adapter() { return system.rig.adapter(); }
    bool deviceStreams() {
        const device::StandardRequests& usb = system.rig.device().usbState();
        // One streaming interface is enough for true, so false means that neither interface 1 nor
        // interface 2 streams. An interface that reports no setting counts as setting 0.
        return usb.alternateSetting(1).value_or(0) == 1 || usb.alternateSetting(2).value_or(0) == 1;
    }

    SystemRig system;
    std::vector<uint64_t> streams;
};

struct EngineRefusal {
    const char* name;
    Direction direction;
    Format format;
    // The exact status matters, not just failure. For example, 20 bits would be 2.5 bytes per
    // sample and is expected to give a different status from 8 bits, which is a whole byte.
    NTSTATUS expected;
};

// The intersection refuses what the pin's range cannot give (one channel,
// a rate the device cannot take now); NewStream refuses a format the filter
// does not stream.
const EngineRefusal kFormatRefusals[] = {
    {"8-bit playback", Direction::Render, {48000, 2, 8}, STATUS_INVALID_DEVICE_REQUEST},
    {"mono playback", Direction::Render, {48000, 1, 16}, STATUS_NO_MATCH},
    {"3-channel playback", Direction::Render, {48000, 3, 16}, STATUS_INVALID_DEVICE_REQUEST},
    {"22050 Hz playback", Direction::Render, {22050, 2, 16}, STATUS_NO_MATCH},
    {"8-bit capture", Direction::Capture, {48000, 2, 8}, STATUS_INVALID_DEVICE_REQUEST},
    {"mono capture", Direction::Capture, {48000, 1, 16}, STATUS_NO_MATCH},
    {"3-channel capture", Direction::Capture, {48000, 3, 24}, STATUS_INVALID_DEVICE_REQUEST},
    {"22050 Hz capture", Direction::Capture, {22050, 2, 16}, STATUS_NO_MATCH},
    {"no whole bytes per sample", Direction::Render, {48000, 2, 20}, STATUS_INVALID_PARAMETER},
};

TEST_F(Engine, FormatsTheFilterDoesNotStreamAreRefusedWithTheirStatus) {
    // The baseline is taken once, after the device has started. Each refusal must return to it, so
    // a leak in one row shows up under that row's name.
    const size_t before = pinAllocations();
    for (const EngineRefusal& refusal : kFormatRefusals) {
        SCOPED_TRACE(refusal.name);
        EXPECT_EQ(open(refusal.direction, refusal.format), refusal.expected);
        EXPECT_EQ(system.link.engine().openStreams(), 0u);
        EXPECT_EQ(pinAllocations(), before);
    }
}

TEST_F(Engine, EveryRateAndWidthOfTheFilterOpensInBothDirections) {
    // Six rates by three widths give 18 rounds, each with both directions open together at the
    // same rate.
    for (uint32_t rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
        for (uint32_t bits : {16u, 24u, 32u}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << bits << " bits");
            uint64_t render = 0, capture = 0;
            EXPECT_EQ(open(Direction::Render, {rate, 2, bits}, &render), STATUS_SUCCESS);
            EXPECT_EQ(open(Direction::Capture, {rate, 2, bits}, &capture), STATUS_SUCCESS);
            EXPECT_EQ(adapter()->GetCurrentRate(), rate);
            // Both streams must go before the next round, since each pin takes one stream and the
            // next rate could not be set while they hold this one. A failed open left zero here
            // and has nothing to close.
            if (render) close(render);
            if (capture) close(capture);
        }
    }
}

TEST_F(Engine, EachPinTakesOneStream) {
    uint64_t render = 0;
    ASSERT_EQ(open(Direction::Render, k48Stereo16, &render), STATUS_SUCCESS);
    // The format is the one just accepted, so the refusal can only be due to the pin being in use.
    EXPECT_EQ(open(Direction::Render, k48Stereo16), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(open(Direction::Capture, k48Stereo16), STATUS_SUCCESS) << "the capture pin is free";
    EXPECT_EQ(close(render), STATUS_SUCCESS);
    EXPECT_EQ(open(Direction::Render, k48Stereo16), STATUS_SUCCESS) << "free again once closed";
}

TEST_F(Engine, OpensRacingForOnePinGiveItToOne) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::latch ready(2);
        NTSTATUS results[2] = {};
        uint64_t ids[2] = {};
        auto opener = [&](int i) {
            audio::StreamInfo info;
            // Both threads wait here until the other has arrived, so the two opens start as close
            // together as possible.
            ready.arrive_and_wait();
            // The link is called directly because the fixture's open() appends to a plain vector,
            // which two threads must not change at once. Each thread writes only its own slot of
            // results and ids.
            results[i] = system.link.open(Direction::Render, k48Stereo16, ids[i], info);
        };
        std::thread first(opener, 0), second(opener, 1);
        first.join();
        second.join();
        // If neither open succeeded, this picks 1 and the next check fails. If both did, it picks
        // 0 and the check on the loser fails.
        const int winner = results[0] == STATUS_SUCCESS ? 0 : 1;
        EXPECT_EQ(results[winner], STATUS_SUCCESS);
        EXPECT_EQ(results[1 - winner], STATUS_UNSUCCESSFUL);
        if (results[winner] == STATUS_SUCCESS) {
            EXPECT_EQ(system.link.close(ids[winner]), STATUS_SUCCESS);
        }
        // This also catches a losing open that reported failure but left a stream behind.
        EXPECT_EQ(system.link.engine().openStreams(), 0u);
    }
}

TEST_F(Engine, WritesFromTwoThreadsToOneStreamLoseNothing) {
    uint64_t render = 0;
    ASSERT_EQ(open(Direction::Render, k48Stereo16, &render), STATUS_SUCCESS);
    constexpr int kWrites = 1000;
    constexpr uint32_t kFrames = 4;  // two threads' worth stays well inside the queue
    auto writer = [&] {
        // Each thread has its own block of 4 frames, 16 bytes, filled with a constant, because
        // this test counts frames and does not compare contents.
        const std::vector<uint8_t> block(kFrames * k48Stereo16.frameBytes(), 0x5A);
        for (int i = 0; i < kWrites; ++i) {
            uint32_t accepted = 0;
            EXPECT_EQ(system.link.write(render, block, accepted, 0), STATUS_SUCCESS);
            // A write could succeed and still take only part of the block, so the byte count is
            // checked as well as the status.
            EXPECT_EQ(accepted, block.size());
        }
    };
    std::thread first(writer), second(writer);
    first.join();
    second.join();
    audio::StreamCounters counters;
    ASSERT_EQ(system.link.counters(render, counters), STATUS_SUCCESS);
    // The stream is never started, so nothing plays from the queue and the sum is exact: 2 threads
    // x 1000 writes x 4 frames = 8000.
    EXPECT_EQ(counters.queuedFrames, 2 * kWrites * kFrames);
}

struct HeldRate {
    const char* name;
    // This direction is opened and started first at 48000 Hz. The other one is then tried at 96000
    // Hz and at the rate in force.
    Direction running;
    Direction other;
    NTSTATUS expected;
};

// A running stream holds the device's rate: the other direction's
// intersection finds no rate it may have.
const HeldRate kHeldRates[] = {
    {"capture beside running playback", Direction::Render, Direction::Capture, STATUS_NO_MATCH},
    {"playback beside running capture", Direction::Capture, Direction::Render, STATUS_NO_MATCH},
};

TEST_F(Engine, ARunningStreamHoldsTheRateForTheOtherDirection) {
    for (const HeldRate& held : kHeldRates) {
        SCOPED_TRACE(held.name);
        uint64_t running = 0;
        ASSERT_EQ(open(held.running, k48Stereo16, &running), STATUS_SUCCESS);
        ASSERT_EQ(system.link.start(running), STATUS_SUCCESS);
        EXPECT_EQ(open(held.other, {96000, 2, 16}), held.expected);
        // The refused attempt at 96000 Hz must not have moved the device either.
        EXPECT_EQ(adapter()->GetCurrentRate(), 48000u);
        uint64_t same = 0;
        // Only the rate is held, not the width: 24 bits opens beside the running 16-bit stream.
        EXPECT_EQ(open(held.other, {48000, 2, 24}, &same), STATUS_SUCCESS) << "the rate in force is open to it";
        close(same);
        // The next row swaps the directions and needs both pins free and the rate no longer held.
        close(running);
    }
}

TEST_F(Engine, AFixedRateRefusesStreamsAtOtherRatesUntilItIsCleared) {
    const uint32_t fixed = adapter()->GetCurrentRate();
    // Picks a supported rate that differs from the current one: 96000 gives 48000, and 48000 or
    // 44100 gives 96000.
    const uint32_t other = fixed == 96000 ? 48000 : 96000;
    setFixedRate(1);
    EXPECT_EQ(open(Direction::Render, {other, 2, 16}), STATUS_NO_MATCH);
    EXPECT_EQ(open(Direction::Capture, {other, 2, 16}), STATUS_NO_MATCH);
    EXPECT_EQ(adapter()->GetCurrentRate(), fixed);
    uint64_t atFixed = 0;
    EXPECT_EQ(open(Direction::Render, {fixed, 2, 16}, &atFixed), STATUS_SUCCESS);
    // This must come before the playback open below, which needs the pin free and the rate
    // movable.
    close(atFixed);

    setFixedRate(0);
    EXPECT_EQ(open(Direction::Render, {other, 2, 16}), STATUS_SUCCESS);
    EXPECT_EQ(adapter()->GetCurrentRate(), other) << "the stream moved the device's rate";
}

TEST_F(Engine, ClosingARunningStreamStopsItAndTheDevice) {
    // The MIDI filter keeps a service group of its own for the device's life.
    const size_t before = pinAllocations();
    uint64_t render = 0;
    ASSERT_EQ(open(Direction::Render, k48Stereo16, &render), STATUS_SUCCESS);
    ASSERT_EQ(system.link.start(render), STATUS_SUCCESS);
    // The clock moves only when told to. These 20 ms are 960 frames at 48000 Hz, but the check
    // below asks only that some were played.
    system.rig.clock().advance(20 * km::kMillisecond);
    // Without this, the later check that the device no longer streams would also pass if it had
    // never started.
    ASSERT_TRUE(deviceStreams());
    const uint64_t heard = system.rig.device().playbackMeter().framesPlayed;
    EXPECT_GT(heard, 0u);

    EXPECT_EQ(close(render), STATUS_SUCCESS);
    EXPECT_FALSE(deviceStreams());
    EXPECT_EQ(system.link.engine().openStreams(), 0u);
    EXPECT_EQ(pinAllocations(), before);
    EXPECT_EQ(adapter()->ChangeSampleRate(96000, 1), 1u) << "nothing holds the rate any more";
}

TEST_F(Engine, UnknownAndClosedStreamsAreInvalidHandles) {
    uint64_t render = 0;
    ASSERT_EQ(open(Direction::Render, k48Stereo16, &render), STATUS_SUCCESS);
    ASSERT_EQ(close(render), STATUS_SUCCESS);
    audio::StreamCounters counters;
    uint32_t count = 0;
    // One whole frame of the closed stream's format, so the write has valid data and only the
    // handle is wrong.
    const uint8_t frame[4] = {};
    // The three ids are one already closed, zero, and one this test was never given. Zero is also
    // what a refused open leaves, so using the id of a failed open ends the same way.
    for (uint64_t stream : {render, uint64_t(0), render + 1000}) {
        SCOPED_TRACE(stream);
        EXPECT_EQ(system.link.start(stream), STATUS_INVALID_HANDLE);
        EXPECT_EQ(system.link.write(stream, frame, count, 0), STATUS_INVALID_HANDLE);
        EXPECT_EQ(system.link.counters(stream, counters), STATUS_INVALID_HANDLE);
        EXPECT_EQ(system.link.close(stream), STATUS_INVALID_HANDLE);
    }
}

TEST_F(Engine, ADepartingDeviceFailsItsStreamsAndTheyCloseCleanly) {
    uint64_t render = 0, capture = 0;
    ASSERT_EQ(open(Direction::Render, k48Stereo16, &render), STATUS_SUCCESS);
    ASSERT_EQ(open(Direction::Capture, k48Stereo16, &capture), STATUS_SUCCESS);
    ASSERT_EQ(system.link.start(render), STATUS_SUCCESS);
    ASSERT_EQ(system.link.start(capture), STATUS_SUCCESS);

    // A recorder keeps reading on its own thread while the cable is pulled.
    NTSTATUS ended = STATUS_SUCCESS;
    // The loop goes on through timeouts and ends at the first other failure. It captures ended by
    // reference, so the main thread must not look at it before the join.
    std::thread recorder([&] {
        std::vector<uint8_t> block(4096);
        uint32_t got = 0;
        while (ended == STATUS_SUCCESS || ended == STATUS_TIMEOUT) ended = system.link.read(capture, block, got, 50);
    });
    // The recorder's waits move the clock meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    system.rig.unplug();
    recorder.join();
    EXPECT_EQ(ended, STATUS_DEVICE_NOT_CONNECTED);

    uint32_t accepted = 0;
    const uint8_t frame[4] = {};
    audio::StreamCounters counters;
    // The ids stay valid after the device has gone: the calls report the lost device, not an
    // invalid handle, until the streams are closed.
    EXPECT_EQ(system.link.write(render, frame, accepted, 0), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(system.link.drain(render, 0), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(system.link.counters(capture, counters), STATUS_DEVICE_NOT_CONNECTED);
    // Zero is expected here, not an earlier baseline, because the MIDI filter's service group goes
    // with the device as well.
    EXPECT_EQ(pinAllocations(), 0u) << "the pins closed while the device left";
    EXPECT_EQ(close(render), STATUS_SUCCESS);
    EXPECT_EQ(close(capture), STATUS_SUCCESS);
    EXPECT_EQ(system.link.engine().openStreams(), 0u);
    // A new open finds no device at all, which is a different status from the one that streams
    // already open report.
    EXPECT_EQ(open(Direction::Render, k48Stereo16), STATUS_NO_SUCH_DEVICE);
}

TEST_F(Engine, WithoutADeviceThereIsNoFilterToOpen) {
    // No stream was opened before the unplugging, so this covers the open path alone.
    system.rig.unplug();
    EXPECT_EQ(open(Direction::Render, k48Stereo16), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(open(Direction::Capture, k48Stereo16), STATUS_NO_SUCH_DEVICE);
}

class FirmwareUpdateOnly : public Engine {
protected:
    // Only the device variant changes. The inherited SetUp still requires the rig to start
    // successfully with it.
    FirmwareUpdateOnly() : Engine("dfu-only") {}
};

TEST_F(FirmwareUpdateOnly, ADeviceWaitingForFirmwareStreamsNothing) {
    // The status differs from the one after unplugging: the device is present and started, yet
    // neither direction can be opened.
    EXPECT_EQ(open(Direction::Render, k48Stereo16), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(open(Direction::Capture, k48Stereo16), STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace wavetest
