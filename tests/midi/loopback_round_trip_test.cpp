// Random MIDI byte streams through the whole MIDI path of the real driver on
// the loop-back device, on the manual clock: played into a render pin of the
// "Midi" filter (translation to event packets, the send queue, the bulk OUT
// transfers, the device's output port at the wire rate), looped back into the
// device's input port, and heard at a capture pin (bulk IN transfers, the
// capture stream, packets back to bytes). What comes out must be the same
// messages in the same order; running status may come back expanded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "device/variants.h"
#include "driver/midi/miniport_midi.h"
#include "platform/portcls/inspect.h"
#include "platform/portcls/midi_pin.h"
#include "tests/support/midi_streams.h"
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

class LoopbackRoundTrip : public ::testing::Test {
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

class LoopbackStreams : public LoopbackRoundTrip, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(LoopbackStreams, ComeBackAsTheSameMessagesInTheSameOrder) {
    const StreamCase& c = GetParam();
    for (uint32_t seed = c.firstSeed; seed < c.firstSeed + c.seeds; ++seed) {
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

}  // namespace
}  // namespace velmo::testing
