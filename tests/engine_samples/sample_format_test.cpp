// Conversions between a wave stream's 16-, 24- or 32-bit samples and the
// device's left-justified 32-bit samples, byte for byte, in both directions;
// and the HalfBuffer plumbing that picks a converter and bounds the count.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/common/sample_format.h"
#include "tests/support/case_name.h"

namespace {

using velmo::ConvertCapture;
using velmo::ConvertPlayback;
using velmo::FindSampleConverter;
using velmo::HalfBuffer;
using velmo::kDeviceBytesPerSample;
using velmo::SampleConverter;

using Bytes = std::vector<unsigned char>;

// The fill value behind an output buffer. A converter that wrote this same byte there would go
// unnoticed, so the guard is several bytes long.
constexpr unsigned char kGuard = 0xA5;
constexpr size_t kGuardBytes = 16;

std::string Hex(const Bytes& bytes) {
    std::string text;
    // Two digits, a space and the terminating null fill the four bytes exactly.
    char byte[4];
    for (unsigned char b : bytes) {
        std::snprintf(byte, sizeof byte, "%02X ", b);
        text += byte;
    }
    return text;
}

// Copies the words in the machine's own byte order, so on a little-endian machine 0x12345678
// becomes 78 56 34 12. The expected bytes in these tests assume that order.
Bytes DeviceBytes(const std::vector<ULONG>& samples) {
    Bytes bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// Runs one direction of a width's converter into a guarded buffer and returns
// what was written; the guard bytes behind it must be untouched.
Bytes Convert(velmo::ConvertSamples convert, const Bytes& input, size_t outputBytes, ULONG samples) {
    // The caller must pass an outputBytes that matches samples, since the guard begins right
    // there: a larger value would hide an overrun and a smaller one would report a false one.
    Bytes output(outputBytes + kGuardBytes, kGuard);
    convert(output.data(), input.data(), samples);
    EXPECT_EQ(Hex({output.begin() + long(outputBytes), output.end()}), Hex(Bytes(kGuardBytes, kGuard)))
        << "written past the end";
    // Cuts the guard off again, so callers can compare the whole result, length included.
    output.resize(outputBytes);
    return output;
}

const SampleConverter& ConverterFor(ULONG bytesPerSample) {
    const SampleConverter* converter = FindSampleConverter(bytesPerSample);
    EXPECT_NE(converter, nullptr) << bytesPerSample << " bytes per sample";
    // A function that returns a value cannot use ASSERT_NE, so the failure is only recorded above.
    // The static entry gives the returned reference something that outlives the call.
    static const SampleConverter kNone{0, nullptr, nullptr};
    return converter ? *converter : kNone;
}

// Fixed cases ----------------------------------------------------------------------

struct ConversionCase {
    const char* name;
    ULONG bytesPerSample;
    Bytes stream;               // little-endian stream samples
    // Playback reads stream and expects device; capture reads device and expects stream. Each
    // direction has its own table because capture drops low bits, so its device samples cannot be
    // rebuilt from the stream.
    std::vector<ULONG> device;  // the matching device samples
};

class Playback : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Playback, PutsTheStreamSampleInTheUpperBytes) {
    const ConversionCase& c = GetParam();
    // The count comes from the stream's size: 12 bytes at 2 bytes per sample are 6 samples, which
    // need 24 device bytes.
    const ULONG samples = ULONG(c.stream.size() / c.bytesPerSample);
    const Bytes device = Convert(ConverterFor(c.bytesPerSample).toDevice, c.stream, samples * 4, samples);
    EXPECT_EQ(Hex(device), Hex(DeviceBytes(c.device)));
}

INSTANTIATE_TEST_SUITE_P(
    Widths, Playback,
    ::testing::Values(ConversionCase{"Bits16",
                                     2,
                                     {0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0xFF, 0xFF, 0x34, 0x12, 0x00, 0x00},
                                     {0x80000000, 0x7FFF0000, 0x00010000, 0xFFFF0000, 0x12340000, 0}},
                      ConversionCase{
                          "Bits24",
                          3,
                          {0x56, 0x34, 0x12, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00},
                          {0x12345600, 0x80000000, 0x7FFFFF00, 0xFFFFFF00, 0x00000100}},
                      ConversionCase{"Bits32",
                                     4,
                                     {0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F},
                                     {0x12345678, 0x80000001, 0x7FFFFFFF}}),
    velmo::testing::CaseName());

class Capture : public ::testing::TestWithParam<ConversionCase> {};

// At 16 bits 0x12345678 leaves 34 12 in the stream, and at 24 bits 56 34 12. A device sample with
// bits only in the dropped part, such as 0x0000FFFF at 16 bits, comes out as zero.
TEST_P(Capture, KeepsTheUpperBytesOfTheDeviceSample) {
    const ConversionCase& c = GetParam();
    const ULONG samples = ULONG(c.device.size());
    const Bytes stream =
        Convert(ConverterFor(c.bytesPerSample).fromDevice, DeviceBytes(c.device), samples * c.bytesPerSample, samples);
    EXPECT_EQ(Hex(stream), Hex(c.stream));
}

// The lower bits are dropped, never rounded: 0x8000FFFF stays 0x8000.
INSTANTIATE_TEST_SUITE_P(
    Widths, Capture,
    ::testing::Values(
        ConversionCase{"Bits16",
                       2,
                       {0x34, 0x12, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F},
                       {0x12345678, 0x8000FFFF, 0x0000FFFF, 0xFFFF0000, 0x7FFFFFFF}},
        ConversionCase{"Bits24",
                       3,
                       {0x56, 0x34, 0x12, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00},
                       {0x12345678, 0x800000FF, 0xFFFFFFFF, 0x7FFFFFFF, 0x000000FF}},
        ConversionCase{"Bits32", 4, {0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x80}, {0x12345678, 0x80000001}}),
    velmo::testing::CaseName());

// Every length -----------------------------------------------------------------------
//
// The loops work on groups of samples with a remainder; every length up to a
// few groups, and a whole half, is checked against the byte rule itself: a
// stream sample is the upper bytesPerSample bytes of its device sample.

Bytes Noise(size_t bytes, unsigned seed) {
    // The bytes depend only on the seed, so a failing length fails the same way on each run.
    Bytes result(bytes);
    // The added 1 keeps a seed of 0 from starting the sequence at state 0. Unsigned arithmetic
    // wraps, so the products cannot overflow in an undefined way.
    unsigned state = seed * 2654435761u + 1;
    for (unsigned char& b : result) {
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after very short
        // periods.
        b = static_cast<unsigned char>(state >> 24);
    }
    return result;
}

// States the playback rule one byte at a time, independent of the converter's loops. At width 2
// the stream bytes 34 12 become 00 00 34 12, which is 0x12340000 in little-endian order; at width
// 4 no zeros are added.
Bytes DeviceFromStream(const Bytes& stream, ULONG width) {
    Bytes device;
    for (size_t at = 0; at + width <= stream.size(); at += width) {
        for (ULONG k = width; k < 4; ++k) device.push_back(0);
        device.insert(device.end(), stream.begin() + long(at), stream.begin() + long(at + width));
    }
    return device;
}

// The reverse rule: of each four device bytes the last width bytes are kept, so width 3 drops just
// the first, which is the lowest.
Bytes StreamFromDevice(const Bytes& device, ULONG width) {
    Bytes stream;
    for (size_t at = 0; at + 4 <= device.size(); at += 4)
        stream.insert(stream.end(), device.begin() + long(at + 4 - width), device.begin() + long(at + 4));
    return stream;
}

class EveryLength : public ::testing::TestWithParam<ULONG> {};

TEST_P(EveryLength, PlaybackFollowsTheByteRule) {
    const ULONG width = GetParam();
    // The lengths sit on and next to multiples of 4, 8, 16 and 32, where a grouped loop hands over
    // to its remainder. With 0 samples the guard check in Convert still proves that nothing was
    // written.
    for (ULONG samples : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 40u, 16384u}) {
        SCOPED_TRACE(testing::Message() << samples << " samples");
        const Bytes stream = Noise(size_t(samples) * width, samples);
        const Bytes device = Convert(ConverterFor(width).toDevice, stream, size_t(samples) * 4, samples);
        ASSERT_EQ(Hex(device), Hex(DeviceFromStream(stream, width)));
    }
}

TEST_P(EveryLength, CaptureFollowsTheByteRule) {
    const ULONG width = GetParam();
    for (ULONG samples : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 40u, 16384u}) {
        SCOPED_TRACE(testing::Message() << samples << " samples");
        // Adding 100 gives this test other seeds than the playback test uses, so the two
        // directions do not run on the same bytes.
        const Bytes device = Noise(size_t(samples) * 4, samples + 100);
        const Bytes stream = Convert(ConverterFor(width).fromDevice, device, size_t(samples) * width, samples);
        ASSERT_EQ(Hex(stream), Hex(StreamFromDevice(device, width)));
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, EveryLength, ::testing::Values(2u, 3u, 4u),
                         [](const auto& p) { return "Bits" + std::to_string(p.param * 8); });

// The table --------------------------------------------------------------------------

TEST(SampleConverters, ExistForTheThreeStreamWidthsOnly) {
    for (ULONG width : {2u, 3u, 4u}) {
        const SampleConverter* converter = FindSampleConverter(width);
        ASSERT_NE(converter, nullptr) << width;
        EXPECT_EQ(converter->bytesPerSample, width);
    }
    for (ULONG width : {0u, 1u, 5u, 8u}) EXPECT_EQ(FindSampleConverter(width), nullptr) << width;
}

// Half buffers -----------------------------------------------------------------------

// A stream half and a device half of stereo frames, guarded behind.
class HalfBuffers : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so streamBytes_ starts from its initialiser
    // each time, while deviceSamples_ has none and gets its guard pattern here.
    void SetUp() override { std::memset(deviceSamples_, 0xA5, sizeof deviceSamples_); }

    // The values are the data pointer, two channels, the sample width and the frame count. With
    // room for 16 samples, frames may be at most 8.
    HalfBuffer Device(ULONG frames, ULONG bytesPerSample = kDeviceBytesPerSample) {
        return {deviceSamples_, 2, bytesPerSample, frames};
    }
    HalfBuffer Stream(ULONG frames, ULONG bytesPerSample) { return {streamBytes_, 2, bytesPerSample, frames}; }
    Bytes DeviceAfter() const {
        return Bytes(reinterpret_cast<const unsigned char*>(deviceSamples_),
                     reinterpret_cast<const unsigned char*>(deviceSamples_) + sizeof deviceSamples_);
    }

    static constexpr ULONG kRoom = 16;  // samples
    ULONG deviceSamples_[kRoom];
    // Read as 16-bit samples these are 0x8000, 0x7FFF and then 1 to 6; the rest of the array is
    // zero. The size allows 16 samples of up to 4 bytes.
    unsigned char streamBytes_[kRoom * 4] = {0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0x02, 0x00,
                                             0x03, 0x00, 0x04, 0x00, 0x05, 0x00, 0x06, 0x00};
};

TEST_F(HalfBuffers, PlaybackConvertsFramesTimesChannelsSamples) {
    // The device half has room for 8 frames but the stream holds 3, so 3 * 2 = 6 samples are
    // converted. They fill 24 of the 64 device bytes and the other 40 must keep the guard pattern.
    EXPECT_EQ(ConvertPlayback(Device(8), Stream(3, 2)), 6u);
    Bytes expected = DeviceBytes({0x80000000, 0x7FFF0000, 0x00010000, 0x00020000, 0x00030000, 0x00040000});
    expected.resize(sizeof deviceSamples_, 0xA5);
    EXPECT_EQ(Hex(DeviceAfter()), Hex(expected));
}

TEST_F(HalfBuffers, CaptureConvertsFramesTimesChannelsSamples) {
    const ULONG device[] = {0x12345678, 0xABCDEF01, 0x00FF00FF, 0xFF00FF00};
    // Capture writes into the stream, so its initial samples are replaced by the guard pattern
    // before the call.
    std::memset(streamBytes_, 0xA5, sizeof streamBytes_);
    const HalfBuffer deviceHalf{const_cast<ULONG*>(device), 2, 4, 2};
    EXPECT_EQ(ConvertCapture(Stream(2, 3), deviceHalf), 4u);
    // Four samples of 3 bytes make 12, and the thirteenth byte must still be the guard.
    const Bytes written(streamBytes_, streamBytes_ + 13);
    EXPECT_EQ(Hex(written), Hex({0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0xA5}));
}

TEST_F(HalfBuffers, CountIsBoundedByTheDeviceHalf) {
    // A stream half longer than the device half never writes past the device half.
    EXPECT_EQ(ConvertPlayback(Device(2), Stream(8, 2)), 4u);
    const Bytes after = DeviceAfter();
    // Two frames of two 4-byte samples end at byte 16, and the remaining 48 bytes must be
    // unchanged.
    EXPECT_EQ(Hex({after.begin() + 16, after.end()}), Hex(Bytes(sizeof deviceSamples_ - 16, 0xA5)));
}

struct Refusal {
    const char* name;
    HalfBuffer device;
    HalfBuffer stream;
};

TEST_F(HalfBuffers, RefusesRecordsItCannotServeWritingNothing) {
    // Each row spoils one property, a pointer or a sample width, and keeps the rest valid, so a
    // wrong result points to the check concerned. The rows are built inside the test because they
    // use the fixture's own buffers.
    const Refusal refusals[] = {
        {"NullDevice", {nullptr, 2, 4, 4}, Stream(4, 2)}, {"NullStream", Device(4), {nullptr, 2, 2, 4}},
        {"DeviceNot32Bit", Device(4, 3), Stream(4, 2)},   {"Stream8Bit", Device(4), Stream(4, 1)},
        {"Stream40Bit", Device(4), Stream(4, 5)},         {"StreamWidthZero", Device(4), Stream(4, 0)},
    };
    // The stream is the output when capturing, so a copy taken beforehand is needed to show that
    // refused calls left it alone.
    const Bytes streamBefore(streamBytes_, streamBytes_ + sizeof streamBytes_);
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ConvertPlayback(r.device, r.stream), 0u);
        EXPECT_EQ(ConvertCapture(r.stream, r.device), 0u);
        EXPECT_EQ(Hex(DeviceAfter()), Hex(Bytes(sizeof deviceSamples_, 0xA5)));
        EXPECT_EQ(Hex({streamBytes_, streamBytes_ + sizeof streamBytes_}), Hex(streamBefore));
    }
}

}  // namespace
