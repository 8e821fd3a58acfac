// Data-range intersection as the port asks it of the registered miniport: the
// 104-byte extensible result, the 90-byte DSOUND-specifier one and the 64-byte
// copy, the size query, the ranges that do not match, client ranges too short
// for what they claim, and the older systems' answer at the rate in force.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/km/rtl.h"
#include "tests/wave_miniport/wave_fixture.h"

namespace wavetest {
namespace {

// Runs the miniport's DataRangeIntersection against marked memory, so a test can tell what the
// call wrote from what it left alone. The intersect() helper fills the buffer with 0xEE and
// presets the size to this marker, then returns status, size and bytes together. SetUp first puts
// the adapter at 48000 Hz, and the expected rates depend on that. The case table covers the common
// answers, and later tests look closely at single results and malformed ranges. LegacyIntersection
// repeats part of this under an older system version, where the rules for bits, channels and
// specifier differ.
constexpr ULONG kUnreported = 0xDEADBEEF;

struct Result {
    NTSTATUS status;
    ULONG size;
    std::vector<uint8_t> bytes;  // the whole buffer as the call left it
};

class Intersection : public WaveTest {
protected:
    // The base fixture must come first, as it provides the adapter. The assertion stops the test
    // if the rate was not taken, since the 48000 Hz expectations would then mean nothing.
    void SetUp() override {
        WaveTest::SetUp();
        ASSERT_EQ(adapter().ChangeSampleRate(48000, 0), 1u);
    }

    const KSDATARANGE* ownRange(ULONG pin) {
        PPCFILTER_DESCRIPTOR descriptor = nullptr;
        miniport().GetDescription(&descriptor);
        return descriptor->Pins[pin].KsPinDescriptor.DataRanges[0];
    }

    // The intersection into a buffer of `bufferSize` bytes starting one byte
    // into its block, so that nothing may rely on the buffer's alignment.
    Result intersect(ULONG pin, const void* client, ULONG bufferSize, const KSDATARANGE* own = nullptr) {
        // One extra byte in front gives the odd start address. A buffer size of 0 passes a null
        // buffer, which is how a size query is made.
        std::vector<uint8_t> block(size_t(bufferSize) + 1, 0xEE);
        Result r{STATUS_UNSUCCESSFUL, kUnreported, {}};
        r.status =
            miniport().DataRangeIntersection(pin, static_cast<const KSDATARANGE*>(client), own ? own : ownRange(pin),
                                             bufferSize, bufferSize ? block.data() + 1 : nullptr, &r.size);
        // Drops the leading byte, so index i in the result is offset i in the caller's buffer.
        // After a size query the vector is empty.
        r.bytes.assign(block.begin() + 1, block.end());
        return r;
    }
};

struct IntersectionCase {
    const char* name;
    ULONG pin;
    KSDATARANGE_AUDIO client;
    ULONG bufferSize;
    NTSTATUS status;
    // Too-small buffers and failed matches leave the size untouched; size queries and successes
    // set it.
    ULONG size;  // reported, or kUnreported
    // The wave format of a successful result.
    USHORT tag;
    // These wave fields are compared only for successful results that hold a wave format; other
    // rows leave them at 0.
    USHORT channels;
    ULONG rate;
    USHORT bits;
};

// The arguments are most channels, least and most bits, then lowest and highest rate. This range
// is wider than the device on each count, so the result shows the miniport's own choice: 2
// channels and 24 bits at 48000 Hz.
const KSDATARANGE_AUDIO kWide = clientRange(8, 8, 32, 8000, 384000);
// At most one channel, fewer than the stereo device offers: no match on newer systems, but a mono
// result on older ones.
const KSDATARANGE_AUDIO kMono = clientRange(1, 8, 32, 8000, 384000);
// Leaves out the 48000 Hz set in SetUp, so a free adapter has to move to the lowest rate in the
// range, 88200, and one with a fixed rate cannot match.
const KSDATARANGE_AUDIO kHighFamily = clientRange(2, 16, 32, 88200, 96000);
// Caps the samples at 16 bits. The expected result is 16 bits, although the pin's own range lists
// only 24.
const KSDATARANGE_AUDIO kSixteen = clientRange(2, 16, 16, 8000, 384000);
const KSDATARANGE_AUDIO kDsound = clientRange(2, 8, 32, 8000, 384000, KSDATAFORMAT_SPECIFIER_DSOUND);
const KSDATARANGE_AUDIO kUnspecified = clientRange(2, 8, 32, 8000, 384000, KSDATAFORMAT_SPECIFIER_NONE);

// The sizes are a 64-byte header plus a 40-byte extensible wave format (104), a header plus 8
// bytes of DSOUND words plus an 18-byte plain wave format (90), or the header alone (64). A size
// query is answered before channels are compared, so the mono client still gets
// STATUS_BUFFER_OVERFLOW and 104 with no buffer, but STATUS_NO_MATCH with one.
const IntersectionCase kIntersectionCases[] = {
    {"wide playback range at 48000", 0, kWide, 104, STATUS_SUCCESS, 104, 0xFFFE, 2, 48000, 24},
    {"size query", 0, kWide, 0, STATUS_BUFFER_OVERFLOW, 104, 0, 0, 0, 0},
    {"buffer one byte short", 0, kWide, 103, STATUS_BUFFER_TOO_SMALL, kUnreported, 0, 0, 0, 0},
    {"larger buffer", 0, kWide, 200, STATUS_SUCCESS, 104, 0xFFFE, 2, 48000, 24},
    {"mono client", 0, kMono, 104, STATUS_NO_MATCH, kUnreported, 0, 0, 0, 0},
    {"mono client, size query", 0, kMono, 0, STATUS_BUFFER_OVERFLOW, 104, 0, 0, 0, 0},
    {"free adapter takes the client's lowest rate", 0, kHighFamily, 104, STATUS_SUCCESS, 104, 0xFFFE, 2, 88200, 24},
    {"capture takes the rate the adapter would run at", 2, kSixteen, 104, STATUS_SUCCESS, 104, 0xFFFE, 2, 48000, 16},
    {"capture on a free adapter takes the client's lowest rate", 2, kHighFamily, 104, STATUS_SUCCESS, 104, 0xFFFE, 2,
     88200, 24},
    {"DSOUND specifier", 0, kDsound, 90, STATUS_SUCCESS, 90, 1, 2, 48000, 24},
    {"DSOUND size query", 0, kDsound, 0, STATUS_BUFFER_OVERFLOW, 90, 0, 0, 0, 0},
    {"DSOUND one byte short", 0, kDsound, 89, STATUS_BUFFER_TOO_SMALL, kUnreported, 0, 0, 0, 0},
    {"no specifier", 0, kUnspecified, 64, STATUS_SUCCESS, 64, 0, 0, 0, 0},
    {"no specifier, size query", 0, kUnspecified, 0, STATUS_BUFFER_OVERFLOW, 64, 0, 0, 0, 0},
};

TEST_F(Intersection, AnswersEachCaseAsDescribed) {
    for (const IntersectionCase& c : kIntersectionCases) {
        SCOPED_TRACE(c.name);
        const Result r = intersect(c.pin, &c.client, c.bufferSize);
        EXPECT_EQ(r.status, c.status) << km::statusName(r.status);
        EXPECT_EQ(r.size, c.size);
        // For any status but success the buffer must still hold nothing but the fill byte. Size
        // queries have no bytes to look at, so the loop is empty for them.
        if (r.status != STATUS_SUCCESS) {
            for (uint8_t b : r.bytes)
                ASSERT_EQ(b, 0xEE) << "a refused request writes nothing\n" << hexBytes(r.bytes.data(), r.bytes.size());
            continue;
        }
        // Without a specifier the answer is the client's own 64-byte header returned unchanged,
        // with no wave format behind it to check.
        if (c.size == 64) {
            EXPECT_EQ(std::memcmp(r.bytes.data(), &c.client, 64), 0) << hexBytes(r.bytes.data(), 64);
            continue;
        }
        // The wave format follows the 64-byte header directly, except in the DSOUND form, where
        // two ULONGs push it to offset 72.
        const WAVEFORMATEX wave = waveOf(r.bytes.data(), c.size == 90 ? 72 : 64);
        EXPECT_EQ(wave.wFormatTag, c.tag);
        EXPECT_EQ(wave.nChannels, c.channels);
        EXPECT_EQ(wave.nSamplesPerSec, c.rate);
        EXPECT_EQ(wave.wBitsPerSample, c.bits);
        // For 24-bit stereo this is 24 * 2 / 8 = 6 bytes a frame, and 48000 * 6 = 288000 bytes a
        // second; the 16-bit capture case gives 4 and 192000.
        EXPECT_EQ(wave.nBlockAlign, c.bits * c.channels / 8);
        EXPECT_EQ(wave.nAvgBytesPerSec, c.rate * wave.nBlockAlign);
        // Only the 200-byte buffer has a tail to check, bytes 104 to 199; with exact buffers the
        // loop does not run.
        for (size_t i = c.size; i < r.bytes.size(); ++i)
            ASSERT_EQ(r.bytes[i], 0xEE) << "written past the result at " << i;
    }
}

TEST_F(Intersection, TheExtensibleResultCarriesEveryField) {
    const Result r = intersect(0, &kWide, 104);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result;
    std::memcpy(&result, r.bytes.data(), sizeof result);
    SCOPED_TRACE(hexBytes(r.bytes.data(), 104));
    EXPECT_EQ(result.DataFormat.FormatSize, 104u);
    EXPECT_EQ(result.DataFormat.SampleSize, 6u);
    EXPECT_EQ(result.DataFormat.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
    EXPECT_EQ(result.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    EXPECT_EQ(result.DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    const WAVEFORMATEXTENSIBLE& w = result.WaveFormatExt;
    EXPECT_EQ(w.Format.wFormatTag, 0xFFFE);
    EXPECT_EQ(w.Format.nChannels, 2);
    EXPECT_EQ(w.Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(w.Format.nAvgBytesPerSec, 288000u);
    EXPECT_EQ(w.Format.nBlockAlign, 6);
    EXPECT_EQ(w.Format.wBitsPerSample, 24);
    // 22 is what the extensible structure adds to a plain WAVEFORMATEX: 40 - 18 bytes.
    EXPECT_EQ(w.Format.cbSize, 22);
    EXPECT_EQ(w.Samples.wValidBitsPerSample, 24);
    // Mask 3 is front left (1) plus front right (2), matching the two channels.
    EXPECT_EQ(w.dwChannelMask, 3u);
    EXPECT_EQ(w.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
}

TEST_F(Intersection, TheDsoundSpecifierResultHasZeroFlagsAndControlThenAPlainWaveFormat) {
    const Result r = intersect(0, &kDsound, 90);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    SCOPED_TRACE(hexBytes(r.bytes.data(), 90));
    KSDATAFORMAT header;
    std::memcpy(&header, r.bytes.data(), sizeof header);
    EXPECT_EQ(header.FormatSize, 90u);
    EXPECT_EQ(header.SampleSize, 6u);
    EXPECT_EQ(header.Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
    ULONG words[2];
    std::memcpy(words, r.bytes.data() + 64, sizeof words);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(waveOf(r.bytes.data(), 72).cbSize, 0);
}

TEST_F(Intersection, AFixedRateOutsideTheClientsRangeDoesNotMatch) {
    // With the rate fixed, the adapter stays at the 48000 Hz from SetUp, outside 88200 to 96000.
    // The same range on a free adapter succeeds in the case table.
    setWord(velmo::kFixedRate, 1);
    EXPECT_EQ(intersect(0, &kHighFamily, 104).status, STATUS_NO_MATCH);
    // Capture asks the adapter as playback does: a rate no stream can open at is no match.
    EXPECT_EQ(intersect(2, &kHighFamily, 104).status, STATUS_NO_MATCH);
}

TEST_F(Intersection, OnlyPcmClientRangesAreIntersected) {
    KSDATARANGE_AUDIO analog = kWide;
    analog.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    // The two mismatches differ in status: an audio range of another subformat is merely no match,
    // while a range that is not audio at all is an invalid parameter.
    EXPECT_EQ(intersect(0, &analog, 104).status, STATUS_NO_MATCH);
    KSDATARANGE_AUDIO notAudio = kWide;
    notAudio.DataRange.MajorFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    EXPECT_EQ(intersect(0, &notAudio, 104).status, STATUS_INVALID_PARAMETER);
}

TEST_F(Intersection, AClientRangeShorterThanAnAudioRangeIsRefusedUnread) {
    // A header alone that claims the PCM subformat: nothing after it may be read.
    KSDATAFORMAT header = kWide.DataRange;
    header.FormatSize = 64;
    // The block is exactly as long as the header claims, so a read of the channel or rate fields
    // would run off its end.
    ExactBlock block(&header, 64);
    EXPECT_EQ(intersect(0, block.as<KSDATARANGE>(), 104).status, STATUS_INVALID_PARAMETER);
    // A size query does not get past the length check either: a short range is refused here, where
    // the complete mono range was still told 104.
    EXPECT_EQ(intersect(0, block.as<KSDATARANGE>(), 0).status, STATUS_INVALID_PARAMETER);
    // One byte short of the audio fields.
    KSDATARANGE_AUDIO range = kWide;
    range.DataRange.FormatSize = 87;
    ExactBlock shortRange(&range, 87);
    EXPECT_EQ(intersect(0, shortRange.as<KSDATARANGE>(), 104).status, STATUS_INVALID_PARAMETER);
    // A header that says it is shorter than a header.
    header.FormatSize = 32;
    // Only the claimed length is wrong here, since the full 64-byte header is in memory; the claim
    // alone has to cause the refusal.
    EXPECT_EQ(intersect(0, &header, 104).status, STATUS_INVALID_PARAMETER);
    // Calls the miniport directly because intersect() always passes a size pointer. The client
    // range, buffer and size pointer are all null, and the call must return an error without
    // writing through them.
    EXPECT_EQ(miniport().DataRangeIntersection(0, nullptr, ownRange(0), 104, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
}

TEST_F(Intersection, TheBridgePinsAnalogRangeHasNothingToNegotiate) {
    // ownRange() supplies the analog range for these pins, so even the widest PCM client finds
    // nothing in common with it.
    EXPECT_EQ(intersect(1, &kWide, 104).status, STATUS_NO_MATCH);
    EXPECT_EQ(intersect(3, &kWide, 104).status, STATUS_NO_MATCH);
}

// Older systems -----------------------------------------------------------------------------------

class LegacyIntersection : public Intersection {
protected:
    void SetUp() override {
        km::setSystemVersion(0x05010000);  // before the adapter takes its Vista flag
        Intersection::SetUp();
        // Confirms that the adapter picked up the older version; otherwise these tests would
        // exercise the newer path and fail for the wrong reason.
        ASSERT_EQ(adapter().IsVistaOrLater(), 0u);
    }
    // The version is set outside the fixture and would carry over into later tests, so it is put
    // back once the base fixture has been torn down. GoogleTest runs TearDown even after a fatal
    // failure in SetUp.
    void TearDown() override {
        Intersection::TearDown();
        km::setSystemVersion(NTDDI_WIN7);
    }
};

TEST_F(LegacyIntersection, AnswersAtTheRateInForceWithTheClientsLargestSamples) {
    const Result r = intersect(0, &kWide, 104);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.size, 104u);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result;
    std::memcpy(&result, r.bytes.data(), sizeof result);
    SCOPED_TRACE(hexBytes(r.bytes.data(), 104));
    EXPECT_EQ(result.DataFormat.FormatSize, 104u);
    EXPECT_EQ(result.DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) << "the pin's own header";
    // The client's maximum of 32 bits is used here, where the newer path answers 24. A frame is 2
    // * 32 / 8 = 8 bytes, which gives 48000 * 8 = 384000 bytes a second below.
    EXPECT_EQ(result.DataFormat.SampleSize, 8u);
    const WAVEFORMATEXTENSIBLE& w = result.WaveFormatExt;
    EXPECT_EQ(w.Format.wFormatTag, 0xFFFE);
    EXPECT_EQ(w.Format.nChannels, 2);
    EXPECT_EQ(w.Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(w.Format.wBitsPerSample, 32);
    EXPECT_EQ(w.Format.nBlockAlign, 8);
    EXPECT_EQ(w.Format.nAvgBytesPerSec, 384000u);
    EXPECT_EQ(w.Format.cbSize, 22);
    EXPECT_EQ(w.Samples.wValidBitsPerSample, 32);
    EXPECT_EQ(w.dwChannelMask, 3u);
    EXPECT_EQ(w.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
}

// The older path follows the client down to one channel, where the newer one reports no match. A
// frame is then 1 * 32 / 8 = 4 bytes, and mask 4 is the front centre speaker.
TEST_F(LegacyIntersection, AMonoClientGetsOneFrontCentreChannel) {
    const Result r = intersect(0, &kMono, 104);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result;
    std::memcpy(&result, r.bytes.data(), sizeof result);
    EXPECT_EQ(result.WaveFormatExt.Format.nChannels, 1);
    EXPECT_EQ(result.WaveFormatExt.Format.nBlockAlign, 4);
    EXPECT_EQ(result.WaveFormatExt.dwChannelMask, 4u);
}

TEST_F(LegacyIntersection, SizesAndShortRangesAsOnNewerSystems) {
    Result r = intersect(0, &kWide, 0);
    EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.size, 104u);
    // The DSOUND client is told 104 here and 90 on newer systems, so a caller must not carry a
    // size over from one to the other.
    r = intersect(0, &kDsound, 0);
    EXPECT_EQ(r.size, 104u) << "every range gets the extensible result";
    EXPECT_EQ(intersect(0, &kWide, 103).status, STATUS_BUFFER_TOO_SMALL);
    KSDATAFORMAT header = kWide.DataRange;
    header.FormatSize = 64;
    ExactBlock block(&header, 64);
    EXPECT_EQ(intersect(0, block.as<KSDATARANGE>(), 104).status, STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace wavetest
