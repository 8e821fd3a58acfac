// What each CDeviceInterface method puts on the wire, as the kernel receives
// it (header, record, block), and what it takes back from the reply: from the
// real driver, or from a reply changed on its way back to show which field a
// method reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "devclient/device_interface.h"
#include "device/variants.h"
#include "platform/ks/ks.h"
#include "tests/support/client_rig.h"

namespace velmo::testing {
namespace {

// Prints bytes in groups of four, so that the 32-bit words of a request can be compared by eye.
// The bytes 0a 00 00 00 04 come out as "0a 00 00 00 | 04".
std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    // Room for two digits and the terminating zero; a byte never prints longer than that.
    char text[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(text, sizeof text, "%02x", bytes[i]);
        out += (i == 0 ? "" : i % 4 == 0 ? " | " : " ") + std::string(text);
    }
    return out;
}

// A number at a byte offset, used both to build expected requests and to change replies. The width
// is 4 bytes unless given; handles and addresses take 8.
struct Field {
    uint32_t offset;
    uint64_t value;
    uint32_t width = 4;
};

void put(std::vector<uint8_t>& bytes, const Field& field) {
    // Lowest byte first, as the driver's structures lie in memory: 48000 is 0xBB80, so {12, 48000}
    // puts 80 BB 00 00 at +12 to +15. The checked at() throws for a field that runs past the
    // buffer, so a wrong offset in a table row can't go unnoticed.
    for (uint32_t i = 0; i < field.width; ++i) bytes.at(field.offset + i) = uint8_t(field.value >> (8 * i));
}

// A zeroed record or firmware-update buffer with its id and the given fields.
std::vector<uint8_t> value(uint32_t size, uint32_t id, std::vector<Field> fields, std::vector<uint8_t> data = {}) {
    std::vector<uint8_t> bytes(size, 0);
    // The id is the first word of both buffer kinds. Later fields are written over it, so a row
    // must not give offset 0 unless it means to replace the id.
    put(bytes, {0, id});
    for (const Field& f : fields) put(bytes, f);
    // Data starts right behind the 28 header bytes. This copy is unchecked, so the data must fit
    // into size - 28: 64 bytes for the 92-byte firmware-update buffer.
    std::copy(data.begin(), data.end(), bytes.begin() + 28);
    return bytes;
}
// The 32-byte form. An 8-byte field at +24 ends exactly at its end.
std::vector<uint8_t> record(uint32_t id, std::vector<Field> fields = {}) { return value(32, id, std::move(fields)); }
// 92 bytes are the 28-byte header and a full block of 64. The buffer goes out in full size even
// for commands that carry no data, and the unused part is expected to be zero.
std::vector<uint8_t> dfu(uint32_t id, std::vector<Field> fields = {}, std::vector<uint8_t> data = {}) {
    return value(92, id, std::move(fields), std::move(data));
}

// Takes the object as it lies in memory, so the comparison covers the layout of the block and not
// just the values of its members.
template <class Block>
std::vector<uint8_t> bytesOf(const Block& block) {
    const auto* p = reinterpret_cast<const uint8_t*>(&block);
    return {p, p + sizeof block};
}

// Two values away from the factory settings are enough to tell a written block from an untouched
// one. The attenuation of 12 is looked for again in the device's volume further down.
DeviceSettingsBlock changedSettings() {
    DeviceSettingsBlock block = factorySettings();
    block.set(kAttenuationOut1, 12);
    block.set(kMuteOut2, 1);
    return block;
}

// What the caller's block holds going in; the request carries it as it is.
DeviceSettingsBlock patternSettings() {
    DeviceSettingsBlock block;
    // Every word gets its own value, from 0x01010101 in the first to 0x1A1A1A1A in the last, so a
    // shifted or missing word shows up in the comparison. There is no separate id word: the block
    // itself is the value buffer.
    for (uint32_t i = 0; i < 26; ++i) block.words[i] = 0x01010101u * (i + 1);
    return block;
}
DeviceStatusBlock patternStatus() { return {0x11111111, 0x22222222, {0x33333333, 0x44444444, 0x55555555, 0x66666666}}; }

// All eight bytes are nonzero and different, so a handle cut to 32 bits or with its halves
// exchanged would not match. It is carried as a number in the request.
constexpr uint64_t kEventHandle = 0x1122334455667788ull;
constexpr uint64_t kAddress = 0x00007F0011223344ull;
// Five bytes, not a multiple of four: the length at +24 must be the exact byte count, without
// rounding to words.
const std::vector<uint8_t> kBlockData = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4};

// What the driver and device make of the request. Done means the method returns true and Refused
// that it returns false; with Either the result is left unchecked and just the request counts.
enum class Outcome { Done, Refused, Either };

// One row per method: the call, the id and verb expected in the header, and the expected value
// buffer. That buffer comes from a function, so it is built when the test runs and not while the
// table is being initialised.
struct WireCase {
    const char* method;
    std::function<bool(CDeviceInterface&)> call;
    uint32_t id;
    uint32_t verb;
    std::function<std::vector<uint8_t>()> expected;  // the value buffer as the kernel receives it
    Outcome outcome;
};

constexpr uint32_t G = KSPROPERTY_TYPE_GET;
constexpr uint32_t S = KSPROPERTY_TYPE_SET;

// Turns a made-up number into a pointer. Such pointers are only passed on and compared, never
// followed by the tests.
void* ptr(uint64_t v) { return reinterpret_cast<void*>(uintptr_t(v)); }

// Targets for outputs the wire test does not look at. Rows share them and leave old values behind,
// so nothing may be concluded from their contents.
ULONG scratch[4];
uint8_t scratchBlock[64];

// The normal-mode device answers the runtime DFU requests (DETACH, GETSTATUS,
// GETSTATE and its own commands) and stalls the rest: what was sent still shows.
const WireCase kWireCases[] = {
    {"GetSettings",
     [](CDeviceInterface& d) {
         // The caller's words are not cleared before sending, so the pattern itself must arrive in
         // the GET request.
         DeviceSettingsBlock b = patternSettings();
         return d.GetSettings(&b);
     },
     1, G, [] { return bytesOf(patternSettings()); }, Outcome::Done},
    {"SetSettings",
     [](CDeviceInterface& d) {
         const DeviceSettingsBlock b = changedSettings();
         return d.SetSettings(&b);
     },
     2, S, [] { return bytesOf(changedSettings()); }, Outcome::Done},
    {"SaveSettings", [](CDeviceInterface& d) { return d.SaveSettings(); }, 3, S, [] { return record(3); },
     Outcome::Done},
    {"GetBufferFrames", [](CDeviceInterface& d) { return d.GetBufferFrames(&scratch[0]); }, 4, G,
     [] { return record(4); }, Outcome::Done},
    {"GetStatus",
     [](CDeviceInterface& d) {
         DeviceStatusBlock b = patternStatus();
         return d.GetStatus(&b);
     },
     5, G, [] { return bytesOf(patternStatus()); }, Outcome::Done},
    {"SetClientEvent", [](CDeviceInterface& d) { return d.SetClientEvent(7, 2, ptr(kEventHandle)); }, 6, S,
     [] {
         // The call passes 7 first, yet 1 is expected at +8: this argument is sent as a yes or no.
         // SetOutputReady(7), by contrast, sends its 7 unchanged.
         return record(6, {{8, 1}, {12, 2}, {16, kEventHandle, 8}});
     },
     Outcome::Done},
    {"SetBufferIndex", [](CDeviceInterface& d) { return d.SetBufferIndex(2, 1); }, 7, S,
     [] {
         return record(7, {{8, 2}, {12, 1}});
     },
     Outcome::Done},
    {"ClearClientCapture", [](CDeviceInterface& d) { return d.ClearClientCapture(2, 1); }, 8, S,
     [] {
         return record(8, {{8, 2}, {12, 1}});
     },
     Outcome::Done},
    {"ClearAllBuffers", [](CDeviceInterface& d) { return d.ClearAllBuffers(); }, 9, S, [] { return record(9); },
     Outcome::Done},
    {"GetLatencySetting", [](CDeviceInterface& d) { return d.GetLatencySetting(&scratch[0]); }, 10, G,
     [] { return record(10); }, Outcome::Done},
    {"SetLatencySetting", [](CDeviceInterface& d) { return d.SetLatencySetting(4, 1); }, 10, S,
     [] {
         // Id 10 serves reading and writing alike, and only the verb in the header tells the two
         // requests apart. Ids 15 for mapping and unmapping work the same way.
         return record(10, {{8, 4}, {12, 1}});
     },
     Outcome::Done},
    {"IsAsioClientActive", [](CDeviceInterface& d) { return d.IsAsioClientActive(&scratch[0]); }, 11, G,
     [] { return record(11); }, Outcome::Done},
    {"SetDeviceSampleRate", [](CDeviceInterface& d) { return d.SetDeviceSampleRate(48000); }, 12, S,
     [] {
         // The rate sits in the second argument word at +12; the word at +8 must stay zero.
         return record(12, {{12, 48000}});
     },
     Outcome::Done},
    {"SetAsioBuffer", [](CDeviceInterface& d) { return d.SetAsioBuffer(1, 3, 1, 2, ptr(kAddress)); }, 13, S,
     [] {
         // Four words from +8 to +20, then the address in the last eight bytes. This request uses
         // the record up to its end.
         return record(13, {{8, 1}, {12, 3}, {16, 1}, {20, 2}, {24, kAddress, 8}});
     },
     Outcome::Done},
    {"SetAsioRunState", [](CDeviceInterface& d) { return d.SetAsioRunState(1, 3, 2); }, 14, S,
     [] {
         return record(14, {{8, 1}, {12, 3}, {16, 2}});
     },
     Outcome::Either},
    {"MapSharedBuffer",
     [](CDeviceInterface& d) {
         // The address is preset, but the expected record has zeros at +24: mapping sends just the
         // wanted size, and the caller's old pointer must not leak into the request.
         void* address = ptr(kAddress);
         ULONG size = 4096;
         return d.MapSharedBuffer(&address, &size);
     },
     15, G,
     [] {
         return record(15, {{12, 4096}});
     },
     Outcome::Done},
    {"UnmapSharedBuffer", [](CDeviceInterface& d) { return d.UnmapSharedBuffer(ptr(kAddress)); }, 15, S,
     [] {
         // The address goes to +24, the same place where mapping returns it.
         return record(15, {{24, kAddress, 8}});
     },
     Outcome::Done},
    {"SetOutputReady", [](CDeviceInterface& d) { return d.SetOutputReady(7); }, 16, S,
     [] {
         return record(16, {{12, 7}});
     },
     Outcome::Done},
    {"IsDfuMode", [](CDeviceInterface& d) { return d.IsDfuMode(&scratch[0]); }, 31, G, [] { return record(31); },
     Outcome::Done},
    {"GetDeviceIds", [](CDeviceInterface& d) { return d.GetDeviceIds(&scratch[0], &scratch[1], &scratch[2]); }, 32, G,
     [] { return record(32); }, Outcome::Done},
    {"DfuCommandF0", [](CDeviceInterface& d) { return d.DfuCommandF0(); }, 40, S, [] { return dfu(40); },
     Outcome::Done},
    {"DfuCommandF1", [](CDeviceInterface& d) { return d.DfuCommandF1(); }, 41, S, [] { return dfu(41); },
     Outcome::Done},
    {"DfuCommandF2", [](CDeviceInterface& d) { return d.DfuCommandF2(); }, 42, S, [] { return dfu(42); },
     Outcome::Done},
    {"DfuCommandF3", [](CDeviceInterface& d) { return d.DfuCommandF3(); }, 43, S, [] { return dfu(43); },
     Outcome::Done},
    {"DfuDetach", [](CDeviceInterface& d) { return d.DfuDetach(); }, 44, S, [] { return dfu(44); }, Outcome::Done},
    {"DfuGetState", [](CDeviceInterface& d) { return d.DfuGetState(&scratch[0]); }, 45, G, [] { return dfu(45); },
     Outcome::Done},
    {"DfuGetStatus",
     [](CDeviceInterface& d) { return d.DfuGetStatus(&scratch[0], &scratch[1], &scratch[2], &scratch[3]); }, 46, G,
     [] { return dfu(46); }, Outcome::Done},
    {"DfuClearStatus", [](CDeviceInterface& d) { return d.DfuClearStatus(); }, 47, S, [] { return dfu(47); },
     Outcome::Refused},
    {"DfuAbort", [](CDeviceInterface& d) { return d.DfuAbort(); }, 48, S, [] { return dfu(48); }, Outcome::Refused},
    {"DfuCommandF5", [](CDeviceInterface& d) { return d.DfuCommandF5(); }, 49, S, [] { return dfu(49); },
     Outcome::Done},
    {"DfuCommandF6", [](CDeviceInterface& d) { return d.DfuCommandF6(); }, 50, S, [] { return dfu(50); },
     Outcome::Done},
    {"DfuDownload", [](CDeviceInterface& d) { return d.DfuDownload(3, kBlockData.data(), ULONG(kBlockData.size())); },
     51, S,
     [] {
         // Block number at +20, byte count at +24 and the five bytes from +28. The other 59 bytes
         // of the data area stay zero.
         return dfu(51, {{20, 3}, {24, 5}}, kBlockData);
     },
     Outcome::Refused},
    {"DfuUpload",
     [](CDeviceInterface& d) {
         // `length` goes in as the wanted count, here 40, and is sent at +24. An upload request
         // carries no data, so everything from +28 on is zero.
         ULONG length = 40;
         return d.DfuUpload(2, scratchBlock, &length);
     },
     52, G,
     [] {
         return dfu(52, {{20, 2}, {24, 40}});
     },
     Outcome::Refused},
};

class Wire : public ::testing::TestWithParam<WireCase> {};

TEST_P(Wire, OneRequestWithTheHeaderAndValueOfTheMethod) {
    const WireCase& c = GetParam();
    ClientRig rig;
    ASSERT_EQ(rig.startStatus(), STATUS_SUCCESS);
    CDeviceInterface device;
    ASSERT_TRUE(device.OpenDevice("VELMODRV"));
    // Opening has made calls of its own; from here on the record belongs to the method alone.
    rig.link().calls.clear();

    const bool done = c.call(device);
    if (c.outcome != Outcome::Either) {
        EXPECT_EQ(done, c.outcome == Outcome::Done);
    }

    const std::vector<LinkCall> controls = rig.link().controls();
    // An ASSERT, because the next line reads element 0. Exactly one also means that no method may
    // retry or split its request.
    ASSERT_EQ(controls.size(), 1u);
    const LinkCall& call = controls[0];
    EXPECT_EQ(call.ioControlCode, IOCTL_KS_PROPERTY);
    // The size has to be right before the header is copied out of these bytes.
    ASSERT_EQ(call.input.size(), sizeof(KSPROPERTY));
    KSPROPERTY header;
    std::memcpy(&header, call.input.data(), sizeof header);
    EXPECT_EQ(header.Set, KSPROPSETID_DeviceControl);
    EXPECT_EQ(header.Id, c.id);
    EXPECT_EQ(header.Flags, c.verb);
    const std::vector<uint8_t> expected = c.expected();
    // A KS property request passes its value in the output buffer for SET as well as GET, so both
    // are compared here. For GET this is what arrived at the kernel, before the reply replaced it.
    EXPECT_EQ(call.output, expected) << "sent     " << hex(call.output) << "\nexpected " << hex(expected);
}

INSTANTIATE_TEST_SUITE_P(EveryMethod, Wire, ::testing::ValuesIn(kWireCases),
                         [](const auto& test) { return std::string(test.param.method); });

// Read-back ---------------------------------------------------------------------------------

// Replaces 32-bit words of every reply.
std::function<void(std::span<uint8_t>)> overwrite(std::vector<Field> fields) {
    // The fields are captured by copy because the function outlives this call: it stays installed
    // as editReply and runs on each reply until it is replaced. Bytes beyond the end of a reply
    // are dropped silently, whereas put() would throw.
    return [fields](std::span<uint8_t> out) {
        for (const Field& f : fields)
            for (uint32_t i = 0; i < f.width && f.offset + i < out.size(); ++i)
                out[f.offset + i] = uint8_t(f.value >> (8 * i));
    };
}

// Starts the driver and opens the client before each test. The rig is the first member, so it
// exists before the client and is destroyed after it.
class OpenClient : public ::testing::Test {
protected:
    // The default configuration gives the normal-mode device; a derived fixture passes another one
    // before the driver starts.
    explicit OpenClient(device::Config config = {}) : rig_(std::move(config)) {}
    void SetUp() override {
        ASSERT_EQ(rig_.startStatus(), STATUS_SUCCESS);
        ASSERT_TRUE(device_.OpenDevice("VELMODRV"));
    }
    ClientRig rig_;
    CDeviceInterface device_;
};

TEST_F(OpenClient, ReadsTheDriversStateInForce) {
    DeviceStatusBlock status{};
    ASSERT_TRUE(device_.GetStatus(&status));
    EXPECT_EQ(status.rate, 44100u);
    // The 9s can't be right answers, so a zero read later must have come from the method and not
    // from the initial value.
    ULONG frames = 0, code = 0, busy = 9, dfuMode = 9;
    ASSERT_TRUE(device_.GetLatencySetting(&code));
    ASSERT_TRUE(device_.GetBufferFrames(&frames));
    EXPECT_EQ(code, status.latencyCode);
    // Ties three separate requests together: the code from the latency setting, the code in the
    // status block and the frame count must all describe the same state at 44100 Hz.
    EXPECT_EQ(frames, framesPerHalf(code, 44100));
    ASSERT_TRUE(device_.IsAsioClientActive(&busy));
    EXPECT_EQ(busy, 0u);
    ASSERT_TRUE(device_.IsDfuMode(&dfuMode));
    EXPECT_EQ(dfuMode, 0u);

    // What SetSettings wrote, GetSettings gives back; the rate takes effect.
    DeviceSettingsBlock wanted = changedSettings();
    // Changes the rate as well, so that the status block has something visible to report: 44100
    // before, 96000 after.
    wanted.set(kRate, 96000);
    ASSERT_TRUE(device_.SetSettings(&wanted));
    DeviceSettingsBlock back{};
    ASSERT_TRUE(device_.GetSettings(&back));
    EXPECT_EQ(back, wanted);
    ASSERT_TRUE(device_.GetStatus(&status));
    EXPECT_EQ(status.rate, 96000u);
    // Reads the simulated device itself, past driver and client. An attenuation of 12 dB is a
    // volume of -12 * 256 = -3072, since USB audio counts in 1/256 dB.
    EXPECT_EQ(rig_.device().volume(10, 1), -12 * 256);
}

// The release is the word at +4; a decoy at +16 must not be taken for it.
TEST_F(OpenClient, GetDeviceIdsTakesTheReleaseFromPlusFour) {
    ULONG vendor = 0, product = 0, release = 0;
    // Only +16 is changed; vendor, product and release still come from the driver's own reply.
    rig_.link().editReply = overwrite({{16, 0xDEAD}});
    ASSERT_TRUE(device_.GetDeviceIds(&vendor, &product, &release));
    EXPECT_EQ(vendor, kVendorId);
    EXPECT_EQ(product, kProductId);
    EXPECT_EQ(release, kDeviceRelease);
}

TEST_F(OpenClient, IsDfuModeCountsOnlyOneAsFirmwareUpdateMode) {
    // The mode is the word at +8. The value 2 would pass a test for nonzero, but the method must
    // compare with 1 and report 0 while the request itself still succeeds.
    rig_.link().editReply = overwrite({{8, 2}});
    ULONG dfuMode = 9;
    ASSERT_TRUE(device_.IsDfuMode(&dfuMode));
    EXPECT_EQ(dfuMode, 0u);
    EXPECT_FALSE(device_.IsDfuMode(nullptr));
}

// The pool's address comes from +24 and its actual size from +12.
TEST_F(OpenClient, MapSharedBufferTakesTheAddressAndTheActualSize) {
    // The size in the reply differs from the 4096 asked for, so a method that kept the caller's
    // number would be caught. The address is just compared and never touched.
    rig_.link().editReply = overwrite({{12, 65536}, {24, kAddress, 8}});
    void* address = nullptr;
    ULONG size = 4096;
    ASSERT_TRUE(device_.MapSharedBuffer(&address, &size));
    EXPECT_EQ(address, ptr(kAddress));
    EXPECT_EQ(size, 65536u);
}

TEST_F(OpenClient, DfuGetStatusReadsStatusStatePollTimeoutAndStringInThatOrder) {
    // Four different numbers in four neighbouring words from +4: two exchanged outputs would show
    // at once.
    rig_.link().editReply = overwrite({{4, 11}, {8, 22}, {12, 33}, {16, 44}});
    ULONG status = 0, state = 0, poll = 0, string = 0;
    ASSERT_TRUE(device_.DfuGetStatus(&status, &state, &poll, &string));
    EXPECT_EQ(status, 11u);
    EXPECT_EQ(state, 22u);
    EXPECT_EQ(poll, 33u);
    EXPECT_EQ(string, 44u);
}

// The outputs a method clears before its request read zero after a failed
// one; the others keep what the caller had.
TEST_F(OpenClient, AFailedRequestLeavesClearedOutputsAtZeroAndOthersAlone) {
    // Unplugged after the client was opened, so the methods get past their open check and fail in
    // the request. That is why IsAsioClientActive and IsDfuMode give 0 here, while on a closed
    // client they leave the output alone: they clear it between the check and the request.
    // GetBufferFrames and GetLatencySetting clear theirs before the check.
    rig_.rig().unplug();
    constexpr ULONG kKept = 0x5A5A5A5A;
    ULONG frames = kKept, code = kKept, busy = kKept, dfuMode = kKept, size = 64;
    void* address = ptr(kAddress);
    EXPECT_FALSE(device_.GetBufferFrames(&frames));
    EXPECT_FALSE(device_.GetLatencySetting(&code));
    EXPECT_FALSE(device_.IsAsioClientActive(&busy));
    EXPECT_FALSE(device_.IsDfuMode(&dfuMode));
    // The two outputs behave differently: the address is cleared, so no stale pointer is left
    // after a failure, while the size keeps the 64 that was asked for.
    EXPECT_FALSE(device_.MapSharedBuffer(&address, &size));
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(busy, 0u);
    EXPECT_EQ(dfuMode, 0u);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(size, 64u);

    // These methods write their outputs from a successful reply only, so the presets and the whole
    // status pattern must survive.
    ULONG vendor = kKept, product = kKept, release = kKept, state = kKept;
    DeviceStatusBlock status = patternStatus();
    EXPECT_FALSE(device_.GetDeviceIds(&vendor, &product, &release));
    EXPECT_FALSE(device_.DfuGetState(&state));
    EXPECT_FALSE(device_.GetStatus(&status));
    EXPECT_EQ(vendor, kKept);
    EXPECT_EQ(release, kKept);
    EXPECT_EQ(state, kKept);
    EXPECT_EQ(bytesOf(status), bytesOf(patternStatus()));
}

// Firmware-update-only: the device's loader answers the whole DFU machine.
class UpdateModeClient : public OpenClient {
protected:
    // The result of the lookup is used at once, so the variant table has to contain this name.
    UpdateModeClient() : OpenClient(*device::variantByName("dfu-only")) {}
};

TEST_F(UpdateModeClient, ReportsFirmwareUpdateModeAndTheIdleState) {
    ULONG dfuMode = 0, state = 0, status = 9, poll = 9, string = 9;
    ASSERT_TRUE(device_.IsDfuMode(&dfuMode));
    EXPECT_EQ(dfuMode, 1u);
    // The normal-mode device answers this request too, but there the state would not be the
    // loader's. The two reads of the state, here and through DfuGetStatus, must agree.
    ASSERT_TRUE(device_.DfuGetState(&state));
    EXPECT_EQ(state, 2u);  // dfuIDLE
    ASSERT_TRUE(device_.DfuGetStatus(&status, &state, &poll, &string));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(state, 2u);
}

TEST_F(UpdateModeClient, DfuDownloadPutsTheBlockIntoTheDevicesStagingArea) {
    std::vector<uint8_t> block(64);
    // Each byte is different, 0x40 to 0x7F, so a block stored with an offset or cut short does not
    // compare equal. 64 bytes is also the largest block a request can hold.
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(0x40 + i);
    ASSERT_TRUE(device_.DfuDownload(0, block.data(), ULONG(block.size())));
    const auto staged = rig_.device().flash().staged();
    EXPECT_EQ(std::vector<uint8_t>(staged.begin(), staged.end()), block);
}

TEST_F(UpdateModeClient, DfuDownloadOfMoreThanABlockIsRefusedWithoutARequest) {
    // One byte more than the 64 of the data area. The client itself must refuse it, since copying
    // it would run past the 92-byte buffer.
    std::vector<uint8_t> block(65, 0x11);
    rig_.link().calls.clear();
    EXPECT_FALSE(device_.DfuDownload(0, block.data(), ULONG(block.size())));
    // A null block with a nonzero length is refused in the same way, before anything is sent.
    EXPECT_FALSE(device_.DfuDownload(0, nullptr, 4));
    EXPECT_EQ(rig_.link().controlCount(), 0u);
}

TEST_F(UpdateModeClient, DfuUploadCopiesTheBytesTheDeviceSent) {
    uint8_t block[64] = {};
    // In and out: the caller's capacity before the call, the number of bytes received after it.
    ULONG length = sizeof block;
    ASSERT_TRUE(device_.DfuUpload(0, block, &length));
    ASSERT_EQ(length, 64u);
    // Block 0 is the start of the flash image, so its first 64 bytes are what the upload must
    // return.
    const auto image = rig_.device().flash().image();
    EXPECT_EQ(std::vector<uint8_t>(block, block + 64), std::vector<uint8_t>(image.begin(), image.begin() + 64));
}

TEST_F(UpdateModeClient, DfuUploadBeyondTheCallersCapacityTakesNothing) {
    // Makes the reply claim 64 bytes although the caller has room for 16. The count in the reply
    // must be checked against the capacity before copying, or the copy would write past the
    // caller's array.
    rig_.link().editReply = overwrite({{24, 64}});
    uint8_t block[16];
    std::memset(block, 0xA5, sizeof block);
    ULONG length = sizeof block;
    EXPECT_FALSE(device_.DfuUpload(0, block, &length));
    // The length stays at the capacity, so the caller is never told that bytes arrived which were
    // not copied.
    EXPECT_EQ(length, 16u);
    for (uint8_t b : block) EXPECT_EQ(b, 0xA5);

    // The upload above did send a request. After clearing, the count shows that a null block or a
    // null length is refused before sending.
    rig_.link().calls.clear();
    EXPECT_FALSE(device_.DfuUpload(0, nullptr, &length));
    EXPECT_FALSE(device_.DfuUpload(0, block, nullptr));
    EXPECT_EQ(rig_.link().controlCount(), 0u);
}

}  // namespace
}  // namespace velmo::testing
