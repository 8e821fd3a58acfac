// The MIDI link in the host's own process on the real driver's "Midi" filter
// and the loop-back device, on the manual clock: what goes out of the render
// pin comes back at the capture pin as the same messages, and a device that
// leaves fails the streams on it and has their pins closed while its stack
// is still there.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "device/variants.h"
#include "platform/km/pool.h"
#include "platform/midi/local_midi_link.h"
#include "tests/support/midi_streams.h"
#include "tests/support/rig.h"
#include "tests/support/time_passing.h"

namespace velmo::testing {
namespace {

device::Config loopbackDevice() {
    std::optional<device::Config> config = device::variantByName("loopback");
    EXPECT_TRUE(config);
    return config.value_or(device::Config{});
}

// The kernel pool's allocations of the DirectMusic port's pins and their streams.
SIZE_T livePinAllocations() {
    return km::pool::liveAllocationsWithTag(km::tag("PcMp")) + km::pool::liveAllocationsWithTag(km::tag("PcNw")) +
           km::pool::liveAllocationsWithTag(km::tag("PcMa")) + km::pool::liveAllocationsWithTag(km::tag("PcMe"));
}

class LocalMidi : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(rig.start(), STATUS_SUCCESS); }

    // A call that may wait, with device time passing meanwhile.
    NTSTATUS passing(const std::function<NTSTATUS()>& call, const char* what) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        whileTimePasses(
            &rig.clock(), [&] { status = call(); }, what);
        return status;
    }

    Rig rig{loopbackDevice()};
    midi::LocalMidiLink link{rig.machine().pnp()};
};

TEST_F(LocalMidi, TheFilterIsOnePortThatSendsAndReceives) {
    std::vector<midi::PortInfo> ports;
    uint64_t now = 0;
    ASSERT_EQ(link.ports(ports, now), STATUS_SUCCESS);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0], (midi::PortInfo{0, "MIDI 1", true, true}));
    EXPECT_EQ(now, link.nowUs()) << "the manual clock stood still";

    uint64_t stream = 0;
    uint32_t most = 0;
    EXPECT_EQ(link.open(1, midi::Direction::Render, stream, most), STATUS_NO_SUCH_DEVICE) << "no second port";
    EXPECT_EQ(stream, 0u);
    EXPECT_EQ(link.openStreams(), 0u) << "a failed open leaves nothing behind";
    EXPECT_EQ(livePinAllocations(), 0u);
}

TEST_F(LocalMidi, WhatGoesOutComesBackThroughTheLoopBackAsTheSameMessages) {
    uint64_t render = 0, capture = 0;
    uint32_t most = 0, none = 0;
    ASSERT_EQ(link.open(0, midi::Direction::Capture, capture, none), STATUS_SUCCESS);
    ASSERT_EQ(link.open(0, midi::Direction::Render, render, most), STATUS_SUCCESS);
    ASSERT_GT(most, 0u);
    EXPECT_EQ(none, 0u) << "a capture stream takes no sends";

    // The sender and the receiver are two programs sharing the device: each
    // takes part in the clock, so no device time passes while either runs.
    // A participant that has been woken but not yet run still counts as
    // waiting, though, so on a busy machine device time may run on while the
    // receiver has not been scheduled: the sender keeps no more in flight
    // than the capture queue holds (a byte is at most a packet), or the queue
    // would rightly drop what such a reader does not take.
    constexpr size_t kInFlight = 64;
    auto transport = [&](const MidiBytes& input) {
        MidiBytes output;
        std::atomic<size_t> taken{0};
        NTSTATUS sending = STATUS_UNSUCCESSFUL, receiving = STATUS_UNSUCCESSFUL;
        whileTimePasses(
            &rig.clock(),
            [&] {
                std::atomic<bool> joined{false}, sent{false};
                std::thread receiver([&] {
                    km::ManualClock::Participant taking(rig.clock());
                    joined.store(true);
                    midi::Received pieces[64];
                    for (;;) {
                        uint32_t got = 0;
                        const bool last = sent.load();
                        receiving = link.receive(capture, pieces, got, 100);
                        for (uint32_t i = 0; i < got; ++i)
                            output.insert(output.end(), pieces[i].bytes, pieces[i].bytes + pieces[i].length);
                        taken.store(output.size());
                        // The port's buffer and the wire are past the driver: taken until the line is quiet.
                        if (receiving == STATUS_TIMEOUT && last) receiving = STATUS_SUCCESS;
                        // A line quiet while the sender waits for this reader is no fault.
                        if (receiving == STATUS_TIMEOUT && !last) continue;
                        if (receiving != STATUS_SUCCESS || (last && got == 0)) return;
                    }
                });
                while (!joined.load()) std::this_thread::yield();
                sending = STATUS_SUCCESS;
                for (size_t at = 0; at < input.size() && sending == STATUS_SUCCESS;) {
                    while (at > taken.load() + kInFlight) sleepOnClock(rig.clock(), 1'000'000);
                    const size_t size = std::min<size_t>({most, kInFlight, input.size() - at});
                    uint32_t accepted = 0;
                    sending = link.send(render, 0, std::span(input).subspan(at, size), accepted, 60000);
                    at += accepted;
                }
                if (sending == STATUS_SUCCESS) sending = link.drain(render, 60000);
                sent.store(true);
                km::ManualClock::Waiting waiting(rig.clock());
                receiver.join();
            },
            "a MIDI stream out and back");
        EXPECT_EQ(sending, STATUS_SUCCESS);
        EXPECT_EQ(receiving, STATUS_SUCCESS);
        return output;
    };
    // Every kind of message, running status, and long SysEx with real-time
    // bytes inside: more than the pin's pool holds, so sends wait for room.
    MidiBytes stream;
    for (uint8_t round = 0; round < 20; ++round) {
        const MidiBytes some = {0x90, 0x3C, 0x64, 0x3E, 0x64, 0x80, 0x3C, 0x00, 0xC0, round, 0xE0, 0x00, 0x40, 0xF2,
                                0x10, 0x20, 0xFA, 0xB0, 0x07, 0x7F, 0xF0, 0x01, 0x02, 0x03,  0x90, 0x40, 0x70};
        stream.insert(stream.end(), some.begin(), some.end());
        stream.push_back(0xF0);
        for (size_t i = 0; i < 1000; ++i) stream.push_back(i % 100 == 50 ? 0xF8 : uint8_t((i + round) % 0x7F));
        stream.push_back(0xF7);
    }
    EXPECT_EQ(midiRoundTripMismatch(stream, transport), "");
    midi::Counters counters;
    ASSERT_EQ(link.counters(capture, counters), STATUS_SUCCESS);
    EXPECT_EQ(counters.lost + counters.packetsDropped, 0u);
    EXPECT_EQ(link.close(render), STATUS_SUCCESS);
    EXPECT_EQ(link.close(capture), STATUS_SUCCESS);
    EXPECT_EQ(link.close(capture), STATUS_INVALID_HANDLE) << "closed once";
    EXPECT_EQ(livePinAllocations(), 0u);
}

TEST_F(LocalMidi, ADepartingDeviceFailsItsStreamsAndTheirPinsCloseBeforeItsStackGoes) {
    uint64_t render = 0, capture = 0;
    uint32_t most = 0;
    ASSERT_EQ(link.open(0, midi::Direction::Render, render, most), STATUS_SUCCESS);
    ASSERT_EQ(link.open(0, midi::Direction::Capture, capture, most), STATUS_SUCCESS);
    const uint8_t later[] = {0x90, 0x3C, 0x64};
    uint32_t accepted = 0;
    // Waiting in the driver for its time when the device goes.
    ASSERT_EQ(link.send(render, link.nowUs() + 10000000, later, accepted, 0), STATUS_SUCCESS);
    ASSERT_GT(livePinAllocations(), 0u);

    rig.unplug();
    EXPECT_EQ(livePinAllocations(), 0u) << "the pins and their streams went with the device";
    EXPECT_EQ(link.send(render, 0, later, accepted, 0), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(accepted, 0u);
    midi::Received piece;
    uint32_t got = 0;
    EXPECT_EQ(link.receive(capture, std::span(&piece, 1), got, 1000), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(link.drain(render, 1000), STATUS_DEVICE_REMOVED);
    midi::Counters counters;
    EXPECT_EQ(link.counters(capture, counters), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(link.openStreams(), 2u) << "the streams stay until their clients close them";
    EXPECT_EQ(link.close(render), STATUS_SUCCESS);
    EXPECT_EQ(link.close(capture), STATUS_SUCCESS);
    EXPECT_EQ(link.openStreams(), 0u);

    std::vector<midi::PortInfo> ports;
    uint64_t now = 0;
    ASSERT_EQ(link.ports(ports, now), STATUS_SUCCESS);
    EXPECT_TRUE(ports.empty());
    uint64_t stream = 0;
    EXPECT_EQ(link.open(0, midi::Direction::Render, stream, most), STATUS_NO_SUCH_DEVICE);
    rig.clock().advance(10 * km::kMillisecond);
}

}  // namespace
}  // namespace velmo::testing
