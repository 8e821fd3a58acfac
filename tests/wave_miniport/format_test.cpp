// Which formats a stream opens in, seen through NewStream on the playback
// pin: stereo PCM of 16, 24 or 32 bits at the device's rates, plain or
// extensible; everything else refused with the status its fault calls for,
// and formats too short for their wave format refused without a read past
// their end.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/wave_miniport/wave_fixture.h"

namespace wavetest {
namespace {

class Formats : public WaveTest {};

// A format as a test case builds it, in a record with room for either kind.
struct Built {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE record;
};

Built plain(USHORT channels, ULONG rate, USHORT bits,
            const std::function<void(KSDATAFORMAT_WAVEFORMATEX&)>& change = {}) {
    KSDATAFORMAT_WAVEFORMATEX f = pcmFormat(channels, rate, bits);
    if (change) change(f);
    Built b{};
    std::memcpy(&b.record, &f, sizeof f);
    return b;
}

Built extensible(USHORT channels, ULONG rate, USHORT bits, USHORT valid = 0,
                 const std::function<void(KSDATAFORMAT_WAVEFORMATEXTENSIBLE&)>& change = {}) {
    Built b{extensibleFormat(channels, rate, bits, valid)};
    if (change) change(b.record);
    return b;
}

struct FormatCase {
    const char* name;
    Built format;
    NTSTATUS status;
};

const FormatCase kFormatCases[] = {
    // Taken.
    {"16-bit stereo 44100", plain(2, 44100, 16), STATUS_SUCCESS},
    {"24-bit stereo 48000", plain(2, 48000, 24), STATUS_SUCCESS},
    {"32-bit stereo 96000", plain(2, 96000, 32), STATUS_SUCCESS},
    {"16-bit stereo 176400", plain(2, 176400, 16), STATUS_SUCCESS},
    {"extensible 24-bit 192000", extensible(2, 192000, 24), STATUS_SUCCESS},
    {"extensible 24 valid bits in 32", extensible(2, 88200, 32, 24), STATUS_SUCCESS},
    {"extensible with more extra bytes",
     extensible(2, 44100, 16, 0, [](auto& f) { f.WaveFormatExt.Format.cbSize = 30; }), STATUS_SUCCESS},
    // Not a format the device plays.
    {"8-bit", plain(2, 44100, 8), STATUS_INVALID_DEVICE_REQUEST},
    {"20-bit", plain(2, 44100, 20), STATUS_INVALID_DEVICE_REQUEST},
    {"mono", plain(1, 44100, 16), STATUS_INVALID_DEVICE_REQUEST},
    {"three channels", plain(3, 44100, 16), STATUS_INVALID_DEVICE_REQUEST},
    {"22050 Hz", plain(2, 22050, 16), STATUS_INVALID_DEVICE_REQUEST},
    {"384000 Hz", plain(2, 384000, 16), STATUS_INVALID_DEVICE_REQUEST},
    {"float tag", plain(2, 44100, 32, [](auto& f) { f.WaveFormatEx.wFormatTag = 3; }), STATUS_INVALID_DEVICE_REQUEST},
    {"Dolby AC-3 over S/PDIF", plain(2, 48000, 16, [](auto& f) { f.WaveFormatEx.wFormatTag = 0x0092; }),
     STATUS_INVALID_DEVICE_REQUEST},
    {"PCM tag with extra bytes", plain(2, 44100, 16, [](auto& f) { f.WaveFormatEx.cbSize = 22; }),
     STATUS_INVALID_DEVICE_REQUEST},
    {"extensible with too few extra bytes",
     extensible(2, 44100, 16, 0, [](auto& f) { f.WaveFormatExt.Format.cbSize = 21; }), STATUS_INVALID_DEVICE_REQUEST},
    {"extensible in a plain-sized format",
     extensible(2, 44100, 16, 0, [](auto& f) { f.DataFormat.FormatSize = kWaveFormatExFormatSize; }),
     STATUS_INVALID_DEVICE_REQUEST},
    {"analog subformat", plain(2, 44100, 16, [](auto& f) { f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG; }),
     STATUS_INVALID_DEVICE_REQUEST},
    {"not audio", plain(2, 44100, 16, [](auto& f) { f.DataFormat.MajorFormat = KSDATAFORMAT_SUBTYPE_ANALOG; }),
     STATUS_INVALID_DEVICE_REQUEST},
    {"DSOUND specifier", plain(2, 44100, 16, [](auto& f) { f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND; }),
     STATUS_INVALID_DEVICE_REQUEST},
    {"no specifier", plain(2, 44100, 16, [](auto& f) { f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_NONE; }),
     STATUS_INVALID_DEVICE_REQUEST},
};

TEST_F(Formats, EachFormatOpensOrIsRefusedAsDescribed) {
    for (const FormatCase& c : kFormatCases) {
        SCOPED_TRACE(c.name);
        // Exactly the bytes the format claims, so that a read past them is caught.
        ExactBlock block(&c.format.record, c.format.record.DataFormat.FormatSize);
        OpenStream s = open(0, block.as<KSDATAFORMAT>());
        EXPECT_EQ(s.status, c.status) << km::statusName(s.status);
        EXPECT_EQ(bool(s), c.status == STATUS_SUCCESS);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(s.dma, nullptr);
            EXPECT_EQ(s.group, nullptr);
        }
    }
}

TEST_F(Formats, AFormatTooShortForItsWaveFormatIsRefusedUnread) {
    const KSDATAFORMAT_WAVEFORMATEX good = pcmFormat(2, 44100, 16);
    for (ULONG size : {0u, 32u, 64u, 70u, 81u}) {
        SCOPED_TRACE("format size " + std::to_string(size));
        KSDATAFORMAT_WAVEFORMATEX f = good;
        f.DataFormat.FormatSize = size;
        // The block holds what the size claims (at least the size word itself).
        ExactBlock block(&f, size < 4 ? 4 : size);
        EXPECT_EQ(open(0, block.as<KSDATAFORMAT>()).status, STATUS_INVALID_DEVICE_REQUEST);
    }
    EXPECT_EQ(open(0, nullptr).status, STATUS_INVALID_DEVICE_REQUEST);
    ExactBlock exact(&good, kWaveFormatExFormatSize);
    EXPECT_EQ(open(0, exact.as<KSDATAFORMAT>()).status, STATUS_SUCCESS) << "82 bytes are enough";
}

TEST_F(Formats, ARateTheAdapterWouldNotRunAtNowIsAnInvalidParameter) {
    // The user fixed the rate at 44100: a stream may not move it.
    setWord(velmo::kFixedRate, 1);
    OpenStream s = openPlayback(16, 96000);
    EXPECT_EQ(s.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(openPlayback(16, 44100).status, STATUS_SUCCESS);
    // Exactly 1 fixes it; any other value leaves streams free.
    setWord(velmo::kFixedRate, 2);
    EXPECT_EQ(openPlayback(16, 96000).status, STATUS_SUCCESS);
}

TEST_F(Formats, WhileAnotherStreamRunsOnlyItsRateOpens) {
    OpenStream capture = openCapture(16, 48000);
    ASSERT_EQ(capture.status, STATUS_SUCCESS);
    ASSERT_EQ(capture.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(openPlayback(16, 44100).status, STATUS_INVALID_PARAMETER);
    OpenStream playback = openPlayback(24, 48000);
    EXPECT_EQ(playback.status, STATUS_SUCCESS);
    EXPECT_EQ(capture.stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

}  // namespace
}  // namespace wavetest
