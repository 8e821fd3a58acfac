// Formats a stream's samples are read by: a block that is not channels ×
// bits / 8 is refused (it would be converted as another width, or size a
// huge buffer); a later SetFormat is checked as the first one was; a new
// buffer holds silence, not what its memory held before; and an open stream,
// running or not, holds the rate and latency its buffer was made for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "driver/wave/miniport_wave_stream.h"
#include "platform/km/pool.h"
#include "tests/wave_miniport/wave_fixture.h"

namespace wavetest {
namespace {

class ExactFormats : public WaveTest {};

struct BlockCase {
    const char* name;
    USHORT bits;
    USHORT blockAlign;
};

const BlockCase kHostileBlocks[] = {
    {"16-bit stereo in 8-byte frames", 16, 8},
    {"16-bit stereo in 2-byte frames", 16, 2},
    {"24-bit stereo in 8-byte frames", 24, 8},
    {"16-bit stereo in 65534-byte frames", 16, 65534},
};

TEST_F(ExactFormats, ABlockOtherThanChannelsTimesBitsIsRefusedWithoutAllocating) {
    for (const BlockCase& c : kHostileBlocks) {
        SCOPED_TRACE(c.name);
        for (ULONG pin : {0u, 2u}) {
            auto format = pcmFormat(2, 48000, c.bits);
            format.WaveFormatEx.nBlockAlign = c.blockAlign;
            format.WaveFormatEx.nAvgBytesPerSec = 48000u * c.blockAlign;
            const km::pool::Books before = km::pool::books();
            OpenStream s = open(pin, &format);
            EXPECT_EQ(s.status, STATUS_INVALID_DEVICE_REQUEST) << "pin " << pin;
            EXPECT_FALSE(s);
            EXPECT_EQ(km::pool::books().liveBytes, before.liveBytes);
        }
    }
}

TEST_F(ExactFormats, ALaterFormatIsCheckedAsTheFirstWasAndRefusalKeepsTheOldOne) {
    OpenStream s = openPlayback(16, 48000);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    ASSERT_EQ(s.stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    const ULONG size = s.dma->BufferSize();
    struct Refused {
        const char* name;
        KSDATAFORMAT_WAVEFORMATEX format;
    };
    auto hostileBlock = pcmFormat(2, 48000, 16);
    hostileBlock.WaveFormatEx.nBlockAlign = 8;
    const Refused refused[] = {
        {"mono", pcmFormat(1, 48000, 16)},
        {"8-bit", pcmFormat(2, 48000, 8)},
        {"6 channels", pcmFormat(6, 48000, 16)},
        {"block of 8 for 16-bit stereo", hostileBlock},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(s.stream->SetFormat(&r.format.DataFormat), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(s.dma->BufferSize(), size) << "the old format stays";
    }
    const auto wider = pcmFormat(2, 48000, 24);
    EXPECT_EQ(s.stream->SetFormat(&wider.DataFormat), STATUS_SUCCESS);
    EXPECT_EQ(s.dma->BufferSize(), size / 2 * 3);
}

TEST_F(ExactFormats, ANewBufferHoldsSilenceWhateverItsMemoryHeldBefore) {
    for (ULONG pin : {0u, 2u}) {
        SCOPED_TRACE(pin == 0 ? "playback" : "capture");
        const auto format = pcmFormat(2, 48000, 16);
        OpenStream s = open(pin, &format);
        ASSERT_EQ(s.status, STATUS_SUCCESS);
        // The same size again, as freed memory of that size comes back first.
        for (int again = 0; again < 3; ++again) {
            std::memset(s.buffer(), 0x5A, s.dma->BufferSize());
            ASSERT_EQ(s.stream->SetFormat(&format.DataFormat), STATUS_SUCCESS);
            const PUCHAR buffer = s.buffer();
            ASSERT_NE(buffer, nullptr);
            EXPECT_TRUE(std::all_of(buffer, buffer + s.dma->BufferSize(), [](UCHAR b) { return b == 0; }));
        }
    }
}

TEST_F(ExactFormats, AnOpenStreamHoldsTheRateAndLatencyInEveryStateUntilItCloses) {
    const ULONG rate = adapter().GetCurrentRate();
    const ULONG code = adapter().GetLatencyCode();
    const ULONG otherRate = rate == 96000 ? 48000 : 96000;
    OpenStream s = openCapture(16, rate);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    for (KSSTATE state : {KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE, KSSTATE_STOP}) {
        SCOPED_TRACE(velmo::StateName(state));
        ASSERT_EQ(s.stream->SetState(state), STATUS_SUCCESS);
        EXPECT_EQ(adapter().ChangeSampleRate(otherRate, 0), 0u);
        EXPECT_EQ(adapter().SetLatencyCode(code == 2 ? 4 : 2, 0), 0u);
        EXPECT_EQ(adapter().GetCurrentRate(), rate);
        EXPECT_EQ(adapter().GetLatencyCode(), code);
    }
    // Its own format may still move a rate that it alone holds.
    const auto moved = pcmFormat(2, otherRate, 16);
    EXPECT_EQ(s.stream->SetFormat(&moved.DataFormat), STATUS_SUCCESS);
    EXPECT_EQ(adapter().GetCurrentRate(), otherRate);
    s.release();
    EXPECT_EQ(adapter().ChangeSampleRate(rate, 0), 1u) << "a closed stream holds nothing";
    EXPECT_EQ(adapter().SetLatencyCode(code, 0), 1u);
}

TEST_F(ExactFormats, WhatAnIntersectionOffersEitherPinOpensAStreamThere) {
    // A client range that reaches below and above the device's rates, as a
    // system mixer's does; the adapter at 48000 Hz and free to change.
    ASSERT_EQ(adapter().ChangeSampleRate(48000, 0), 1u);
    const KSDATARANGE_AUDIO client = clientRange(2, 16, 32, 8000, 384000);
    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    miniport().GetDescription(&descriptor);
    for (ULONG pin : {0u, 2u}) {
        SCOPED_TRACE(pin == 0 ? "playback" : "capture");
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE result{};
        ULONG size = 0;
        ASSERT_EQ(miniport().DataRangeIntersection(pin, &client.DataRange,
                                                   descriptor->Pins[pin].KsPinDescriptor.DataRanges[0], sizeof result,
                                                   &result, &size),
                  STATUS_SUCCESS);
        EXPECT_EQ(result.WaveFormatExt.Format.nSamplesPerSec, 48000u) << "the rate the adapter would run at";
        OpenStream s = open(pin, &result);
        EXPECT_EQ(s.status, STATUS_SUCCESS);
    }
}

}  // namespace
}  // namespace wavetest
