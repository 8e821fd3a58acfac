// The "Midi" filter's pins on the real driver and the loop-back device, on
// the manual clock.
//
// Random MIDI byte streams through the whole MIDI path: played into a render pin of the
// "Midi" filter (translation to event packets, the send queue, the bulk OUT
// transfers, the device's output port at the wire rate), looped back into the
// device's input port, and heard at a capture pin (bulk IN transfers, the
// capture stream, packets back to bytes). What comes out must be the same
// messages in the same order; running status may come back expanded.
//
// A removal with both pins busy, and every allocation failure at a pin's open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "device/variants.h"
#include "driver/midi/midi_stream.h"
#include "driver/midi/miniport_midi.h"
#include "driver/usb/usb_memory.h"
#include "platform/km/pool.h"
#include "platform/portcls/inspect.h"
#include "platform/portcls/midi_pin.h"
#include "tests/support/midi_streams.h"
#include "tests/support/real_time.h"
#include "tests/support/rig.h"

namespace velmo::testing {
namespace {

constexpr km::Nanoseconds kStep = km::kMillisecond;
// How long the capture pin stays quiet, once everything was handed over and
// sent, before the stream is taken as complete: the device's output buffer
// (64 bytes, 20.5 ms on the wire) is emptied well within it.
constexpr km::Nanoseconds kQuietEnd = 40 * km::kMillisecond;
// Bytes handed to the render pin at a time: several events of the pin's pool,
// so a long SysEx spans events and calls.
constexpr size_t kSendChunk = 700;

class LoopbackPins : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(rig_.start(), STATUS_SUCCESS);
        miniport_ = pc::subdeviceMiniport(rig_.functionDevice(), "Midi");
        ASSERT_NE(miniport_, nullptr);
        ASSERT_EQ(pc::MidiPin::open(*miniport_, kMidiPinLegacyOut, &render_), STATUS_SUCCESS);
        ASSERT_EQ(pc::MidiPin::open(*miniport_, kMidiPinCapture, &capture_), STATUS_SUCCESS);
        ASSERT_EQ(render_->start(), STATUS_SUCCESS);
        ASSERT_EQ(capture_->start(), STATUS_SUCCESS);
    }
    void TearDown() override {
        if (render_) render_->close();
        if (capture_) capture_->close();
        if (miniport_) miniport_->Release();
    }

    void collect(MidiBytes& out) {
        pc::MidiRecord records[256];
        ULONG got = 0;
        while (NT_SUCCESS(capture_->receive(records, 256, got, 0)) && got > 0)
            for (ULONG k = 0; k < got; ++k)
                out.insert(out.end(), records[k].bytes, records[k].bytes + records[k].length);
    }

    // Plays `input` at once (presentation time 0) while device time passes a
    // millisecond at a time, and returns what the capture pin heard. Gives up
    // at twice the wire time of the input: what has not come back by then is
    // lost, and shows as a mismatch.
    MidiBytes carry(const MidiBytes& input) {
        MidiBytes out;
        const km::Nanoseconds start = rig_.clock().now();
        const km::Nanoseconds limit =
            start + 2 * km::Nanoseconds(input.size()) * 320 * km::kMicrosecond + 10 * kQuietEnd;
        size_t sent = 0;
        km::Nanoseconds quietSince = start;
        while (rig_.clock().now() < limit) {
            if (sent < input.size()) {
                ULONG accepted = 0;
                const ULONG count = ULONG(std::min(kSendChunk, input.size() - sent));
                const NTSTATUS status = render_->send(input.data() + sent, count, 0, accepted, 0);
                EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_TIMEOUT) << km::statusName(status);
                sent += accepted;
            }
            rig_.clock().advance(kStep);
            const size_t before = out.size();
            collect(out);
            const bool handedOver = sent == input.size() && render_->counters().eventsInDriver == 0 &&
                                    rig_.adapter()->IsMidiOutQueueEmpty();
            if (out.size() != before || !handedOver) quietSince = rig_.clock().now();
            if (handedOver && rig_.clock().now() - quietSince >= kQuietEnd) break;
        }
        return out;
    }

    Rig rig_{*device::variantByName("loopback")};
    PMINIPORT miniport_ = nullptr;
    pc::MidiPin* render_ = nullptr;
    pc::MidiPin* capture_ = nullptr;
};

struct StreamCase {
    const char* name;
    uint32_t firstSeed;
    uint32_t seeds;
    size_t messages;
    size_t maxSysEx;
};

// Many short streams of every kind, and a few with SysEx long enough to span
// the render pin's events and the device's output buffer many times over.
const StreamCase kStreams[] = {
    {"ShortMessagesAndSysEx", 1, 200, 40, 60},
    {"LongSysEx", 1001, 12, 12, 3000},
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class LoopbackStreams : public LoopbackPins, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(LoopbackStreams, ComeBackAsTheSameMessagesInTheSameOrder) {
    const StreamCase& c = GetParam();
    // A sanitizer makes every microframe many times dearer: there a tenth of
    // the seeds looks for memory and thread faults, the regular build checks the property.
    const uint32_t seeds = kSanitizedBuild ? (c.seeds + 9) / 10 : c.seeds;
    for (uint32_t seed = c.firstSeed; seed < c.firstSeed + seeds; ++seed) {
        const MidiBytes input = randomMidiStream(seed, c.messages, c.maxSysEx);
        const std::string mismatch =
            midiRoundTripMismatch(input, [this](const MidiBytes& bytes) { return carry(bytes); });
        ASSERT_EQ(mismatch, "") << "seed " << seed << " (" << input.size() << " bytes)";
        const pc::MidiPinCounters counters = capture_->counters();
        ASSERT_EQ(counters.recordsLost + counters.packetsDropped, 0u) << "seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(MidiLoopback, LoopbackStreams, ::testing::ValuesIn(kStreams),
                         [](const auto& row) { return std::string(row.param.name); });

// What the MIDI path and the USB layer hold in the pool, and the request packets alive.
struct MidiBooks {
    std::vector<SIZE_T> blocks;
    LONG irps;
    static MidiBooks now() {
        std::vector<SIZE_T> blocks;
        for (const ULONG tag : {km::tag("PcMp"), km::tag("PcMa"), km::tag("PcMe"), km::tag("PcMb"), km::tag("PcNw")})
            blocks.push_back(km::pool::liveAllocationsWithTag(tag));
        blocks.push_back(km::pool::liveAllocationsWithTag(kUsbObjectTag));
        blocks.push_back(km::pool::liveAllocationsWithTag(kUsbBufferTag));
        return {blocks, km::liveIrps()};
    }
    bool operator==(const MidiBooks&) const = default;
};
std::ostream& operator<<(std::ostream& os, const MidiBooks& b) {
    os << "pin, pool, events, buffers, stream, usb objects, usb buffers:";
    for (SIZE_T n : b.blocks) os << " " << n;
    return os << "; " << b.irps << " request packets";
}

// The cable pulled while a long SysEx and timed notes wait in the render
// stream, packets are in flight both ways and the capture pin holds records.
// The system fails and closes the pins as the device's node departs, with the
// stack still there: the calls end with the failure, the streams go with
// their events, every bulk transfer retires and nothing is left.
TEST(MidiLoopbackRemoval, PinsBusyAtARemovalEndCleanlyAndEveryTransferRetires) {
    const SIZE_T before = km::pool::books().liveAllocations;
    {
        Rig rig(*device::variantByName("loopback"));
        ASSERT_EQ(rig.start(), STATUS_SUCCESS);
        PMINIPORT miniport = pc::subdeviceMiniport(rig.functionDevice(), "Midi");
        ASSERT_NE(miniport, nullptr);
        pc::MidiPin* render = nullptr;
        pc::MidiPin* capture = nullptr;
        ASSERT_EQ(pc::MidiPin::open(*miniport, kMidiPinLegacyOut, &render), STATUS_SUCCESS);
        ASSERT_EQ(pc::MidiPin::open(*miniport, kMidiPinCapture, &capture), STATUS_SUCCESS);
        miniport->Release();
        ASSERT_EQ(render->start(), STATUS_SUCCESS);
        ASSERT_EQ(capture->start(), STATUS_SUCCESS);

        MidiBytes sysEx(3000, 0x42);
        sysEx.front() = 0xF0;
        sysEx.back() = 0xF7;
        const uint8_t note[] = {0x90, 0x3C, 0x64};
        ULONG accepted = 0;
        ASSERT_EQ(render->send(sysEx.data(), ULONG(sysEx.size()), 0, accepted, 0), STATUS_SUCCESS);
        ASSERT_EQ(render->send(note, 3, pc::MidiPin::now() + 10'000'000, accepted, 0), STATUS_SUCCESS);
        rig.clock().advance(100 * km::kMillisecond);
        ASSERT_GT(capture->counters().recordsReceived, 0u) << "the loop-back carried nothing yet";
        ASSERT_GT(render->counters().eventsInDriver, 1u) << "the SysEx is still going out";

        struct Departure {
            bool heard = false;
            bool stackThere = false;
            NTSTATUS sendStatus = STATUS_SUCCESS;
            NTSTATUS receiveStatus = STATUS_SUCCESS;
        } departure;
        const uint64_t listener = rig.machine().pnp().addNodeListener([&](const pnp::DeviceNode& node, bool arrived) {
            if (arrived || !render) return;
            departure.heard = true;
            if (PMINIPORT still = pc::subdeviceMiniport(node.functionDevice, "Midi")) {
                departure.stackThere = true;
                still->Release();
            }
            render->fail(STATUS_DEVICE_NOT_CONNECTED);
            capture->fail(STATUS_DEVICE_NOT_CONNECTED);
            ULONG taken = 0;
            departure.sendStatus = render->send(note, 3, 0, taken, 0);
            pc::MidiRecord record;
            ULONG got = 0;
            departure.receiveStatus = capture->receive(&record, 1, got, 1000);
            render->close();
            capture->close();
            render = capture = nullptr;
        });
        rig.unplug();
        rig.machine().pnp().removeNodeListener(listener);

        EXPECT_TRUE(departure.heard);
        EXPECT_TRUE(departure.stackThere);
        EXPECT_EQ(km::statusName(departure.sendStatus), km::statusName(STATUS_DEVICE_NOT_CONNECTED));
        EXPECT_EQ(km::statusName(departure.receiveStatus), km::statusName(STATUS_DEVICE_NOT_CONNECTED));
        EXPECT_EQ(MidiBooks::now(), (MidiBooks{{0, 0, 0, 0, 0, 0, 0}, 0}));
        const uint64_t polls = rig.device().midiCounters().inPolls;
        const uint64_t taken = rig.device().midiCounters().packetsTaken;
        rig.clock().advance(20 * km::kMillisecond);
        EXPECT_EQ(rig.device().midiCounters().inPolls, polls) << "a transfer outlived the removal";
        EXPECT_EQ(rig.device().midiCounters().packetsTaken, taken);
    }
    EXPECT_EQ(km::pool::books().liveAllocations, before);
}

// Every allocation a pin's open makes (the pin, its pool, the stream and its
// capture queue) failed in turn, on the running device: the open reports
// STATUS_INSUFFICIENT_RESOURCES, hands out nothing and keeps nothing, and the
// pins already open go on carrying MIDI.
TEST_F(LoopbackPins, EveryAllocationFailureAtAPinsOpenIsReportedAndUndone) {
    for (const ULONG pin : {kMidiPinLegacyOut, kMidiPinDirectMusicOut, kMidiPinCapture}) {
        uint64_t failures = 0;
        for (uint64_t nth = 1;; ++nth) {
            const MidiBooks books = MidiBooks::now();
            pc::MidiPin* opened = reinterpret_cast<pc::MidiPin*>(1);
            km::pool::failAllocation(nth);
            const NTSTATUS status = pc::MidiPin::open(*miniport_, pin, &opened);
            const bool fired = km::pool::failureFired();
            km::pool::failAllocation(0);
            if (!fired) {
                ASSERT_EQ(status, STATUS_SUCCESS);
                opened->close();
                EXPECT_EQ(MidiBooks::now(), books);
                break;
            }
            ++failures;
            SCOPED_TRACE(::testing::Message() << "pin " << pin << ", allocation " << nth << " failed");
            EXPECT_EQ(km::statusName(status), km::statusName(STATUS_INSUFFICIENT_RESOURCES));
            EXPECT_EQ(opened, nullptr);
            EXPECT_EQ(MidiBooks::now(), books);
            ASSERT_LT(nth, 1000u);
        }
        // The pin, the pool's three blocks, the stream and its 120 capture nodes.
        EXPECT_EQ(failures, 5 + kCaptureQueuePackets) << "pin " << pin;
    }
    const MidiBytes notes = {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00};
    EXPECT_EQ(midiRoundTripMismatch(notes, [this](const MidiBytes& bytes) { return carry(bytes); }), "");
}

}  // namespace
}  // namespace velmo::testing
