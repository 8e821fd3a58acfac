// One stream driven by hand the way the port and the adapter drive it: its
// sizes, the half it services and the position that follows, what each state
// does at the adapter, format changes, the position in time units, the DMA
// channel's operations, and passthrough ending with a passthrough stream.
// The USB engine does not run here (see the fixture): each ServiceBuffer is
// the test's, made under the adapter's buffer lock.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "driver/wave/miniport_wave_stream.h"
#include "tests/wave_miniport/wave_fixture.h"

namespace wavetest {
namespace {

using velmo::kCapture;
using velmo::kPlayback;
using velmo::kWaveClient;

// Each test opens a stream through the fixture, moves it through its states and calls service once
// for each device half that should pass. The stream's buffer has two halves and half 1 is served
// first, so the reported position goes 0, 1024, 0 for 16-bit stereo at 48000. The helpers look at
// the adapter's side of the same transfer: its buffers, its channel records, whether it holds the
// rate and whether its sink reaches the stream. Data for the adapter's buffers has to be written
// after RUN, since entering RUN clears them.
class Stream : public WaveTest {
protected:
    void SetUp() override {
        WaveTest::SetUp();
        // The byte counts in the tests rest on this: 256 frames of 4 bytes give 1024 per half in
        // 16-bit stereo, and of 6 bytes give 1536 in 24-bit. With another latency code the tests
        // stop here instead of failing on sizes.
        ASSERT_EQ(adapter().GetLatencyCode(), 6u) << "256 frames per half at 48000";
    }

    // The adapter holds 32-bit samples whatever the stream's width, so 256 stereo frames take 2048
    // bytes of a half.
    PUCHAR clientHalf(ULONG direction, ULONG half) {
        return static_cast<PUCHAR>(adapter().GetClientBuffer(direction, half)->data);
    }
    // Returns a reference and not a copy, so a check made after a service reads the record as it
    // is then.
    const velmo::ChannelRecord& waveRecord(ULONG direction, ULONG channel) {
        return *adapter().GetChannelRecord(direction, kWaveClient, channel);
    }
    // Whether a wave stream holds the rate: the adapter then refuses any rate change.
    bool rateHeld() { return adapter().ChangeSampleRate(adapter().GetCurrentRate(), 0) == 0; }
    // Whether the adapter's playback half reaches the stream: its service
    // notifies the stream's group.
    bool sinkSet(const OpenStream& s) {
        // The member lives in this call's stack frame, so it has to leave the group before the
        // method returns. Its count is read afterwards from the member itself.
        GroupMember member;
        EXPECT_EQ(s.group->AddMember(&member), STATUS_SUCCESS);
        adapter().LockBuffers();
        adapter().CallBufferSink(kPlayback, 0);
        adapter().UnlockBuffers();
        s.group->RemoveMember(&member);
        return member.services() > 0;
    }
    // The notification interval of 10 is only there to make the call; the wanted result is the
    // framing size, the bytes of one half.
    ULONG framing(const OpenStream& s) {
        ULONG size = 0;
        s.stream->SetNotificationFreq(10, &size);
        return size;
    }
};

TEST_F(Stream, SixteenBitStereoAt48000HasHalvesOf1024BytesAndDeviceHalvesOf2048) {
    OpenStream s = openPlayback(16, 48000);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    ASSERT_EQ(adapter().GetCurrentRate(), 48000u) << "the stream moved the free adapter to its rate";
    ASSERT_EQ(adapter().GetBufferFrames(), 256u);
    // Two halves of 256 frames at 4 bytes each: 2 × 256 × 4 = 2048.
    EXPECT_EQ(s.dma->BufferSize(), 2048u);
    EXPECT_EQ(s.dma->AllocatedBufferSize(), 2048u);
    EXPECT_EQ(s.dma->TransferCount(), 2048u);
    ULONG framingSize = 0;
    EXPECT_EQ(s.stream->SetNotificationFreq(10, &framingSize), 10u);
    EXPECT_EQ(framingSize, 1024u);

    // A device half of the stream: 256 frames of 2 × 4 bytes in the adapter's
    // half, and not a byte more. (Entering RUN clears the adapter's pools.)
    std::memset(s.buffer(), 0x11, 2048);
    ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // Fills twice the 2048 bytes that a half should receive, so that a conversion running too far
    // changes a 0xAA.
    std::memset(clientHalf(kPlayback, 1), 0xAA, 4096);
    EXPECT_EQ(s.position(), 0u);
    service(s);
    EXPECT_EQ(s.position(), 1024u);
    const PUCHAR device = clientHalf(kPlayback, 1);
    // A 16-bit sample becomes the upper half of a little-endian 32-bit one: 0x1111 turns into the
    // bytes 00 00 11 11, so the first two of every four are zero.
    for (ULONG i = 0; i < 2048; ++i) ASSERT_EQ(device[i], i % 4 < 2 ? 0x00 : 0x11) << "byte " << i;
    for (ULONG i = 2048; i < 4096; ++i) ASSERT_EQ(device[i], 0xAA) << "byte " << i << " is past the device half";
    service(s);
    // The position is the byte offset of a half, not a running total, so the second service brings
    // it back to 0.
    EXPECT_EQ(s.position(), 0u);
    service(s);
    EXPECT_EQ(s.position(), 1024u);
    EXPECT_EQ(s.stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(Stream, PlaybackConvertsHalfOneFirstIntoTheAdaptersHalfAndNamesIt) {
    OpenStream s = openPlayback(16, 48000);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    auto* samples = reinterpret_cast<int16_t*>(s.buffer());
    // The ramp runs from -20000 to 1023 × 37 - 20000 = 17851. It fits 16 bits and repeats no
    // value, so a sample taken from the wrong place is noticed.
    for (int i = 0; i < 1024; ++i) samples[i] = int16_t(i * 37 - 20000);
    ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);

    // The stream starts with half 1 and then alternates; the third turn shows that it comes round
    // to half 1 again.
    for (ULONG half : {1u, 0u, 1u}) {
        SCOPED_TRACE("half " + std::to_string(half));
        service(s);
        const auto* device = reinterpret_cast<const int32_t*>(clientHalf(kPlayback, half));
        // A half holds 512 samples, 256 for each channel, so half 1 starts at sample 512.
        // Multiplying by 65536 moves a sample into the upper 16 bits and is well defined for
        // negative values too.
        for (int i = 0; i < 512; ++i) ASSERT_EQ(device[i], int32_t(samples[half * 512 + i]) * 65536) << "sample " << i;
        EXPECT_EQ(waveRecord(kPlayback, 0).currentHalf, half) << "the next device half plays it";
        EXPECT_EQ(waveRecord(kPlayback, 1).currentHalf, half);
    }
    EXPECT_EQ(s.stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(Stream, CaptureTakesTheAdaptersHalfIntoItsOwnAndHandsTheHalfBack) {
    OpenStream s = openCapture(24, 48000);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    // Two halves of 256 frames at 6 bytes each: 2 × 256 × 6 = 3072.
    EXPECT_EQ(s.dma->BufferSize(), 3072u);
    ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (ULONG half : {1u, 0u}) {
        SCOPED_TRACE("half " + std::to_string(half));
        auto* device = reinterpret_cast<int32_t*>(clientHalf(kCapture, half));
        // The sum is made in unsigned arithmetic, where wrapping past 32 bits is defined, and
        // converted afterwards. For i = 1 in half 0 it gives 0x13355779.
        for (int i = 0; i < 512; ++i) device[i] = int32_t(0x12345678u + uint32_t(i) * 0x1010101u + half);
        service(s);
        // One 24-bit stereo half is 256 × 6 = 1536 bytes, so half 1 starts there.
        const PUCHAR stream = s.buffer() + half * 1536;
        for (int i = 0; i < 512; ++i) {
            uint8_t bytes[4];
            std::memcpy(bytes, &device[i], 4);
            // The conversion drops the lowest byte, which comes first in memory: 0x13355779 is
            // stored as 79 57 35 13 and the stream must hold 57 35 13.
            ASSERT_EQ(std::memcmp(stream + i * 3, bytes + 1, 3), 0)
                << "sample " << i << ": " << hexBytes(stream + i * 3, 3);
        }
        EXPECT_EQ(waveRecord(kCapture, 0).currentHalf, half) << "the next capture goes to the other half";
        // With its fill count back at 0, the half no longer counts as holding captured data and
        // the adapter can fill it again.
        EXPECT_EQ(waveRecord(kCapture, 0).fillCount[half], 0u);
    }
    EXPECT_EQ(s.stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(Stream, EachServiceNotifiesThePortOnceThroughTheServiceGroup) {
    for (ULONG pin : {0u, 2u}) {
        SCOPED_TRACE("pin " + std::to_string(pin));
        const auto format = pcmFormat(2, 48000, 16);
        OpenStream s = open(pin, &format);
        ASSERT_EQ(s.status, STATUS_SUCCESS);
        GroupMember member;
        std::vector<ULONG> positions;
        // Room for all four positions is made in advance, because onService runs under the
        // adapter's buffer lock and should not allocate there.
        positions.reserve(8);
        member.onService = [&] { positions.push_back(s.position()); };
        ASSERT_EQ(s.group->AddMember(&member), STATUS_SUCCESS);
        ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        for (int i = 0; i < 4; ++i) service(s);
        EXPECT_EQ(member.services(), 4u);
        // The port sees the position before the stream counts the half it serves.
        EXPECT_EQ(positions, (std::vector<ULONG>{0, 1024, 0, 1024}));
        EXPECT_EQ(s.stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        // The member is declared after s and is destroyed first, so it must leave the group before
        // the turn ends.
        s.group->RemoveMember(&member);
    }
}

// States ----------------------------------------------------------------------------------------

TEST_F(Stream, EachStateSetsTheSinkAndTheChannelsAsDescribed) {
    OpenStream s = openPlayback();
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    struct Step {
        KSSTATE state;
        bool sink;
        bool channels;
    };
    // The steps run in order on one stream, and a state's result depends on what came before.
    // PAUSE has no sink before the first RUN but keeps it afterwards, and only STOP takes it away.
    // The channels are active in RUN alone.
    const Step steps[] = {
        {KSSTATE_ACQUIRE, false, false}, {KSSTATE_PAUSE, false, false}, {KSSTATE_RUN, true, true},
        {KSSTATE_PAUSE, true, false},    {KSSTATE_RUN, true, true},     {KSSTATE_ACQUIRE, true, false},
        {KSSTATE_STOP, false, false},    {KSSTATE_RUN, true, true},     {KSSTATE_STOP, false, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(velmo::StateName(step.state));
        EXPECT_EQ(s.stream->SetState(step.state), STATUS_SUCCESS);
        EXPECT_EQ(sinkSet(s), step.sink);
        EXPECT_TRUE(rateHeld()) << "an open stream holds the rate in every state";
        EXPECT_EQ(waveRecord(kPlayback, 0).active, step.channels ? 1u : 0u);
        EXPECT_EQ(waveRecord(kPlayback, 1).active, step.channels ? 1u : 0u);
        EXPECT_EQ(waveRecord(kCapture, 0).active, 0u) << "a playback stream enables playback channels only";
    }
    // Outside the four KSSTATE values, which run from 0 to 3.
    EXPECT_EQ(s.stream->SetState(KSSTATE(7)), STATUS_INVALID_PARAMETER);
}

TEST_F(Stream, StateNamesArePrintable) {
    EXPECT_STREQ(velmo::StateName(KSSTATE_STOP), "STOP");
    EXPECT_STREQ(velmo::StateName(KSSTATE_ACQUIRE), "ACQUIRE");
    EXPECT_STREQ(velmo::StateName(KSSTATE_PAUSE), "PAUSE");
    EXPECT_STREQ(velmo::StateName(KSSTATE_RUN), "RUN");
    // A value outside the enumeration still gets a printable string, so a trace can pass the
    // result on without checking it.
    EXPECT_STREQ(velmo::StateName(KSSTATE(9)), "?");
}

TEST_F(Stream, RunTwiceInARowChangesNothing) {
    OpenStream s = openPlayback();
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // Moves the position to 1024 first; at 0 a reset by the second RUN could not be seen.
    service(s);
    const size_t starts = streamingStarts();
    EXPECT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(s.position(), 1024u) << "the half counter was not reset";
    EXPECT_EQ(streamingStarts(), starts) << "no second start of the device";
    // From 1024 the next service leads to 0, which shows that the alternation went on from where
    // it was.
    service(s);
    EXPECT_EQ(s.position(), 0u);
    EXPECT_EQ(s.stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(Stream, ThePositionHoldsWhileNotRunningAndStartsOverWithRun) {
    OpenStream s = openPlayback();
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    EXPECT_EQ(s.position(), 0u);
    ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    service(s);
    EXPECT_EQ(s.position(), 1024u);
    ASSERT_EQ(s.stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(s.position(), 1024u);
    ASSERT_EQ(s.stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(s.position(), 1024u) << "the last position reported";
    // A RUN repeated while running leaves the position alone, but this one comes from STOP and
    // starts the count over.
    ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(s.position(), 0u);
    EXPECT_EQ(s.stream->GetPosition(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(s.stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(Stream, ClosingARunningStreamDetachesItFromTheAdapter) {
    OpenStream s = openPlayback();
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_TRUE(rateHeld());
    // Released without a STOP first, so closing alone has to give up the rate and deactivate the
    // channels.
    s.release();
    EXPECT_FALSE(rateHeld());
    EXPECT_EQ(adapter().AnyClientActive(), 0u);
}

// Formats ---------------------------------------------------------------------------------------

TEST_F(Stream, SetFormatIsRefusedInRunAndReallocatesInPause) {
    OpenStream s = openPlayback(16, 48000);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    // Kept to show that the refused SetFormat below neither freed nor replaced the buffer; an
    // unchanged size would not prove that.
    const PVOID address = s.dma->SystemAddress();
    const auto twentyFour = pcmFormat(2, 48000, 24);
    ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(s.stream->SetFormat(&twentyFour.DataFormat), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(s.dma->BufferSize(), 2048u);
    EXPECT_EQ(s.dma->SystemAddress(), address);

    ASSERT_EQ(s.stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(s.stream->SetFormat(&twentyFour.DataFormat), STATUS_SUCCESS);
    // The buffer was allocated again for the wider frames: 2 × 256 × 6 = 3072, with 1536 bytes to
    // a half.
    EXPECT_EQ(s.dma->BufferSize(), 3072u);
    EXPECT_EQ(framing(s), 1536u);

    // A paused stream keeps its sink, so the adapter will not change rate.
    const auto otherRate = pcmFormat(2, 44100, 16);
    EXPECT_EQ(s.stream->SetFormat(&otherRate.DataFormat), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(s.dma->BufferSize(), 3072u) << "the old format stays";
    EXPECT_EQ(adapter().GetCurrentRate(), 48000u);

    // Stopped, it is free to.
    ASSERT_EQ(s.stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(s.stream->SetFormat(&otherRate.DataFormat), STATUS_SUCCESS);
    EXPECT_EQ(adapter().GetCurrentRate(), 44100u);
    // 16-bit stereo is back at 4 bytes a frame, and 2048 bytes mean that a half has 256 frames at
    // 44100 as well.
    EXPECT_EQ(s.dma->BufferSize(), 2048u);
}

TEST_F(Stream, SetFormatRefusesWhatItCannotReadAndKeepsTheOldFormat) {
    OpenStream s = openPlayback(16, 48000);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    EXPECT_EQ(s.stream->SetFormat(nullptr), STATUS_INVALID_PARAMETER);
    auto format = pcmFormat(2, 48000, 16);
    // 64 bytes are the KSDATAFORMAT header alone, with no wave format behind it. The block is made
    // with just those 64 bytes, so the stream has to check FormatSize before it reads any further.
    format.DataFormat.FormatSize = 64;
    ExactBlock header(&format, 64);
    EXPECT_EQ(s.stream->SetFormat(header.as<KSDATAFORMAT>()), STATUS_INVALID_PARAMETER);
    auto noChannels = pcmFormat(2, 48000, 16);
    noChannels.WaveFormatEx.nChannels = 0;
    EXPECT_EQ(s.stream->SetFormat(&noChannels.DataFormat), STATUS_INVALID_PARAMETER);
    auto thinFrames = pcmFormat(2, 48000, 16);
    // Two 16-bit channels need 4 bytes a frame, so a block alignment of 1 contradicts the rest of
    // the format.
    thinFrames.WaveFormatEx.nBlockAlign = 1;
    EXPECT_EQ(s.stream->SetFormat(&thinFrames.DataFormat), STATUS_INVALID_PARAMETER);
    auto slow = pcmFormat(2, 22050, 16);
    EXPECT_EQ(s.stream->SetFormat(&slow.DataFormat), STATUS_INVALID_PARAMETER);
    // Checked once after all five refusals: a single one that had altered the stream would show in
    // the size or the framing.
    EXPECT_EQ(s.dma->BufferSize(), 2048u);
    EXPECT_EQ(framing(s), 1024u);
}

TEST_F(Stream, NormalizePhysicalPositionTurnsBytesInto100NanosecondUnits) {
    struct Case {
        USHORT bits;
        ULONG rate;
        LONGLONG bytes;
        LONGLONG units;
    };
    // The result is bytes × 10,000,000 / bytes per second, cut toward zero. 24-bit stereo at 48000
    // is 288000 bytes a second, so 192000 bytes give 6666666, and the negative case gives
    // -6666666. One byte at 1536000 a second is 6.51 units and becomes 6. The last two results
    // would not fit 64 bits and stop at the limits.
    const Case cases[] = {
        {24, 48000, 192000, 6666666},  // 0.67 s
        {24, 48000, -192000, -6666666},
        {16, 48000, 192000, 10000000},
        {16, 44100, 176400, 10000000},
        {32, 192000, 0, 0},
        {32, 192000, 1, 6},
        {16, 48000, LLONG_MAX, LLONG_MAX},
        {16, 48000, LLONG_MIN, LLONG_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + "-bit at " + std::to_string(c.rate) + ", " + std::to_string(c.bytes) +
                     " bytes");
        // The conversion depends on the stream's format, so each case opens its own. The previous
        // stream has closed by then, which lets the adapter move to the next rate.
        OpenStream s = openPlayback(c.bits, c.rate);
        ASSERT_EQ(s.status, STATUS_SUCCESS);
        LONGLONG value = c.bytes;
        EXPECT_EQ(s.stream->NormalizePhysicalPosition(&value), STATUS_SUCCESS);
        EXPECT_EQ(value, c.units);
        EXPECT_EQ(s.stream->NormalizePhysicalPosition(nullptr), STATUS_INVALID_PARAMETER);
    }
}

// The DMA channel ------------------------------------------------------------------------------

TEST_F(Stream, SetBufferSizeTakesOnlyASizeNotLargerThanTheCurrentOne) {
    OpenStream s = openPlayback();
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    struct Step {
        ULONG asked;
        ULONG size;
    };
    // Each step starts from the size the last one left. 2048 is accepted while the size is 2048
    // but ignored once it is 1000: the size can shrink, down to 0, and does not grow back.
    const Step steps[] = {{4096, 2048}, {2049, 2048}, {2048, 2048}, {1000, 1000}, {2048, 1000}, {0, 0}};
    for (const Step& step : steps) {
        s.dma->SetBufferSize(step.asked);
        EXPECT_EQ(s.dma->BufferSize(), step.size) << "asked " << step.asked;
        EXPECT_EQ(s.dma->AllocatedBufferSize(), step.size);
        EXPECT_EQ(s.dma->TransferCount(), step.size);
    }
}

TEST_F(Stream, TheDmaChannelIsPlainMemory) {
    OpenStream s = openPlayback();
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    EXPECT_EQ(s.dma->MaximumBufferSize(), 94208u);
    EXPECT_EQ(s.dma->GetAdapterObject(), nullptr);
    // Starts at -1 so that the check can tell whether the output was written.
    PHYSICAL_ADDRESS physical{-1};
    const PHYSICAL_ADDRESS returned = s.dma->PhysicalAddress(&physical);
    // The address reported is the system address as a number, given both through the parameter and
    // as the return value.
    EXPECT_EQ(physical.QuadPart, LONGLONG(reinterpret_cast<uintptr_t>(s.dma->SystemAddress())));
    EXPECT_EQ(returned.QuadPart, physical.QuadPart);

    uint8_t from[16], to[16];
    for (int i = 0; i < 16; ++i) from[i] = uint8_t(i + 1);
    std::memset(to, 0xEE, sizeof to);
    s.dma->CopyTo(to, from, 10);
    EXPECT_EQ(std::memcmp(to, from, 10), 0);
    // Only 10 of the 16 bytes were asked for, so the byte after them must keep its 0xEE.
    EXPECT_EQ(to[10], 0xEE);
    std::memset(to, 0xEE, sizeof to);
    s.dma->CopyFrom(to, from, 16);
    EXPECT_EQ(std::memcmp(to, from, 16), 0);
    s.stream->Silence(to, 12);
    // Silence zeroes the first 12 bytes; the last 4 still hold what CopyFrom put there.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(to[i], i < 12 ? 0 : from[i]) << "byte " << i;

    s.dma->FreeBuffer();
    EXPECT_EQ(s.dma->BufferSize(), 0u);
    EXPECT_EQ(s.dma->SystemAddress(), nullptr);
    // A second FreeBuffer finds no buffer and must do nothing; the allocation after it shows that
    // the channel is still usable.
    s.dma->FreeBuffer();
    EXPECT_EQ(s.dma->AllocateBuffer(4096, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(s.dma->BufferSize(), 4096u);
    EXPECT_NE(s.dma->SystemAddress(), nullptr);
}

TEST_F(Stream, ABufferTooSmallForTwoHalvesGetsHalvesThatFitInsideIt) {
    // Capture writes into the stream's buffer: a half placed past its end would
    // be a sanitizer's finding.
    OpenStream s = openCapture(16, 48000);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    // 1000 bytes are fewer than the 2048 that two full halves need. The halves shrink to 500 bytes
    // each, which is 125 whole frames of 4 bytes.
    ASSERT_EQ(s.dma->AllocateBuffer(1000, nullptr), STATUS_SUCCESS);
    std::memset(s.buffer(), 0xEE, 1000);
    ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (ULONG half = 0; half < 2; ++half) std::memset(clientHalf(kCapture, half), 0x55, 2048);
    service(s);  // half 1: 125 frames at bytes 500 to 999
    service(s);  // half 0: bytes 0 to 499
    // Every 0xEE must be gone: the two services together cover all 1000 bytes, with no gap between
    // the halves.
    for (ULONG i = 0; i < 1000; ++i) ASSERT_EQ(s.buffer()[i], 0x55) << "byte " << i;
    EXPECT_EQ(s.stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(Stream, AStreamWithoutBufferIsServicedWithoutTouchingAnything) {
    OpenStream s = openCapture(16, 48000);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    // Freed before RUN, so both services run with a null address.
    s.dma->FreeBuffer();
    ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    service(s);
    service(s);
    // Two services take the half counter once round, back to position 0.
    EXPECT_EQ(s.position(), 0u);
    EXPECT_EQ(s.stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

// Passthrough ------------------------------------------------------------------------------------

// A stream put into a passthrough format (only SetFormat can) ends the
// adapter's passthrough when it closes: the playback volumes held back
// reach the device. Other streams leave it on.
TEST_F(Stream, PassthroughEndsWhenAStreamInAPassthroughFormatCloses) {
    // A tag that is neither PCM nor passthrough is refused: the stream stays
    // in its PCM format and closes as a PCM stream.
    struct Case {
        USHORT tag;
        bool ends;
        NTSTATUS setFormat;
    };
    const Case cases[] = {{WAVE_FORMAT_PCM, false, STATUS_SUCCESS},
                          {0x0092, true, STATUS_SUCCESS},
                          {0x0164, true, STATUS_SUCCESS},
                          {0x0161, false, STATUS_INVALID_PARAMETER}};
    for (const Case& c : cases) {
        SCOPED_TRACE("tag " + std::to_string(c.tag));
        // Passthrough goes on before the attenuation is set, so the new volume is held back from
        // the device instead of being sent at once.
        adapter().SetPassthrough(1);
        setWord(velmo::kAttenuationOut1, 6);
        ASSERT_EQ(rig->device().volume(10, 1), 0) << "held back while passthrough is on";

        // Opened as PCM in every case; the tag arrives later through SetFormat, so the format held
        // at closing decides the outcome, not the one at opening.
        OpenStream s = openPlayback(16, 48000);
        ASSERT_EQ(s.status, STATUS_SUCCESS);
        auto format = pcmFormat(2, 48000, 16);
        format.WaveFormatEx.wFormatTag = c.tag;
        ASSERT_EQ(s.stream->SetFormat(&format.DataFormat), c.setFormat);
        s.release();
        // The attenuation of 6 reaches the device as -6 × 256 = -1536 once passthrough has ended.
        // A volume still at 0 means that closing left passthrough on.
        EXPECT_EQ(rig->device().volume(10, 1), c.ends ? -6 * 256 : 0);

        // In the cases that do not end passthrough it is still on here, so it is switched off
        // before the next turn or the end of the test.
        adapter().SetPassthrough(0);
    }
}

}  // namespace
}  // namespace wavetest
