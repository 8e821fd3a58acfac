// The class requests of the USB layer as the device receives them: the clock
// and feature-unit requests byte for byte, the status words, the device
// commands and firmware-update requests carried by ClassRequest, and what each
// reports when the device refuses or answers short.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "device/descriptors.h"
#include "device/device_commands.h"
#include "device/variants.h"
#include "driver/usb/usb_kovu_requests.h"
#include "tests/driver_usb/usb_stack.h"

namespace velmo::testing {
namespace {

using velmo::testing::PrintTo;  // table rows print by name

using Bytes = std::vector<uint8_t>;
using device::Fault;
using device::RequestMatch;

// UAC 2.0 puts the entity id in the high byte of wIndex and the interface number in the low byte,
// so the shift leaves interface 0 in the low byte.
constexpr uint16_t kClockIndex = uint16_t(device::kClockSourceId) << 8;

class UsbRequests : public ::testing::Test {
protected:
    void SetUp() override {
        // ASSERT makes a failed init fatal, so the test body is skipped. The transfers init itself
        // causes are then cleared, which lets a test count from zero and see only what its own
        // calls send.
        ASSERT_EQ(sim.init(), STATUS_SUCCESS) << sim.transcript();
        sim.device().clearTranscript();
    }

    // The one transfer the last operation caused.
    const device::TransferRecord& onlyTransfer() {
        // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
        // this method has to return one. With more than one transfer the test is marked failed and
        // goes on with the last.
        EXPECT_EQ(sim.device().transcript().size(), 1u) << sim.transcript();
        return sim.device().transcript().back();
    }

    SimulatedUsb sim;
};

// One operation and exactly what the device must have received for it.
struct WireCase {
    const char* name;
    std::function<NTSTATUS(UsbKovu&)> operation;
    usb::SetupPacket setup;
    // Left empty for reads and for requests without a data stage. The bytes are in wire order,
    // least significant first.
    Bytes data;  // host-to-device data stage
};

class UsbRequestBytes : public UsbRequests, public ::testing::WithParamInterface<WireCase> {};

// Setup packets and data are compared as text, so a mismatch prints readable fields instead of raw
// structures.
TEST_P(UsbRequestBytes, DeviceReceivesExactlyThis) {
    const WireCase& c = GetParam();
    EXPECT_EQ(c.operation(sim.usb()), STATUS_SUCCESS);
    const device::TransferRecord& record = onlyTransfer();
    EXPECT_EQ(setupText(record.setup), setupText(c.setup));
    // In a device-to-host transfer the data is the device's own answer, so the row has nothing to
    // compare it with.
    if (!record.setup.isIn()) {
        EXPECT_EQ(device::hex(record.data), device::hex(c.data));
    }
    EXPECT_EQ(record.outcome.result, usb::TransferResult::Ok) << record;
}

// The value is attenuation in whole dB for a volume control and on/off for a mute control.
NTSTATUS featureControl(UsbKovu& usb, ULONG control, int8_t value) { return usb.SetFeatureControl(control, value); }

// Setup fields run bmRequestType, bRequest, wValue, wIndex, wLength. Rates travel as four
// little-endian bytes: 192000 is 0x0002EE00, sent 00 EE 02 00. Volume is signed in 1/256 dB, so 10
// dB of attenuation is -2560, or 0xF600, sent 00 F6. Controls 1 and 2 are the volumes of channels
// 1 and 2 on unit 0x0A, 3 and 4 their mutes; 5 to 8 repeat this on unit 0x0B. The high byte of
// wValue selects mute (1) or volume (2), the low byte the channel.
const WireCase kWireCases[] = {
    {"WriteSampleRate192000",
     [](UsbKovu& u) { return u.WriteSampleRate(192000); },
     {0x21, 0x01, 0x0100, kClockIndex, 4},
     {0x00, 0xEE, 0x02, 0x00}},
    {"WriteSampleRate44100",
     [](UsbKovu& u) { return u.WriteSampleRate(44100); },
     {0x21, 0x01, 0x0100, kClockIndex, 4},
     {0x44, 0xAC, 0x00, 0x00}},
    {"ReadSampleRate",
     [](UsbKovu& u) {
         // Only a place for the answer; this case checks the request, and
         // DeviceValuesComeBackUnchanged checks the value.
         ULONG rate;
         return u.ReadSampleRate(&rate);
     },
     {0xA1, 0x01, 0x0100, kClockIndex, 4},
     {}},
    {"ReadSampleRateRange",
     [](UsbKovu& u) { return u.ReadSampleRateRange(); },
     {0xA1, 0x02, 0x0100, kClockIndex, 256},
     {}},
    {"Volume1At0dB", [](UsbKovu& u) { return featureControl(u, 1, 0); }, {0x21, 0x01, 0x0201, 0x0A00, 2}, {0x00, 0x00}},
    {"Volume1AtMinus64dB",
     [](UsbKovu& u) { return featureControl(u, 1, 64); },
     {0x21, 0x01, 0x0201, 0x0A00, 2},
     {0x00, 0xC0}},
    {"Volume2AtMinus10dB",
     [](UsbKovu& u) { return featureControl(u, 2, 10); },
     {0x21, 0x01, 0x0202, 0x0A00, 2},
     {0x00, 0xF6}},
    {"Mute3On", [](UsbKovu& u) { return featureControl(u, 3, 1); }, {0x21, 0x01, 0x0101, 0x0A00, 1}, {0x01}},
    {"Mute4Off", [](UsbKovu& u) { return featureControl(u, 4, 0); }, {0x21, 0x01, 0x0102, 0x0A00, 1}, {0x00}},
    {"Volume5AtMinus1dB",
     [](UsbKovu& u) { return featureControl(u, 5, 1); },
     {0x21, 0x01, 0x0201, 0x0B00, 2},
     {0x00, 0xFF}},
    {"Volume6AtMinus127dB",
     [](UsbKovu& u) { return featureControl(u, 6, 127); },
     {0x21, 0x01, 0x0202, 0x0B00, 2},
     {0x00, 0x81}},
    {"Mute7On", [](UsbKovu& u) { return featureControl(u, 7, 1); }, {0x21, 0x01, 0x0101, 0x0B00, 1}, {0x01}},
    {"Mute8On", [](UsbKovu& u) { return featureControl(u, 8, 1); }, {0x21, 0x01, 0x0102, 0x0B00, 1}, {0x01}},
    {"ReadStatusWords",
     [](UsbKovu& u) {
         // Four 32-bit words make the 16 bytes expected in wLength.
         ULONG w[4];
         return u.ReadStatusWords(w, 4);
     },
     {0xA1, 0x01, 0x0300, 0x0A00, 16},
     {}},
    // Device commands 0xF0 and 0xF1 go to interface 0 whatever the update interface is.
    {"ResetCountersCommand",
     [](UsbKovu& u) { return u.ClassRequest(UsbDevice::kClassOut, device::kResetCounters, 0, 0, nullptr, 0); },
     {0x21, 0xF0, 0, 0, 0},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Wire, UsbRequestBytes, ::testing::ValuesIn(kWireCases), CaseName());

TEST(UsbRequestTable, EveryRequestTheDriverKnowsIsCheckedOnTheWire) {
    // Walks the driver's own request table and rebuilds each setup packet with the simulated
    // device's clock id. A request added to that table without a matching row in kWireCases fails
    // here by name.
    for (const AudioRequest& request : kAudioRequests) {
        const usb::SetupPacket setup{request.bmRequestType, request.bRequest, request.wValue,
                                     audioRequestIndex(request, device::kClockSourceId), request.wLength};
        bool covered = false;
        for (const WireCase& c : kWireCases) {
            covered = covered || setupText(c.setup) == setupText(setup);
        }
        EXPECT_TRUE(covered) << request.name << " (" << setupText(setup) << ") has no wire case";
    }
}

TEST_F(UsbRequests, DeviceValuesComeBackUnchanged) {
    ULONG rate = 0;
    ASSERT_EQ(sim.usb().ReadSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, sim.device().sampleRate());

    ASSERT_EQ(sim.usb().WriteSampleRate(96000), STATUS_SUCCESS);
    EXPECT_EQ(sim.device().sampleRate(), 96000u);

    // Mixed digits would expose swapped bytes, and all ones a lost or sign-extended bit. The last
    // entry is a filler: the loops stop at three because the fourth word is the device's firmware
    // flags, compared separately below.
    const ULONG kWords[4] = {7, 0x12345678, 0xFFFFFFFF, 0};
    for (size_t i = 0; i < 3; ++i) {
        sim.device().statusWords().set(device::StatusWord(i), kWords[i]);
    }
    ULONG words[4] = {};
    ASSERT_EQ(sim.usb().ReadStatusWords(words, 4), STATUS_SUCCESS);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(words[i], kWords[i]) << "word " << i;
    }
    EXPECT_EQ(words[3], sim.device().firmwareFlags());

    ASSERT_EQ(sim.usb().SetFeatureControl(1, 64), STATUS_SUCCESS);
    ASSERT_EQ(sim.usb().SetFeatureControl(8, 1), STATUS_SUCCESS);
    // Control 1 lands on channel 1 of the playback unit, where 64 dB of attenuation is stored as
    // -16384. Control 8 lands on the mute of channel 2 of the capture unit.
    EXPECT_EQ(sim.device().volume(device::kPlaybackFeatureUnit, 1), -64 * 256);
    EXPECT_TRUE(sim.device().mute(device::kCaptureFeatureUnit, 2));
}

TEST_F(UsbRequests, RequestsOutsideTheirRangeSendNothing) {
    // Controls run from 1 to 8. A number on either side of that is ignored and still reported as
    // success, unlike the reads below, which reject a wrong count or a null pointer.
    EXPECT_EQ(sim.usb().SetFeatureControl(9, 5), STATUS_SUCCESS);
    EXPECT_EQ(sim.usb().SetFeatureControl(0, 5), STATUS_SUCCESS);
    ULONG words[4] = {1, 1, 1, 1};
    EXPECT_EQ(sim.usb().ReadStatusWords(words, 3), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sim.usb().ReadStatusWords(words, 5), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sim.usb().ReadStatusWords(nullptr, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sim.usb().ReadSampleRate(nullptr), STATUS_INVALID_PARAMETER);
    // One check at the end covers every call above, since the transcript has not been cleared
    // since SetUp.
    EXPECT_TRUE(sim.device().transcript().empty()) << sim.transcript();
}

// How each read reports a device that refuses or answers short.
struct FailureCase {
    const char* name;
    Fault fault;
    std::function<NTSTATUS(UsbKovu&, ULONG* values)> operation;
    // How many leading entries of values the operation must have set to zero; 0 for operations
    // that return no values.
    size_t valueCount;
    NTSTATUS status;
};

class UsbRequestFailures : public UsbRequests, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UsbRequestFailures, ReportTheFailureAndZeroTheirResults) {
    const FailureCase& c = GetParam();
    sim.device().faults().add(c.fault);
    // A non-zero fill, so a zero found afterwards must have been written by the driver and is not
    // left over from the test.
    ULONG values[4] = {0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA};
    EXPECT_EQ(statusText(c.operation(sim.usb(), values)), statusText(c.status)) << sim.transcript();
    for (size_t i = 0; i < c.valueCount; ++i) {
        EXPECT_EQ(values[i], 0u) << "value " << i;
    }
}

// An empty field matches any value, so this applies whatever wIndex the driver sends.
const RequestMatch kStatusWords{0xA1, 0x01, 0x0300, {}};
const RequestMatch kRange{0xA1, 0x02, 0x0100, {}};

// These wrappers give every operation the one signature FailureCase needs; those without results
// ignore the pointer.
NTSTATUS readRate(UsbKovu& usb, ULONG* values) { return usb.ReadSampleRate(values); }
NTSTATUS writeRate(UsbKovu& usb, ULONG*) { return usb.WriteSampleRate(48000); }
NTSTATUS readWords(UsbKovu& usb, ULONG* values) { return usb.ReadStatusWords(values, 4); }
NTSTATUS readRange(UsbKovu& usb, ULONG*) { return usb.ReadSampleRateRange(); }
NTSTATUS setVolume(UsbKovu& usb, ULONG*) { return usb.SetFeatureControl(1, 3); }

// A stall is reported differently by request: the rate requests turn it into
// STATUS_DEVICE_DATA_ERROR, while the status words pass on the mapped USBD status. A short
// transfer counts as failure too, as with 2 of 4 rate bytes read or 3 of 4 written.
const FailureCase kFailures[] = {
    {"RateReadStalled", Fault::stall(kRateCur), readRate, 1, STATUS_DEVICE_DATA_ERROR},
    {"RateReadOfTwoBytes", Fault::shortReply(kRateCur, 2), readRate, 1, STATUS_DEVICE_DATA_ERROR},
    {"RateWriteStalled", Fault::stall(kRateSet), writeRate, 0, STATUS_DEVICE_DATA_ERROR},
    {"RateWriteCut", Fault::shortReply(kRateSet, 3), writeRate, 0, STATUS_DEVICE_DATA_ERROR},
    {"RangeReadUnanswered", Fault::noResponse(kRange), readRange, 0, STATUS_DEVICE_DATA_ERROR},
    {"StatusWordsStalled", Fault::stall(kStatusWords), readWords, 4, usb::statusForUsbd(USBD_STATUS_STALL_PID)},
    // Half the words would be stale zeros passed off as the device's.
    {"StatusWordsOfEightBytes", Fault::shortReply(kStatusWords, 8), readWords, 4, STATUS_DEVICE_DATA_ERROR},
    // Volume and mute writes are fire-and-forget.
    {"VolumeStalled", Fault::stall({0x21, 0x01, 0x0201, 0x0A00}), setVolume, 0, STATUS_SUCCESS},
};

INSTANTIATE_TEST_SUITE_P(Faults, UsbRequestFailures, ::testing::ValuesIn(kFailures), CaseName());

// The 14 bytes are the smallest useful block: a 2-byte subrange count and one subrange of three
// 4-byte values, minimum, maximum and resolution. Only a missing answer is a failure, as
// RangeReadUnanswered shows.
TEST_F(UsbRequests, ShortRangeBlockIsAnAnswer) {
    // USB Audio Class 2.0 sizes the range block by its subranges; 256 bytes is room, not a demand.
    sim.device().faults().add(Fault::shortReply(kRange, 14));
    EXPECT_EQ(sim.usb().ReadSampleRateRange(), STATUS_SUCCESS) << sim.transcript();
}

TEST_F(UsbRequests, ClassRequestReportsTheLengthMovedOnlyOnSuccess) {
    UCHAR state = 0xFF;
    // Starts at a value no one-byte transfer could give, so both the 1 after success and the 0
    // after the stall must have been written by ClassRequest.
    USHORT moved = 0xFFFF;
    const UCHAR update = UCHAR(sim.usb().GetDfuInterfaceIndex());
    ASSERT_EQ(sim.usb().ClassRequest(UsbDevice::kClassIn, 0x05, 0, update, &state, 1, &moved), STATUS_SUCCESS)
        << sim.transcript();  // DFU_GETSTATE
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(state, 0);  // appIDLE (DFU 1.1)

    sim.device().faults().add(Fault::stall({0xA1, 0x05, {}, {}}));
    moved = 0xFFFF;
    EXPECT_NE(sim.usb().ClassRequest(UsbDevice::kClassIn, 0x05, 0, update, &state, 1, &moved), STATUS_SUCCESS);
    EXPECT_EQ(moved, 0);
    // A null buffer with a non-zero length is refused as a bad parameter, a status distinct from
    // the device's own refusal.
    EXPECT_EQ(sim.usb().ClassRequest(UsbDevice::kClassIn, 0x05, 0, update, nullptr, 1, &moved),
              STATUS_INVALID_PARAMETER);
}

// The firmware-update requests use GetDfuInterfaceIndex as wIndex; after a gap
// in the interface numbers it must still name the update interface.
TEST(UsbFirmwareUpdateInterface, RequestsReachItAfterAGapInInterfaceNumbers) {
    SimulatedUsb sim(*device::variantByName("gapped-interfaces"));
    ASSERT_EQ(sim.init(), STATUS_SUCCESS) << sim.transcript();
    // Fatal on a mismatch, because the request below takes this number as its wIndex and would
    // otherwise address some other interface.
    ASSERT_EQ(sim.usb().GetDfuInterfaceIndex(), sim.device().updateInterface());
    // A DFU status reply is six bytes: status, a three-byte poll timeout, state and a string
    // index.
    UCHAR status[6] = {};
    USHORT moved = 0;
    EXPECT_EQ(sim.usb().ClassRequest(UsbDevice::kClassIn, 0x03, 0, USHORT(sim.usb().GetDfuInterfaceIndex()), status,
                                     sizeof(status), &moved),
              STATUS_SUCCESS)
        << sim.transcript();  // DFU_GETSTATUS
    EXPECT_EQ(moved, sizeof(status));
    // Reset-counters still goes to interface 0, not to the update interface.
    sim.device().clearTranscript();
    EXPECT_EQ(sim.usb().ClassRequest(UsbDevice::kClassOut, device::kResetCounters, 0, 0, nullptr, 0), STATUS_SUCCESS)
        << sim.transcript();
}

// A device without a clock source still initialises. Its clock requests fail before anything
// reaches the bus, as the empty transcript at the end shows.
TEST(UsbClockSource, WithoutOneTheClockRequestsSendNothing) {
    SimulatedUsb sim(*device::variantByName("dfu-only"));
    ASSERT_EQ(sim.init(), STATUS_SUCCESS) << sim.transcript();
    EXPECT_EQ(sim.device().transcript().count(kRange), 0u) << "Init asks for the range only when there is a clock";
    sim.device().clearTranscript();
    // Starts non-zero to show that the read clears its result even when it has no clock to ask.
    ULONG rate = 1;
    EXPECT_EQ(sim.usb().ReadSampleRate(&rate), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(rate, 0u);
    EXPECT_EQ(sim.usb().WriteSampleRate(48000), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sim.usb().ReadSampleRateRange(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(sim.device().transcript().empty()) << sim.transcript();
}

}  // namespace
}  // namespace velmo::testing
