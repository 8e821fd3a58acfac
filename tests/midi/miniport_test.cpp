// The MIDI miniport and its streams on a fake adapter, bound by the real
// DirectMusic port: binding, the filter description, the technology, stream
// creation and its failures, output timing and retries, capture delivery and
// its overflow, and the connections of a capture stream.
#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "driver/midi/midi_stream.h"
#include "platform/km/irql.h"
#include "platform/km/pool.h"
#include "tests/midi/midi_fixture.h"
#include "tests/support/midi_streams.h"

namespace miditest {
namespace {

using velmo::testing::hexText;

// Drives the miniport from three sides: its own interface, the pins opened on it, and the packets
// that the fake adapter hands in or records. A test binds, opens a stream or pin, pushes events
// down or packets up, and compares bytes, statuses and counters. Time is manual, so due times and
// retries are reached with advance() and not by waiting. Calls to a stream's PutMessage are made
// at dispatch level. Leak checks compare live pool allocations before and after, and a test that
// releases the fixture's port or miniport itself must null the pointer, or the destructor would
// release it again.
class Miniport : public MidiFixture {};

// A counting member of a service group.
class CountingSink final : public IServiceSink {
public:
    LONG QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The counts are constant because the object lives on a test's stack and no release may delete
    // it. The test must take it out of the group before it leaves scope.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    void RequestService() override { ++calls; }
    int calls = 0;
};

// Drains the pin in batches of up to 64 records and joins their bytes, so record boundaries and
// times are lost. The loop ends when receive() fails or gives no records; 600 records need at
// least ten calls.
std::vector<uint8_t> recordBytes(pc::MidiPin& pin, ULONG timeoutMs = 0) {
    std::vector<uint8_t> bytes;
    pc::MidiRecord records[64];
    ULONG got = 0;
    while (NT_SUCCESS(pin.receive(records, 64, got, timeoutMs)) && got > 0)
        for (ULONG k = 0; k < got; ++k)
            bytes.insert(bytes.end(), records[k].bytes, records[k].bytes + records[k].length);
    return bytes;
}

// Binding ---------------------------------------------------------------------------------

TEST_F(Miniport, BindsRegistersItsCableAndHandsOutItsGroup) {
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    EXPECT_TRUE(midi->initialised());
    // The table holds the IMidiInClient base, whose address can differ from that of the whole
    // object, so the cast picks the same base for the comparison.
    EXPECT_EQ(adapter->clients[0], static_cast<IMidiInClient*>(midi));
    EXPECT_EQ(midi->cable(), 0u);
    IMusicTechnology* technology = nullptr;
    ASSERT_EQ(miniport->QueryInterface(IID_IMusicTechnology, reinterpret_cast<PVOID*>(&technology)), STATUS_SUCCESS);
    technology->Release();
    // Starts non-null so that the check after the refused query proves the pointer was cleared and
    // not just left alone.
    PVOID other = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(miniport->QueryInterface(IID_IMiniportWaveCyclic, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);
}

TEST_F(Miniport, GoingAwayUnregistersFromTheAdapterAndFreesEverything) {
    // Taken after the fixture's constructor ran, so the adapter and the allocator are part of the
    // baseline while the port and the miniport are not.
    const auto before = km::pool::books().liveAllocations;
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    pc::MidiPin* capture = openPin(velmo::kMidiPinCapture);
    pc::MidiPin* render = openPin(velmo::kMidiPinLegacyOut);
    ASSERT_TRUE(capture && render);
    EXPECT_EQ(adapter->captureOpen, 1);
    EXPECT_EQ(adapter->renderOpen, 1);
    capture->close();
    render->close();
    EXPECT_EQ(adapter->captureOpen, 0);
    EXPECT_EQ(adapter->renderOpen, 0);
    // The port was given the miniport in Init and may hold it too, so the client table and the
    // pool are looked at only after both releases.
    miniport->Release();
    miniport = nullptr;
    port->Release();
    port = nullptr;
    EXPECT_EQ(adapter->clients[0], nullptr);
    EXPECT_EQ(km::pool::books().liveAllocations, before);
}

TEST_F(Miniport, EveryAllocationFailureInInitFailsTheBindAndFreesWhatItTook) {
    const auto before = km::pool::books().liveAllocations;
    // Each round makes the nth allocation fail and binds from scratch. If a bind makes N
    // allocations, rounds 1 to N fail one each, and round N + 1 runs through without a failure,
    // must succeed and ends the loop.
    for (uint64_t nth = 1;; ++nth) {
        km::pool::failAllocation(nth);
        const NTSTATUS status = bind();
        // Read before the next line disarms the failure, so that it tells about this round's bind
        // alone.
        const bool fired = km::pool::failureFired();
        km::pool::failAllocation(0);
        // create() can fail after the port was made, which leaves a port without a miniport; hence
        // the separate checks. The pointers must be null again afterwards, because bind() calls
        // create() only while miniport is null.
        if (miniport) miniport->Release();
        if (port) port->Release();
        miniport = nullptr;
        port = nullptr;
        midi = nullptr;
        EXPECT_EQ(km::pool::books().liveAllocations, before) << "allocation " << nth;
        if (!fired) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << nth;
        EXPECT_EQ(adapter->clients[0], nullptr) << "allocation " << nth;
        // Cables are handed out in rising order. Without the reset a later round would register on
        // another cable, and the check of clients[0] would prove nothing.
        adapter->nextCable = 0;
    }
}

// Description and technology -----------------------------------------------------------------

TEST_F(Miniport, DescribesFivePinsTwoSynthesizersAndFiveConnections) {
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    PPCFILTER_DESCRIPTOR d = nullptr;
    ASSERT_EQ(miniport->GetDescription(&d), STATUS_SUCCESS);
    ASSERT_EQ(d->PinCount, 5u);
    EXPECT_EQ(d->AutomationTable, nullptr);
    struct PinCase {
        ULONG instances;
        KSPIN_DATAFLOW flow;
        KSPIN_COMMUNICATION communication;
        std::vector<GUID> subFormats;
        const GUID* name;
    };
    // Indexed by pin number. The two entries with no instances and no communication are the bridge
    // pins: they stand for the device side of the filter and no client can open them.
    const PinCase pins[] = {
        {PCPIN_UNLIMITED, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, {KSDATAFORMAT_SUBTYPE_MIDI}, &KSAUDFNAME_MIDI},
        {PCPIN_UNLIMITED,
         KSPIN_DATAFLOW_IN,
         KSPIN_COMMUNICATION_SINK,
         {KSDATAFORMAT_SUBTYPE_DIRECTMUSIC},
         &KSAUDFNAME_DMUSIC_MPU_OUT},
        {0, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, {KSDATAFORMAT_SUBTYPE_MIDI_BUS}, nullptr},
        {0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, {KSDATAFORMAT_SUBTYPE_MIDI_BUS}, nullptr},
        {PCPIN_UNLIMITED,
         KSPIN_DATAFLOW_OUT,
         KSPIN_COMMUNICATION_SINK,
         {KSDATAFORMAT_SUBTYPE_MIDI, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC},
         &KSAUDFNAME_DMUSIC_MPU_IN},
    };
    for (ULONG p = 0; p < 5; ++p) {
        SCOPED_TRACE("pin " + std::to_string(p));
        const PCPIN_DESCRIPTOR& pin = d->Pins[p];
        EXPECT_EQ(pin.MaxGlobalInstanceCount, pins[p].instances);
        EXPECT_EQ(pin.MaxFilterInstanceCount, pins[p].instances);
        EXPECT_EQ(pin.MinFilterInstanceCount, 0u);
        EXPECT_EQ(pin.KsPinDescriptor.DataFlow, pins[p].flow);
        EXPECT_EQ(pin.KsPinDescriptor.Communication, pins[p].communication);
        EXPECT_EQ(*pin.KsPinDescriptor.Category, KSCATEGORY_AUDIO);
        // First compares whether both names are present, so that a name missing on one side is a
        // plain test failure; the values are compared only when neither pointer is null.
        EXPECT_EQ(pin.KsPinDescriptor.Name == nullptr, pins[p].name == nullptr);
        if (pins[p].name && pin.KsPinDescriptor.Name) {
            EXPECT_EQ(*pin.KsPinDescriptor.Name, *pins[p].name);
        }
        // Must stop the test on a mismatch, because the loop below uses the descriptor's count to
        // index the expected list.
        ASSERT_EQ(pin.KsPinDescriptor.DataRangesCount, pins[p].subFormats.size());
        for (ULONG r = 0; r < pin.KsPinDescriptor.DataRangesCount; ++r) {
            const KSDATARANGE& range = *pin.KsPinDescriptor.DataRanges[r];
            EXPECT_EQ(range.MajorFormat, KSDATAFORMAT_TYPE_MUSIC);
            EXPECT_EQ(range.SubFormat, pins[p].subFormats[r]);
            EXPECT_EQ(range.Specifier, KSDATAFORMAT_SPECIFIER_NONE);
            if (range.SubFormat != KSDATAFORMAT_SUBTYPE_MIDI_BUS) {
                // The size has to be right before the cast below: only a KSDATARANGE_MUSIC has the
                // channel and note fields. The ranges of the bridge pins are plain KSDATARANGE
                // structures and end before them.
                ASSERT_EQ(range.FormatSize, sizeof(KSDATARANGE_MUSIC));
                const auto& music = reinterpret_cast<const KSDATARANGE_MUSIC&>(range);
                EXPECT_EQ(music.Channels, 0u);
                EXPECT_EQ(music.Notes, 0u);
                // One bit for each of the 16 MIDI channels.
                EXPECT_EQ(music.ChannelMask, 0xFFFFu);
            } else {
                EXPECT_EQ(range.FormatSize, sizeof(KSDATARANGE));
            }
        }
    }
    ASSERT_EQ(d->NodeCount, 2u);
    for (ULONG n = 0; n < 2; ++n) {
        EXPECT_EQ(*d->Nodes[n].Type, KSNODETYPE_SYNTHESIZER);
        ASSERT_NE(d->Nodes[n].AutomationTable, nullptr);
        EXPECT_EQ(d->Nodes[n].AutomationTable->PropertyCount, 4u);
    }
    // On a node, pin 1 is the input and pin 0 the output. Filter pin 0 leads straight to bridge
    // pin 2, and filter pin 1 reaches the same bridge through node 0. The way in runs from bridge
    // pin 3 through node 1 to capture pin 4.
    const PCCONNECTION_DESCRIPTOR connections[] = {
        {PCFILTER_NODE, 0, PCFILTER_NODE, 2},
        {PCFILTER_NODE, 1, 0, 1},
        {0, 0, PCFILTER_NODE, 2},
        {PCFILTER_NODE, 3, 1, 1},
        {1, 0, PCFILTER_NODE, 4},
    };
    ASSERT_EQ(d->ConnectionCount, 5u);
    for (ULONG c = 0; c < 5; ++c) {
        EXPECT_EQ(d->Connections[c].FromNode, connections[c].FromNode) << c;
        EXPECT_EQ(d->Connections[c].FromNodePin, connections[c].FromNodePin) << c;
        EXPECT_EQ(d->Connections[c].ToNode, connections[c].ToNode) << c;
        EXPECT_EQ(d->Connections[c].ToNodePin, connections[c].ToNodePin) << c;
    }
    ASSERT_EQ(d->CategoryCount, 3u);
    EXPECT_EQ(d->Categories[0], KSCATEGORY_AUDIO);
    EXPECT_EQ(d->Categories[1], KSCATEGORY_RENDER);
    EXPECT_EQ(d->Categories[2], KSCATEGORY_CAPTURE);
    // This status makes PortCls fall back on its own default intersection of the data ranges.
    EXPECT_EQ(miniport->DataRangeIntersection(0, nullptr, nullptr, 0, nullptr, nullptr), STATUS_NOT_IMPLEMENTED);
}

// Reads the technology from the pin's first data range. It suits only pins whose first range is a
// KSDATARANGE_MUSIC; on a bridge pin the field would lie beyond the end of the plain range.
GUID technologyOf(IMiniportDMus* miniport, ULONG pin) {
    PPCFILTER_DESCRIPTOR d = nullptr;
    miniport->GetDescription(&d);
    return reinterpret_cast<const KSDATARANGE_MUSIC*>(d->Pins[pin].KsPinDescriptor.DataRanges[0])->Technology;
}

TEST_F(Miniport, TechnologyIsSetBeforeInitOnlyAndAZeroOneMeansAPort) {
    constexpr GUID kOther = com::guid("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
    struct Case {
        const char* name;
        const GUID* set;  // null: left alone
        GUID expected;
    };
    const Case cases[] = {
        {"default", nullptr, KSMUSIC_TECHNOLOGY_PORT},
        {"other", &kOther, kOther},
        {"zero", &GUID_NULL, KSMUSIC_TECHNOLOGY_PORT},
    };
    // Each case needs a new port and miniport, because the technology is fixed once the miniport
    // is bound. That is why create() is called on its own here: it leaves a gap before bind() in
    // which SetTechnology is still accepted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(create(), STATUS_SUCCESS);
        IMusicTechnology* technology = nullptr;
        ASSERT_EQ(miniport->QueryInterface(IID_IMusicTechnology, reinterpret_cast<PVOID*>(&technology)),
                  STATUS_SUCCESS);
        // A null entry means that the call is not made at all, which differs from the last case,
        // where the call is made with an all-zero GUID.
        if (c.set) {
            EXPECT_EQ(technology->SetTechnology(c.set), STATUS_SUCCESS);
        }
        ASSERT_EQ(bind(), STATUS_SUCCESS);
        // In the default and zero cases the expected value is not kOther, so the checks below also
        // show that this refused call changed nothing.
        EXPECT_EQ(technology->SetTechnology(&kOther), STATUS_UNSUCCESSFUL);
        technology->Release();
        EXPECT_EQ(technologyOf(miniport, velmo::kMidiPinLegacyOut), c.expected);
        EXPECT_EQ(technologyOf(miniport, velmo::kMidiPinDirectMusicOut), c.expected);
        EXPECT_EQ(technologyOf(miniport, velmo::kMidiPinCapture), c.expected);
        miniport->Release();
        port->Release();
        miniport = nullptr;
        port = nullptr;
        // Lets the next case's miniport start on cable 0 again.
        adapter->nextCable = 0;
    }
}

// Stream creation ------------------------------------------------------------------------

TEST_F(Miniport, StreamsOpenOnlyOnTheirPinsAndNeverOnAFirmwareUpdateDevice) {
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    struct Case {
        ULONG pin;
        DMUS_STREAM_TYPE type;
        NTSTATUS status;
    };
    // A pin and a type must match: the first three pairs are the valid ones. The others try the
    // bridge pins, swap the direction on pins that do open, and use kMidiPinCount, which is one
    // past the last pin.
    const Case cases[] = {
        {velmo::kMidiPinLegacyOut, DMUS_STREAM_MIDI_RENDER, STATUS_SUCCESS},
        {velmo::kMidiPinDirectMusicOut, DMUS_STREAM_MIDI_RENDER, STATUS_SUCCESS},
        {velmo::kMidiPinCapture, DMUS_STREAM_MIDI_CAPTURE, STATUS_SUCCESS},
        {velmo::kMidiPinBridgeToDevice, DMUS_STREAM_MIDI_RENDER, STATUS_INVALID_PARAMETER},
        {velmo::kMidiPinBridgeFromDevice, DMUS_STREAM_MIDI_CAPTURE, STATUS_INVALID_PARAMETER},
        {velmo::kMidiPinCapture, DMUS_STREAM_MIDI_RENDER, STATUS_INVALID_PARAMETER},
        {velmo::kMidiPinLegacyOut, DMUS_STREAM_MIDI_CAPTURE, STATUS_INVALID_PARAMETER},
        {velmo::kMidiPinCount, DMUS_STREAM_MIDI_RENDER, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Both pointers start non-null, so a refused call has to clear the stream, and a render
        // stream has to set the group to null, for the checks to pass.
        PMXF stream = reinterpret_cast<PMXF>(1);
        PSERVICEGROUP group = reinterpret_cast<PSERVICEGROUP>(1);
        EXPECT_EQ(newStream(c.pin, c.type, &stream, &group), c.status) << "pin " << c.pin << " type " << c.type;
        if (NT_SUCCESS(c.status)) {
            ASSERT_NE(stream, nullptr);
            EXPECT_EQ(group != nullptr, c.type == DMUS_STREAM_MIDI_CAPTURE) << "only capture streams have a group";
            stream->Release();
        } else {
            EXPECT_EQ(stream, nullptr);
        }
        if (group) group->Release();
    }
    // Set after the bind, so the miniport is in working order and it is stream creation that looks
    // at the flag. The two pairs tried below both succeeded a moment ago.
    adapter->dfuOnly = true;
    PMXF stream = nullptr;
    EXPECT_EQ(newStream(velmo::kMidiPinLegacyOut, DMUS_STREAM_MIDI_RENDER, &stream), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(newStream(velmo::kMidiPinCapture, DMUS_STREAM_MIDI_CAPTURE, &stream), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stream, nullptr);
}

TEST_F(Miniport, AStreamWithoutAllocatorIsRefusedAndLeavesNothing) {
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    const auto before = km::pool::books().liveAllocations;
    KSDATAFORMAT format{};
    PMXF stream = nullptr;
    PSERVICEGROUP group = nullptr;
    // Calls the miniport directly because the fixture's newStream() passes its own allocator each
    // time. The checks that follow cover all that a half-made stream could leave: the two out
    // pointers, the adapter's open count and pool memory.
    EXPECT_EQ(miniport->NewStream(&stream, nullptr, NonPagedPool, velmo::kMidiPinCapture, DMUS_STREAM_MIDI_CAPTURE,
                                  &format, &group, nullptr, pc::systemMasterClock(), nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(group, nullptr);
    EXPECT_EQ(adapter->captureOpen, 0);
    EXPECT_EQ(km::pool::books().liveAllocations, before);
}

TEST_F(Miniport, EveryAllocationFailureAtStreamCreationGivesInsufficientResourcesAndFreesWhatItTook) {
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    for (const auto& [pin, type] : {std::pair{velmo::kMidiPinLegacyOut, DMUS_STREAM_MIDI_RENDER},
                                    std::pair{velmo::kMidiPinCapture, DMUS_STREAM_MIDI_CAPTURE}}) {
        // Taken again for each pin type, after the bind, so it counts no stream memory.
        const auto before = km::pool::books().liveAllocations;
        uint64_t failures = 0;
        // The same scheme as for the bind: nth rises until a creation finishes without reaching
        // the failing allocation. With 120 capture nodes that is 121 failing rounds and a clean
        // one as round 122.
        for (uint64_t nth = 1;; ++nth) {
            PMXF stream = nullptr;
            PSERVICEGROUP group = nullptr;
            km::pool::failAllocation(nth);
            const NTSTATUS status = newStream(pin, type, &stream, &group);
            const bool fired = km::pool::failureFired();
            km::pool::failAllocation(0);
            if (!fired) {
                EXPECT_EQ(status, STATUS_SUCCESS);
                // The successful stream and its group are released before the loop ends, since the
                // last check wants the pool back at its starting level.
                stream->Release();
                if (group) group->Release();
                break;
            }
            ++failures;
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "pin " << pin << " allocation " << nth;
            EXPECT_EQ(stream, nullptr);
            EXPECT_EQ(group, nullptr);
            // A stream may count itself as open at the adapter only when nothing can fail any
            // more, or it must undo the count on failure.
            EXPECT_EQ(adapter->captureOpen + adapter->renderOpen, 0) << "a failed stream registered";
            EXPECT_EQ(km::pool::books().liveAllocations, before) << "pin " << pin << " allocation " << nth;
        }
        // The stream itself and each of its 120 capture nodes.
        EXPECT_EQ(failures, 1 + velmo::kCaptureQueuePackets) << "pin " << pin;
        EXPECT_EQ(km::pool::books().liveAllocations, before);
    }
}

// Output -----------------------------------------------------------------------------------

TEST_F(Miniport, AnEventGoesOutAsPacketsAndBackToThePool) {
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    pc::MidiPin* pin = openPin(velmo::kMidiPinLegacyOut);
    ASSERT_TRUE(pin);
    ASSERT_EQ(pin->start(), STATUS_SUCCESS);
    // The second note has no status byte and relies on running status, while a USB MIDI packet
    // must carry a whole message. So 3E 00 goes out as 90 3E 00. In the first byte of each packet,
    // 0x09, the high digit is cable 0 and the low digit the code for note on.
    const UCHAR bytes[] = {0x90, 0x3C, 0x64, 0x3E, 0x00};
    ULONG accepted = 0;
    ASSERT_EQ(pin->send(bytes, sizeof bytes, 0, accepted, 0), STATUS_SUCCESS);
    EXPECT_EQ(accepted, sizeof bytes);
    EXPECT_EQ(adapter->sent, (std::vector<uint32_t>{packet(0x09, 0x90, 0x3C, 0x64), packet(0x09, 0x90, 0x3E, 0x00)}));
    // No time has passed since the send, so the event went out and came back to the pool within
    // the call itself.
    EXPECT_EQ(pin->counters().eventsInDriver, 0u);
    pin->close();
}

TEST_F(Miniport, ALongEventWaitsForTheDeviceQueueAndGoesOutWholeOnARetry) {
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    pc::MidiPin* pin = openPin(velmo::kMidiPinLegacyOut);
    ASSERT_TRUE(pin);
    ASSERT_EQ(pin->start(), STATUS_SUCCESS);
    adapter->queueBusy = true;
    // 12 bytes: longer than the inline data, so through a buffer.
    const UCHAR bytes[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF7};
    ULONG accepted = 0;
    // Succeeds although the device queue is busy: the stream takes the event and keeps it, and the
    // send does not wait for the device.
    ASSERT_EQ(pin->send(bytes, sizeof bytes, 0, accepted, 0), STATUS_SUCCESS);
    EXPECT_TRUE(adapter->sent.empty());
    // This reaches the first retry, which finds the queue still busy and has to arrange another
    // one.
    advance(km::kMillisecond);
    EXPECT_TRUE(adapter->sent.empty()) << "the queue is still busy";
    EXPECT_EQ(pin->counters().eventsInDriver, 1u);
    adapter->queueBusy = false;
    // Stops one nanosecond short of the next retry. Freeing the queue does not start a send by
    // itself; the waiting event moves only when the retry falls due.
    advance(km::kMillisecond - 1);
    EXPECT_TRUE(adapter->sent.empty()) << "the retry comes 1 ms after the last";
    advance(1);
    EXPECT_EQ(bytesOf(adapter->sent), std::vector<uint8_t>(bytes, bytes + sizeof bytes))
        << hexText(bytesOf(adapter->sent));
    // Twelve bytes at three to a packet make four packets, with the closing F7 as the last byte of
    // the fourth.
    EXPECT_EQ(adapter->sent.size(), 4u);
    EXPECT_EQ(pin->counters().eventsInDriver, 0u);
    pin->close();
}

// A long send while every buffer of the pin's pool waits in the driver: the
// pool still has events, but no event with a buffer, so the send waits for a
// return and, with none before its deadline, says so. It used to take an
// event, give it back (which counts as a return) and try again for ever.
TEST_F(Miniport, ALongSendWithEveryBufferInTheDriverTimesOutAndGoesOnOnceTheyReturn) {
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    pc::MidiPin* pin = openPin(velmo::kMidiPinLegacyOut);
    ASSERT_TRUE(pin);
    ASSERT_EQ(pin->start(), STATUS_SUCCESS);
    // Far too long for the inline data, so each send needs an event with a buffer. The time below
    // lies 10 ms ahead, which keeps the events and their buffers in the driver while the clock
    // stands still.
    std::vector<UCHAR> sysEx(512, 0x11);
    sysEx.front() = 0xF0;
    ULONG accepted = 0;
    const REFERENCE_TIME later = now() + 100'000;  // 10 ms
    ULONG buffers = 0;
    // Sends until the first refusal. The limit of 1000 turns a pool that never runs short into a
    // test failure in place of an endless loop.
    while (pin->send(sysEx.data(), ULONG(sysEx.size()), later, accepted, 0) == STATUS_SUCCESS) {
        ASSERT_EQ(accepted, sysEx.size());
        ASSERT_LT(++buffers, 1000u) << "the pool never ran short";
    }
    EXPECT_GT(buffers, 0u);
    EXPECT_EQ(accepted, 0u) << "a send that found no buffer took nothing";
    // A single byte fits in the event itself. This shows that buffers ran out and not events, the
    // state in which the next long send has to time out.
    EXPECT_EQ(pin->send(sysEx.data(), 1, later, accepted, 0), STATUS_SUCCESS) << "inline events are still there";
    EXPECT_EQ(pin->send(sysEx.data(), ULONG(sysEx.size()), later, accepted, 0), STATUS_TIMEOUT);
    // Goes well past the 10 ms due time, so all that was waiting is sent and its buffers return to
    // the pin's pool. The long send below can then find one.
    advance(20 * km::kMillisecond);
    EXPECT_EQ(pin->counters().eventsInDriver, 0u);
    EXPECT_EQ(pin->send(sysEx.data(), ULONG(sysEx.size()), 0, accepted, 0), STATUS_SUCCESS);
    EXPECT_EQ(accepted, sysEx.size());
    pin->close();
}

TEST_F(Miniport, AnEventWaitsForItsPresentationTimeAndLaterOnesWaitBehindIt) {
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    pc::MidiPin* pin = openPin(velmo::kMidiPinDirectMusicOut);
    ASSERT_TRUE(pin);
    ASSERT_EQ(pin->start(), STATUS_SUCCESS);
    const REFERENCE_TIME t0 = now();
    const UCHAR first[] = {0x90, 0x3C, 0x64};
    const UCHAR second[] = {0x80, 0x3C, 0x00};
    ULONG accepted = 0;
    // Presentation times are in units of 100 ns, so 50000 is 5 ms.
    ASSERT_EQ(pin->send(first, 3, t0 + 50000, accepted, 0), STATUS_SUCCESS);  // 5 ms
    ASSERT_EQ(pin->send(second, 3, 0, accepted, 0), STATUS_SUCCESS);          // at once, but after the first
    // Stops at 4.999 ms. The second event has time 0 and could go at once, yet sending it now
    // would put the note off before its note on. The last microsecond releases both, in the order
    // they were sent.
    advance(5 * km::kMillisecond - km::kMicrosecond);
    EXPECT_TRUE(adapter->sent.empty());
    advance(km::kMicrosecond);
    EXPECT_EQ(adapter->sent, (std::vector<uint32_t>{packet(0x09, 0x90, 0x3C, 0x64), packet(0x08, 0x80, 0x3C, 0x00)}));
    pin->close();
}

TEST_F(Miniport, ClosingAStreamWithEventsWaitingReturnsThemToThePool) {
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    PMXF stream = nullptr;
    // Uses a raw stream in place of a pin, so that the events come from the fixture's allocator
    // and eventsOut() can count them.
    ASSERT_EQ(newStream(velmo::kMidiPinLegacyOut, DMUS_STREAM_MIDI_RENDER, &stream), STATUS_SUCCESS);
    PDMUS_KERNEL_EVENT event = nullptr;
    ASSERT_EQ(allocator->GetMessage(&event), STATUS_SUCCESS);
    event->cbEvent = 3;
    event->uData.abData[0] = 0x90;
    event->ullPresTime100ns = now() + 10'000'000;  // a second from now
    {
        // The port calls PutMessage at dispatch level, so the test raises the level just for the
        // call and drops it again at the end of the block.
        km::AtDispatchLevel level;
        stream->PutMessage(event);
    }
    EXPECT_EQ(allocator->eventsOut(), 1u);
    // The stream owns the waiting event by now, so its release must hand it back at once and not
    // when the event falls due.
    stream->Release();
    EXPECT_EQ(allocator->eventsOut(), 0u);
    // Passes the due time of one second. Nothing may be sent, which shows that the closed stream
    // left no timer behind that still acts.
    advance(2 * km::kSecond);
    EXPECT_TRUE(adapter->sent.empty());
}

TEST_F(Miniport, APackageEventSendsItsEventsInOrderAndNeverItsPointer) {
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    PMXF stream = nullptr;
    ASSERT_EQ(newStream(velmo::kMidiPinLegacyOut, DMUS_STREAM_MIDI_RENDER, &stream), STATUS_SUCCESS);
    // Takes an event from the pool and copies the bytes into its inline data, so the list must be
    // short enough to fit there. An empty list gives a bare event to be filled in by hand.
    auto make = [&](std::initializer_list<UCHAR> bytes) {
        PDMUS_KERNEL_EVENT e = nullptr;
        EXPECT_EQ(allocator->GetMessage(&e), STATUS_SUCCESS);
        e->cbEvent = USHORT(bytes.size());
        std::copy(bytes.begin(), bytes.end(), e->uData.abData);
        return e;
    };
    PDMUS_KERNEL_EVENT inner1 = make({0x90, 0x3C, 0x64});
    PDMUS_KERNEL_EVENT inner2 = make({0x80, 0x3C, 0x00});
    // The two inner events form a chain of their own, reached only through the package; the
    // package's own pNextEvt links to the event after it.
    inner1->pNextEvt = inner2;
    PDMUS_KERNEL_EVENT package = make({});
    package->usFlags = DMUS_KEF_PACKAGE_EVENT;
    package->cbEvent = 8;  // no more than the inline bytes: still a package, not 8 bytes of pointer
    package->uData.peMXF = inner1;
    PDMUS_KERNEL_EVENT after = make({0xC0, 0x05});
    package->pNextEvt = after;
    {
        km::AtDispatchLevel level;
        stream->PutMessage(package);
    }
    // The package's events join the end of the list, after the event that followed it.
    EXPECT_EQ(adapter->sent, (std::vector<uint32_t>{packet(0x0C, 0xC0, 0x05, 0x00), packet(0x09, 0x90, 0x3C, 0x64),
                                                    packet(0x08, 0x80, 0x3C, 0x00)}))
        << hexText(bytesOf(adapter->sent));
    // Four events were taken: the package, the two inside it and the one behind it. The stream has
    // to return the package itself as well as the events it sent.
    EXPECT_EQ(allocator->eventsOut(), 0u);
    stream->Release();
}

TEST_F(Miniport, RunningAnOutputStreamForgetsAPartialMessage) {
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    pc::MidiPin* pin = openPin(velmo::kMidiPinLegacyOut);
    ASSERT_TRUE(pin);
    // Two of the three bytes of a note on. No packet can be made from them yet, so the stream
    // keeps them and waits for the third.
    const UCHAR partial[] = {0x90, 0x3C};
    ULONG accepted = 0;
    ASSERT_EQ(pin->send(partial, 2, 0, accepted, 0), STATUS_SUCCESS);
    ASSERT_EQ(pin->start(), STATUS_SUCCESS);
    // If the partial message were still held, 64 would complete it and 90 3C 64 would go out
    // first. After the start there is no status for 64 to belong to, so it is dropped and only the
    // program change C0 05 is sent.
    const UCHAR rest[] = {0x64, 0xC0, 0x05};
    ASSERT_EQ(pin->send(rest, 3, 0, accepted, 0), STATUS_SUCCESS);
    EXPECT_EQ(adapter->sent, (std::vector<uint32_t>{packet(0x0C, 0xC0, 0x05, 0x00)}))
        << hexText(bytesOf(adapter->sent));
    pin->close();
}

TEST_F(Miniport, TheSecondMiniportSendsOnItsOwnCable) {
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    // Moves the first pair out of the fixture so that bind() creates a second one on the same
    // adapter. From here the fixture looks after the second pair only, and the test has to release
    // the first.
    PPORT firstPort = port;
    IMiniportDMus* first = miniport;
    port = nullptr;
    miniport = nullptr;
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    EXPECT_EQ(midi->cable(), 1u);
    pc::MidiPin* pin = openPin(velmo::kMidiPinLegacyOut);
    ASSERT_TRUE(pin);
    const UCHAR bytes[] = {0x90, 0x3C, 0x64};
    ULONG accepted = 0;
    ASSERT_EQ(pin->send(bytes, 3, 0, accepted, 0), STATUS_SUCCESS);
    // The first byte holds the cable in its high digit and the message code in its low one, so a
    // note on for cable 1 starts with 0x19 where cable 0 has 0x09.
    EXPECT_EQ(adapter->sent, (std::vector<uint32_t>{packet(0x19, 0x90, 0x3C, 0x64)}));
    pin->close();
    first->Release();
    firstPort->Release();
}

// Capture ----------------------------------------------------------------------------------

TEST_F(Miniport, TwoCaptureStreamsBothReceiveEveryPacketStampedWithTheServiceTime) {
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    pc::MidiPin* a = openPin(velmo::kMidiPinCapture);
    pc::MidiPin* b = openPin(velmo::kMidiPinCapture);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->start(), STATUS_SUCCESS);
    ASSERT_EQ(b->start(), STATUS_SUCCESS);
    // Moves the clock away from the moment the pins were started, so a record stamped with the
    // start time would fail the comparison with when.
    advance(3 * km::kMillisecond);
    const REFERENCE_TIME when = now();
    adapter->receive(0, packet(0x09, 0x90, 0x3C, 0x64));
    adapter->receive(0, packet(0x0F, 0xFE, 0x00, 0x00));
    adapter->receive(1, packet(0x19, 0x91, 0x3C, 0x64));  // another cable: not this miniport's
    for (pc::MidiPin* pin : {a, b}) {
        pc::MidiRecord records[8];
        ULONG got = 0;
        ASSERT_EQ(pin->receive(records, 8, got, 0), STATUS_SUCCESS);
        // Two and not three: the packet for cable 1 must not show up. Each pin has its own queue,
        // so reading the first pin takes nothing away from the second.
        ASSERT_EQ(got, 2u);
        EXPECT_EQ(std::vector<uint8_t>(records[0].bytes, records[0].bytes + records[0].length),
                  (std::vector<uint8_t>{0x90, 0x3C, 0x64}));
        EXPECT_EQ(std::vector<uint8_t>(records[1].bytes, records[1].bytes + records[1].length),
                  (std::vector<uint8_t>{0xFE}));
        EXPECT_EQ(records[0].time, when);
        EXPECT_EQ(pin->counters().recordsReceived, 2u);
    }
    a->close();
    b->close();
}

TEST_F(Miniport, WithNoCaptureStreamPacketsAreDroppedAndThePortNotNotified) {
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    PMXF stream = nullptr;
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(newStream(velmo::kMidiPinCapture, DMUS_STREAM_MIDI_CAPTURE, &stream, &group), STATUS_SUCCESS);
    CountingSink counter;
    // Joins the group directly, which lets the test count the notifications without a port. The
    // stream is neither running nor connected here, and a packet still brings one call.
    ASSERT_EQ(group->AddMember(&counter), STATUS_SUCCESS);
    adapter->receive(0, packet(0x09, 0x90, 0x3C, 0x64));
    EXPECT_EQ(counter.calls, 1);
    // The group stays alive through the test's own reference, so the counter is still a member and
    // would see a wrong notification for the next packet.
    stream->Release();
    adapter->receive(0, packet(0x09, 0x90, 0x3C, 0x64));
    EXPECT_EQ(counter.calls, 1) << "notified with no capture stream open";
    group->RemoveMember(&counter);
    group->Release();
}

TEST_F(Miniport, AFullCaptureQueueDropsAndCountsWhatItDropped) {
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    PMXF stream = nullptr;
    ASSERT_EQ(newStream(velmo::kMidiPinCapture, DMUS_STREAM_MIDI_CAPTURE, &stream), STATUS_SUCCESS);
    // Gives its events straight back to the allocator, which is what lets the second delivery
    // below find free events.
    RecordingSink sink(allocator);
    ASSERT_EQ(stream->ConnectOutput(&sink), STATUS_SUCCESS);
    IMidiCaptureStatistics* statistics = nullptr;
    ASSERT_EQ(stream->QueryInterface(IID_IMidiCaptureStatistics, reinterpret_cast<PVOID*>(&statistics)),
              STATUS_SUCCESS);
    // Counts allocations made and not those alive, so even memory that was taken and freed again
    // would show. Packets must be queued in the nodes allocated with the stream.
    const auto before = km::pool::books().allocationsMade;
    // Nobody collects (the stream is not in the group's service): the queue fills.
    for (ULONG k = 0; k < velmo::kCaptureQueuePackets + 10; ++k)
        adapter->receive(0, packet(0x0B, 0xB0, UCHAR(k & 0x7F), 0x01));
    EXPECT_EQ(km::pool::books().allocationsMade, before) << "the capture path allocated";
    // 130 packets arrived for a queue of 120.
    EXPECT_EQ(statistics->DroppedPackets(), 10u);
    // The allocator holds 64 events: the first delivery takes 64, the rest stay queued.
    {
        km::AtDispatchLevel level;
        // A null event asks a capture stream to deliver what it has queued. The status reports
        // that events ran short, but 64 packets did reach the sink. They are free again when the
        // call returns, so the second call delivers the other 56.
        EXPECT_EQ(stream->PutMessage(nullptr), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(sink.events.size(), allocator->eventCount());
        EXPECT_EQ(stream->PutMessage(nullptr), STATUS_SUCCESS);
    }
    // The sink now holds numbers 0 to 119 in order. So a full queue refuses the newest packets and
    // keeps the older ones.
    ASSERT_EQ(sink.events.size(), velmo::kCaptureQueuePackets);
    for (ULONG k = 0; k < velmo::kCaptureQueuePackets; ++k)
        ASSERT_EQ(sink.events[k].bytes, (std::vector<uint8_t>{0xB0, UCHAR(k & 0x7F), 0x01})) << k;
    // The event is marked incomplete although its three bytes are a whole message.
    EXPECT_EQ(sink.events[0].group, 1);
    EXPECT_EQ(sink.events[0].flags, DMUS_KEF_EVENT_INCOMPLETE);
    // Room again once delivered.
    adapter->receive(0, packet(0x0F, 0xF8, 0, 0));
    // Still 10: the deliveries emptied the queue, so the clock byte found a node.
    EXPECT_EQ(statistics->DroppedPackets(), 10u);
    statistics->Release();
    // The sink lives on the stack, so it is disconnected before the function ends.
    stream->DisconnectOutput(&sink);
    stream->Release();
}

TEST_F(Miniport, AnExhaustedAllocatorDeliversWhatItBuiltAndKeepsTheRestQueued) {
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    PMXF stream = nullptr;
    ASSERT_EQ(newStream(velmo::kMidiPinCapture, DMUS_STREAM_MIDI_CAPTURE, &stream), STATUS_SUCCESS);
    // Hold all but two of the pool's events.
    std::vector<PDMUS_KERNEL_EVENT> held;
    // Of 64 events this holds 62 and leaves two for the stream.
    while (allocator->eventsOut() + 2 < allocator->eventCount()) {
        PDMUS_KERNEL_EVENT e = nullptr;
        ASSERT_EQ(allocator->GetMessage(&e), STATUS_SUCCESS);
        held.push_back(e);
    }
    // A sink that keeps its events, so the pool stays short.
    class KeepingSink final : public IMXF {
    public:
        LONG QueryInterface(REFIID, PVOID* o) override { return *o = nullptr, STATUS_INVALID_PARAMETER; }
        ULONG AddRef() override { return 1; }
        ULONG Release() override { return 1; }
        NTSTATUS SetState(KSSTATE) override { return STATUS_SUCCESS; }
        NTSTATUS PutMessage(PDMUS_KERNEL_EVENT e) override {
            // Copies only inline data, which is enough for the short packets used here. The events
            // stay linked to each other as they arrived.
            for (; e; e = e->pNextEvt) {
                bytes.insert(bytes.end(), e->uData.abData, e->uData.abData + e->cbEvent);
                kept.push_back(e);
            }
            return STATUS_SUCCESS;
        }
        NTSTATUS ConnectOutput(PMXF) override { return STATUS_UNSUCCESSFUL; }
        NTSTATUS DisconnectOutput(PMXF) override { return STATUS_UNSUCCESSFUL; }
        std::vector<uint8_t> bytes;
        std::vector<PDMUS_KERNEL_EVENT> kept;
    } sink;
    ASSERT_EQ(stream->ConnectOutput(&sink), STATUS_SUCCESS);
    for (UCHAR k = 1; k <= 3; ++k) adapter->receive(0, packet(0x0C, 0xC0, k, 0));
    {
        km::AtDispatchLevel level;
        // Three packets and two events: the first two packets are delivered and the third stays in
        // the queue. A failing status therefore does not mean that nothing was delivered.
        EXPECT_EQ(stream->PutMessage(nullptr), STATUS_INSUFFICIENT_RESOURCES);
    }
    EXPECT_EQ(sink.bytes, (std::vector<uint8_t>{0xC0, 0x01, 0xC0, 0x02}));
    for (PDMUS_KERNEL_EVENT e : sink.kept) {
        // The allocator takes back a whole chain at a time. Without unlinking, the first call
        // would return both events and the second would return one of them again.
        e->pNextEvt = nullptr;
        allocator->PutMessage(e);
    }
    {
        km::AtDispatchLevel level;
        // No new packet has arrived, so what is delivered here can only be the one left over.
        EXPECT_EQ(stream->PutMessage(nullptr), STATUS_SUCCESS);
    }
    EXPECT_EQ(sink.bytes, (std::vector<uint8_t>{0xC0, 0x01, 0xC0, 0x02, 0xC0, 0x03})) << "the third packet was lost";
    for (PDMUS_KERNEL_EVENT e : held) allocator->PutMessage(e);
    stream->DisconnectOutput(&sink);
    stream->Release();
}

TEST_F(Miniport, RunningACaptureStreamFlushesWhatItHeld) {
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    pc::MidiPin* pin = openPin(velmo::kMidiPinCapture);
    ASSERT_TRUE(pin);
    adapter->receive(0, packet(0x0F, 0xF8, 0, 0));  // before run: not collected, then flushed
    // Starting clears the queue, so a byte that arrived before the run is not passed on as if it
    // were new; only the FA below is expected.
    ASSERT_EQ(pin->start(), STATUS_SUCCESS);
    adapter->receive(0, packet(0x0F, 0xFA, 0, 0));
    EXPECT_EQ(recordBytes(*pin), (std::vector<uint8_t>{0xFA}));
    pin->close();
}

// Another program opening and closing capture pins while packets arrive: the
// pin that stays hears every packet, in order, and nothing is left behind.
TEST_F(Miniport, CapturePinsComingAndGoingNeverDisturbOneThatStays) {
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    // Covers the pin that stays as well as those that come and go, since all of them are closed by
    // the end.
    const auto before = km::pool::books().liveAllocations;
    pc::MidiPin* keeper = openPin(velmo::kMidiPinCapture);
    ASSERT_TRUE(keeper);
    ASSERT_EQ(keeper->start(), STATUS_SUCCESS);
    // Shared by the two threads and therefore atomic: done tells the other thread to stop, and
    // opened counts its finished rounds of open, start and close.
    std::atomic<bool> done{false};
    std::atomic<int> opened{0};
    std::thread churn([&] {
        while (!done.load()) {
            pc::MidiPin* pin = nullptr;
            if (!NT_SUCCESS(pc::MidiPin::open(*miniport, velmo::kMidiPinCapture, &pin))) continue;
            pin->start();
            pin->close();
            opened.fetch_add(1);
        }
    });
    constexpr ULONG kPackets = 600;
    std::vector<uint8_t> expected;
    for (ULONG k = 0; k < kPackets; ++k) {
        // Splits the packet number into two data bytes of 7 bits each. Packet 300 becomes 2C 02,
        // since 2 * 128 + 44 is 300. All 600 packets thus differ, and a lost, repeated or swapped
        // one shows in the comparison.
        const UCHAR a = UCHAR(k & 0x7F);
        const UCHAR b = UCHAR(k >> 7);
        adapter->receive(0, packet(0x0B, 0xB0, a, b));
        expected.insert(expected.end(), {0xB0, a, b});
        // Let the other thread get going before the packets run out.
        while (k == kPackets / 2 && opened.load() == 0) std::this_thread::yield();
    }
    done.store(true);
    // Waits for the other thread's last pin to close; before that the open count and the live
    // allocations could still include it.
    churn.join();
    EXPECT_EQ(recordBytes(*keeper), expected);
    // 600 packets are five times what the capture queue holds, so no drops also means that the
    // queue was emptied while the packets were arriving.
    EXPECT_EQ(keeper->counters().packetsDropped, 0u);
    keeper->close();
    EXPECT_EQ(adapter->captureOpen, 0);
    EXPECT_EQ(km::pool::books().liveAllocations, before);
}

TEST_F(Miniport, OnlyACaptureStreamConnectsAndOnlyOnce) {
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    PMXF output = nullptr;
    PMXF capture = nullptr;
    ASSERT_EQ(newStream(velmo::kMidiPinLegacyOut, DMUS_STREAM_MIDI_RENDER, &output), STATUS_SUCCESS);
    ASSERT_EQ(newStream(velmo::kMidiPinCapture, DMUS_STREAM_MIDI_CAPTURE, &capture), STATUS_SUCCESS);
    RecordingSink one(allocator);
    RecordingSink two(allocator);
    // An output stream refuses both calls, whatever the argument. A capture stream refuses a null
    // sink and a second sink while one is connected.
    EXPECT_EQ(output->ConnectOutput(&one), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(output->DisconnectOutput(nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(capture->ConnectOutput(nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(capture->ConnectOutput(&one), STATUS_SUCCESS);
    EXPECT_EQ(capture->ConnectOutput(&two), STATUS_UNSUCCESSFUL);
    // Naming a sink other than the connected one is refused and leaves the connection as it was,
    // so the next line can still disconnect the first sink.
    EXPECT_EQ(capture->DisconnectOutput(&two), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(capture->DisconnectOutput(&one), STATUS_SUCCESS);
    EXPECT_EQ(capture->ConnectOutput(&two), STATUS_SUCCESS);
    // A null argument disconnects whichever sink is there. Both sinks are free of the stream
    // before they leave scope.
    EXPECT_EQ(capture->DisconnectOutput(nullptr), STATUS_SUCCESS);
    PVOID other = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(output->QueryInterface(IID_IMidiCaptureStatistics, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);
    output->Release();
    capture->Release();
}

TEST_F(Miniport, SetStateActsOnlyOnRun) {
    ASSERT_EQ(bind(), STATUS_SUCCESS);
    PMXF stream = nullptr;
    ASSERT_EQ(newStream(velmo::kMidiPinLegacyOut, DMUS_STREAM_MIDI_RENDER, &stream), STATUS_SUCCESS);
    // Steps upward from stop to run; the states with nothing to do must still report success.
    for (const KSSTATE s : {KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN})
        EXPECT_EQ(stream->SetState(s), STATUS_SUCCESS) << s;
    stream->Release();
}

}  // namespace
}  // namespace miditest
