// Firmware-update ids 40 to 52 through the property path: the request each
// one puts on the wire, byte by byte; the record's id written before anything
// else; replies only on success; the data length checked against the value
// before any traffic.
#include <gtest/gtest.h>

#include "device/faults.h"
#include "device/request_match.h"
#include "tests/control_kernel/control_filter.h"
#include "tests/support/case_name.h"

namespace velmo::testing {
namespace {

// Every field filled, so a write shows; the id word is 0, the driver writes it.
DfuRecord filledRecord() {
    // The fill byte is 0xEE, so a 32-bit field the driver leaves alone reads back as 0xEEEEEEEE;
    // the GetStatus test relies on that for block20.
    DfuRecord record;
    std::memset(&record, kFill, sizeof record);
    record.id = 0;
    return record;
}

// For the tests whose transfers must succeed: the device comes up in its update mode, where it
// answers downloads, uploads and state requests.
device::Config updateOnly() {
    device::Config config;
    config.startMode = device::Mode::UpdateOnly;
    return config;
}

// The wire ------------------------------------------------------------------------------------

struct WireCase {
    const char* name;
    ULONG id;
    ULONG verb;
    // Only the low 16 bits of these three words fit the request's 16-bit fields, which is why some
    // cases set bit 16 as well.
    uint32_t timeout12;
    uint32_t block20;
    uint32_t length24;
    // Hex in wire order: request type, request, then value, index and length as 16-bit words;
    // bytes sent by the host follow the colon. Type 21 goes to the device, a1 comes from it.
    const char* request;  // as the device saw it; the firmware-update interface is 3
};

class DfuWire : public ::testing::TestWithParam<WireCase> {};

// Stalled at the device, so that no request (a detach, a command) takes effect.
TEST_P(DfuWire, EachIdPutsOneRequestOnTheWire) {
    const WireCase& c = GetParam();
    TopologyFilter filter;
    ASSERT_EQ(filter.open(), STATUS_SUCCESS);
    // Added only after open() has succeeded, so the stall cannot fail the start-up itself.
    filter.device().faults().add(device::Fault::stall(device::RequestMatch::any()).always());
    // Drops what open() may have sent; the comparison below expects this one request and nothing
    // before it.
    filter.device().clearTranscript();

    DfuRecord record = filledRecord();
    record.timeout12 = c.timeout12;
    record.block20 = c.block20;
    record.length24 = c.length24;
    // Data runs 01, 02, 03 and so on, so the download case's payload "01 02 03 04" shows that
    // bytes are taken in order from the start of the block.
    for (uint8_t i = 0; i < 64; ++i) record.data[i] = uint8_t(i + 1);
    std::vector<uint8_t> value = bytesOf(record);
    std::vector<uint8_t> sent = value;

    const Reply reply = filter.control(c.id, c.verb, value);
    EXPECT_EQ(reply.status, kStalled);
    EXPECT_EQ(reply.bytes, 0u);
    // Comparing with a one-element list also fails on a retry or a follow-up request after the
    // stall.
    EXPECT_EQ(requestsSeen(filter.device()), std::vector<std::string>{c.request});
    // The copy still holds id 0; patching the word at offset 0 gives the value expected after the
    // call.
    putWord(sent, 0, c.id);
    EXPECT_EQ(value, sent) << "only the id is written when the request fails";
}

// The high halves must vanish: timeout 0x00012345 goes out as 2345, block 0x00010007 as 0007, and
// length 0x00010004 as 0004 with four data bytes. An upload's 64 becomes 0040. Command40 alone has
// index 0000; the others address interface 3.
INSTANTIATE_TEST_SUITE_P(
    Ids, DfuWire,
    ::testing::Values(WireCase{"Command40", 40, SET, 0, 0, 0, "21 f0 0000 0000 0000"},
                      WireCase{"Command43", 43, SET, 0, 0, 0, "21 f3 0000 0003 0000"},
                      WireCase{"DetachLow16BitsOfTheTimeout", 44, SET, 0x00012345, 0, 0, "21 00 2345 0003 0000"},
                      WireCase{"GetState", 45, GET, 0, 0, 0, "a1 05 0000 0003 0001"},
                      WireCase{"GetStatus", 46, GET, 0, 0, 0, "a1 03 0000 0003 0006"},
                      WireCase{"ClearStatus", 47, SET, 0, 0, 0, "21 04 0000 0003 0000"},
                      WireCase{"Abort", 48, SET, 0, 0, 0, "21 06 0000 0003 0000"},
                      WireCase{"Command50", 50, SET, 0, 0, 0, "21 f6 0000 0003 0000"},
                      WireCase{"DownloadSendsLengthBytesOfTheBlock", 51, SET, 0, 0x00010007, 0x00010004,
                               "21 01 0007 0003 0004 : 01 02 03 04"},
                      WireCase{"UploadAsksForTheCapacity", 52, GET, 0, 2, 64, "a1 02 0002 0003 0040"}),
    velmo::testing::CaseName());

// Replies ---------------------------------------------------------------------------------

TEST(DfuProperty, AStalledGetStatusReturnsTheFailureAndLeavesTheReplyFieldsAsSent) {
    TopologyFilter filter;
    ASSERT_EQ(filter.open(), STATUS_SUCCESS);
    filter.device().faults().add(device::Fault::stall(device::RequestMatch::request(0xA1, 0x03)));
    filter.device().clearTranscript();

    DfuRecord record = filledRecord();
    // Four different patterns, so a field that is cleared, overwritten or swapped with its
    // neighbour can be told apart.
    record.reply4 = 0x11111111;
    record.state8 = 0x22222222;
    record.timeout12 = 0x33333333;
    record.string16 = 0x44444444;
    std::vector<uint8_t> value = bytesOf(record);
    const Reply reply = filter.control(kPropDfuGetStatus, GET, value);
    EXPECT_EQ(reply.status, kStalled);
    EXPECT_EQ(reply.bytes, 0u);
    const DfuRecord after = recordOf<DfuRecord>(value);
    EXPECT_EQ(after.id, 46u);
    EXPECT_EQ(after.reply4, 0x11111111u);
    EXPECT_EQ(after.state8, 0x22222222u);
    EXPECT_EQ(after.timeout12, 0x33333333u);
    EXPECT_EQ(after.string16, 0x44444444u);
    // One entry only: the failed request is not sent a second time.
    EXPECT_EQ(filter.device().transcript().size(), 1u);
}

TEST(DfuProperty, GetStatusSpreadsTheSixBytesOverTheRecordAndKeepsTheValueSize) {
    device::Config config = updateOnly();
    // Three different bytes, since the DFU status reply carries the poll timeout as 24 bits, low
    // byte first: 45 23 01 must come back as 0x012345.
    config.blockPollMs = 0x012345;
    TopologyFilter filter(config);
    ASSERT_EQ(filter.open(), STATUS_SUCCESS);

    // A download leaves the device busy with a poll timeout worth reading.
    DfuRecord block = filledRecord();
    block.block20 = 0;
    block.length24 = 16;
    std::vector<uint8_t> download = bytesOf(block);
    ASSERT_EQ(filter.control(kPropDfuDownload, SET, download).status, STATUS_SUCCESS);

    std::vector<uint8_t> value = bytesOf(filledRecord());
    // The record takes 92 bytes, 28 of fields and 64 of data. The larger value shows that the
    // reply reports the caller's size, not the record's.
    value.resize(120, kFill);
    const Reply reply = filter.control(kPropDfuGetStatus, GET, value);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.bytes, 120u) << "firmware gets keep the size they were given";
    const DfuRecord after = recordOf<DfuRecord>(value);
    EXPECT_EQ(after.id, 46u);
    // In the reply the order is status, timeout, state, string index; in the record the timeout at
    // 12 comes after the state at 8, so the fields are checked one by one.
    EXPECT_EQ(after.reply4, uint32_t(device::DfuStatus::Ok));
    EXPECT_EQ(after.timeout12, 0x012345u);
    EXPECT_EQ(after.state8, uint32_t(device::DfuState::DownloadBusy));
    EXPECT_EQ(after.string16, 0u);
    EXPECT_EQ(after.block20, 0xEEEEEEEEu);
}

TEST(DfuProperty, UploadOfABlockReturnsItAndTheBytesReceived) {
    TopologyFilter filter(updateOnly());
    ASSERT_EQ(filter.open(), STATUS_SUCCESS);
    DfuRecord record = filledRecord();
    record.block20 = 0;
    record.length24 = 64;
    std::vector<uint8_t> value = bytesOf(record);

    const Reply reply = filter.control(kPropDfuUpload, GET, value);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    // The whole record counts, 28 + 64, not just the 64 bytes uploaded.
    EXPECT_EQ(reply.bytes, 92u);
    const DfuRecord after = recordOf<DfuRecord>(value);
    EXPECT_EQ(after.length24, 64u);
    const std::span<const uint8_t> image = filter.device().flash().image();
    // Stops the test before the iterators below could run past a shorter image.
    ASSERT_GE(image.size(), 64u);
    EXPECT_EQ(std::vector<uint8_t>(after.data, after.data + 64),
              std::vector<uint8_t>(image.begin(), image.begin() + 64));
}

// The data stage may not reach past the value the caller gave, nor past the
// record's 64-byte block; only the low 16 bits of the length count.
TEST(DfuProperty, DataLengthsAreCheckedAgainstTheValueBeforeAnyTraffic) {
    struct Case {
        const char* name;
        ULONG id;
        ULONG verb;
        uint32_t length24;
        size_t valueSize;
        NTSTATUS status;
        size_t requests;
    };
    // Data starts at offset 28, so 64 bytes end exactly at 92 and 65 need 93. A 93-byte value has
    // room for 65, yet the 64-byte block still refuses them. 0x00010040 counts as 0x40, that is
    // 64, and passes.
    const Case cases[] = {
        {"upload of the whole block", 52, GET, 64, 92, STATUS_SUCCESS, 1},
        {"upload one past the value", 52, GET, 65, 92, STATUS_INVALID_PARAMETER, 0},
        {"upload one past the block in a larger value", 52, GET, 65, 93, STATUS_INVALID_PARAMETER, 0},
        {"download one past the value", 51, SET, 65, 92, STATUS_INVALID_PARAMETER, 0},
        {"download length in the low 16 bits", 51, SET, 0x00010040, 92, STATUS_SUCCESS, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each case, so that a download does not leave the next case a busy
        // device.
        TopologyFilter filter(updateOnly());
        ASSERT_EQ(filter.open(), STATUS_SUCCESS);
        filter.device().clearTranscript();
        DfuRecord record = filledRecord();
        record.block20 = 0;
        record.length24 = c.length24;
        std::vector<uint8_t> value = bytesOf(record);
        value.resize(c.valueSize, kFill);
        std::vector<uint8_t> sent = value;

        const Reply reply = filter.control(c.id, c.verb, value);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(filter.device().transcript().size(), c.requests);
        EXPECT_EQ(wordAt(value, 0), c.id) << "the id is written first";
        // A refused request must still have written the id, so that write comes before the length
        // check. Successful cases are left out because an upload rewrites the data.
        if (!NT_SUCCESS(c.status)) {
            putWord(sent, 0, c.id);
            EXPECT_EQ(value, sent);
            EXPECT_EQ(reply.bytes, 0u);
        }
    }
}

TEST(DfuProperty, TheSetStaysAvailableOnADeviceThatShowsOnlyItsFirmwareInterface) {
    TopologyFilter filter(updateOnly());
    ASSERT_EQ(filter.open(), STATUS_SUCCESS);
    std::vector<uint8_t> value = bytesOf(filledRecord());
    EXPECT_EQ(filter.control(kPropDfuGetState, GET, value).status, STATUS_SUCCESS);
    const DfuRecord after = recordOf<DfuRecord>(value);
    // The single state byte shows up twice: raw at the start of the data, and widened to 32 bits
    // in reply4.
    EXPECT_EQ(after.data[0], uint8_t(device::DfuState::Idle));
    EXPECT_EQ(after.reply4, uint32_t(device::DfuState::Idle));
}

}  // namespace
}  // namespace velmo::testing
