// Firmware-update records 40 to 52: each becomes exactly one class request on
// the firmware-update interface, checked at the device field by field; reply
// fields change only when the request succeeds; a data length beyond the
// record's 64-byte block is refused without any traffic.
#include <gtest/gtest.h>

#include <cstring>

#include "adapter_bench.h"
#include "device/request_match.h"
#include "device/variants.h"

namespace adaptertest {
namespace {

using velmo::DfuRecord;

// Four bytes of the 0xEE fill from recordFor, read as one word. A 32-bit field that still equals
// this was not written by the request.
constexpr uint32_t kUntouched = 0xEEEEEEEE;

// Fills the whole record, padding included, before setting the id. That lets the tests compare
// complete records with memcmp and makes a stray write visible in fields the caller never set.
DfuRecord recordFor(uint32_t id) {
    DfuRecord record;
    std::memset(&record, 0xEE, sizeof record);
    record.id = id;
    return record;
}

// What each id sends; "%D" stands for the firmware-update interface number.
struct WireCase {
    uint32_t id;
    uint32_t timeout12;
    uint32_t block20;
    uint32_t length24;
    // The setup packet in hex: request type, request, value, index and length, then after a colon
    // the data bytes the host sent, if there were any. In "21 01 0007 %D 0004 : 01 02 03 04" the
    // value is block 7 and the length is 4.
    const char* request;
};

// Puts the interface number into the index field of the expected text. Rows without the
// placeholder, such as ids 40 and 41, come back unchanged, which is how they demand interface 0 on
// both devices. Only 3 and 4 are used here: a number other than 3 gives "0004".
std::string withInterface(std::string text, int dfuInterface) {
    const size_t at = text.find("%D");
    if (at != std::string::npos) text.replace(at, 2, dfuInterface == 3 ? "0003" : "0004");
    return text;
}

class DfuWire : public ::testing::TestWithParam<WireCase> {};

// Every request is stalled here, so nothing the device would do with it
// (leave the bus, program the flash) happens; the transcript still shows what
// the host sent, and no reply field may change.
TEST_P(DfuWire, SendsOneRequestAndLeavesTheRecordWhenStalled) {
    // The same record goes to two devices whose firmware-update interface differs, 3 on one and 4
    // on the other. An adapter with a fixed interface number would pass on one and fail on the
    // other.
    for (const auto& [name, config, dfuInterface] :
         {std::tuple{"default", device::Config{}, 3},
          std::tuple{"gapped", *device::variantByName("gapped-interfaces"), 4}}) {
        SCOPED_TRACE(name);
        Bench bench(config);
        ASSERT_EQ(bench.start(), STATUS_SUCCESS);
        // Both steps come after start. Starting the device makes requests of its own, which must
        // not be counted below, and a stall on every request would have kept the device from
        // starting normally.
        bench.device().clearTranscript();
        bench.device().faults().add(device::Fault::stall(device::RequestMatch::any()).always());

        DfuRecord record = recordFor(GetParam().id);
        record.timeout12 = GetParam().timeout12;
        record.block20 = GetParam().block20;
        record.length24 = GetParam().length24;
        // The bytes count up from 1, so the expected text shows both where the data starts and its
        // order: a length of 4 must send 01 02 03 04.
        for (uint8_t i = 0; i < 64; ++i) record.data[i] = uint8_t(i + 1);
        // Copied once all inputs are in place, so the comparison at the end covers the input
        // fields and the data block as well as the reply fields.
        const DfuRecord sent = record;

        EXPECT_FALSE(NT_SUCCESS(bench.adapter()->DfuRequest(&record)));
        // The expected list has exactly one element, so a retry after the stall or an additional
        // request fails the test just as a wrong field does.
        EXPECT_EQ(describeAll(bench.classRequests()),
                  std::vector<std::string>{withInterface(GetParam().request, dfuInterface)});
        EXPECT_EQ(std::memcmp(&record, &sent, sizeof record), 0) << "a failed request writes no reply";
    }
}

// Only the low halves count. A timeout of 0x00012345 is sent as 2345, and a length of 0x00010004
// becomes 4, which passes the 64-byte limit even though the full word is far above it. Ids 45, 46
// and 52 read from the device (type a1), with lengths of 1, 6 and the caller's 64. A download of
// length 0 is still sent, without data.
INSTANTIATE_TEST_SUITE_P(Ids, DfuWire,
                         ::testing::Values(
                             // Device commands 0xF0 and 0xF1 always go to interface 0.
                             WireCase{40, 0, 0, 0, "21 f0 0000 0000 0000"},
                             WireCase{41, 0, 0, 0, "21 f1 0000 0000 0000"}, WireCase{42, 0, 0, 0, "21 f2 0000 %D 0000"},
                             WireCase{43, 0, 0, 0, "21 f3 0000 %D 0000"},
                             // DETACH carries the low 16 bits of the timeout.
                             WireCase{44, 0x00012345, 0, 0, "21 00 2345 %D 0000"},
                             WireCase{45, 0, 0, 0, "a1 05 0000 %D 0001"}, WireCase{46, 0, 0, 0, "a1 03 0000 %D 0006"},
                             WireCase{47, 0, 0, 0, "21 04 0000 %D 0000"}, WireCase{48, 0, 0, 0, "21 06 0000 %D 0000"},
                             WireCase{49, 0, 0, 0, "21 f5 0000 %D 0000"}, WireCase{50, 0, 0, 0, "21 f6 0000 %D 0000"},
                             // DNLOAD: block number and length from their low 16 bits, the block from +28.
                             WireCase{51, 0, 0x00010007, 0x00010004, "21 01 0007 %D 0004 : 01 02 03 04"},
                             WireCase{51, 0, 0, 0, "21 01 0000 %D 0000"}, WireCase{52, 0, 2, 64, "a1 02 0002 %D 0040"}),
                         [](const auto& p) {
                             // Id 51 has two rows and test names must be unique, so the row's
                             // index is appended.
                             return "Id" + std::to_string(p.param.id) + "_" + std::to_string(p.index);
                         });

// Lengths and ids refused before any traffic --------------------------------------------

struct RefusedCase {
    const char* name;
    uint32_t id;
    uint32_t length24;
};

class DfuRefused : public ::testing::TestWithParam<RefusedCase> {};

// The rows sit at the edges of what is accepted: 65 is the first length past the 64-byte block,
// and 39 and 53 are the neighbours of the valid ids 40 and 52. For the bad ids the length is 0, so
// only the id can be the cause of the refusal.
TEST_P(DfuRefused, WithInvalidParameterAndNoTraffic) {
    Bench bench;
    ASSERT_EQ(bench.start(), STATUS_SUCCESS);
    bench.device().clearTranscript();
    DfuRecord record = recordFor(GetParam().id);
    record.length24 = GetParam().length24;
    const DfuRecord sent = record;
    EXPECT_EQ(bench.adapter()->DfuRequest(&record), STATUS_INVALID_PARAMETER);
    // An empty transcript shows that the check comes before the transfer, not that the device
    // turned the request down.
    EXPECT_TRUE(bench.device().transcript().empty());
    EXPECT_EQ(std::memcmp(&record, &sent, sizeof record), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DfuRefused,
                         ::testing::Values(RefusedCase{"DownloadPastTheBlock", 51, 65},
                                           RefusedCase{"DownloadFullWord", 51, 0xFFFF},
                                           RefusedCase{"UploadPastTheBlock", 52, 65}, RefusedCase{"IdBelow", 39, 0},
                                           RefusedCase{"IdAbove", 53, 0}, RefusedCase{"IdZero", 0, 0}),
                         NameOf());

// Replies -----------------------------------------------------------------------------------

// A device waiting for firmware answers the whole DFU machine.
class DfuReplies : public ::testing::Test {
protected:
    // Static because the initializer of the bench member calls it while the fixture is still being
    // constructed, before SetUp runs.
    static device::Config updateOnly() {
        device::Config config;
        config.startMode = device::Mode::UpdateOnly;
        config.blockPollMs = 0x012345;  // all three bytes of the poll timeout differ
        return config;
    }

    void SetUp() override {
        ASSERT_EQ(bench.start(), STATUS_SUCCESS);
        // If this fails, the test bodies do not run: the replies they expect depend on the device
        // having come up in its update-only mode.
        ASSERT_EQ(bench.adapter()->IsDfuOnly(), 1u);
        bench.device().clearTranscript();
    }

    Bench bench{updateOnly()};
};

TEST_F(DfuReplies, GetStateWritesTheStateByteTwice) {
    DfuRecord record = recordFor(45);
    EXPECT_EQ(bench.adapter()->DfuRequest(&record), STATUS_SUCCESS);
    EXPECT_EQ(record.data[0], uint8_t(device::DfuState::Idle));
    EXPECT_EQ(record.reply4, uint32_t(device::DfuState::Idle));
    // The reply is a single byte, so the second data byte must keep its fill; copying more than
    // arrived would change it.
    EXPECT_EQ(record.data[1], 0xEE);
    EXPECT_EQ(record.state8, kUntouched);
}

TEST_F(DfuReplies, DownloadSendsTheBlockAndGetStatusSpreadsTheReplyOverTheRecord) {
    DfuRecord download = recordFor(51);
    download.block20 = 0;
    download.length24 = 16;
    for (uint8_t i = 0; i < 16; ++i) download.data[i] = uint8_t(0xA0 + i);
    // Block 0 with 16 bytes goes out first, because the status read afterwards depends on it: the
    // device holds the staged block and reports itself busy with it.
    EXPECT_EQ(bench.adapter()->DfuRequest(&download), STATUS_SUCCESS);
    const std::span<const uint8_t> staged = bench.device().flash().staged();
    EXPECT_EQ(std::vector<uint8_t>(staged.begin(), staged.end()),
              std::vector<uint8_t>(download.data, download.data + 16));

    DfuRecord status = recordFor(46);
    EXPECT_EQ(bench.adapter()->DfuRequest(&status), STATUS_SUCCESS);
    EXPECT_EQ(status.reply4, uint32_t(device::DfuStatus::Ok));
    // The poll timeout travels as three bytes, low byte first: 45 23 01 is put together as
    // 0x012345. Since the three differ, a swapped or dropped byte gives another number.
    EXPECT_EQ(status.timeout12, 0x012345u);
    EXPECT_EQ(status.state8, uint32_t(device::DfuState::DownloadBusy));
    EXPECT_EQ(status.string16, 0u);
    // These two are inputs of the download and upload ids and have no place in the six-byte status
    // reply, so they must stay as filled.
    EXPECT_EQ(status.block20, kUntouched);
    EXPECT_EQ(status.length24, kUntouched);
}

TEST_F(DfuReplies, AStalledGetStatusLeavesEveryReplyField) {
    // Only GETSTATUS is stalled here (type 0xA1, request 0x03), on a device that would otherwise
    // answer it.
    bench.device().faults().add(device::Fault::stall({0xA1, 0x03, {}, {}}));
    DfuRecord record = recordFor(46);
    EXPECT_FALSE(NT_SUCCESS(bench.adapter()->DfuRequest(&record)));
    EXPECT_EQ(record.reply4, kUntouched);
    EXPECT_EQ(record.state8, kUntouched);
    EXPECT_EQ(record.timeout12, kUntouched);
    EXPECT_EQ(record.string16, kUntouched);
    // One request means the adapter reports the stall at once and does not ask again.
    EXPECT_EQ(bench.classRequests().size(), 1u);
}

TEST_F(DfuReplies, UploadReturnsTheBlockAndHowManyBytesCame) {
    DfuRecord record = recordFor(52);
    record.block20 = 0;
    // This field works in both directions: it holds the number of bytes asked for on the way in
    // and the number received on the way out.
    record.length24 = 64;
    EXPECT_EQ(bench.adapter()->DfuRequest(&record), STATUS_SUCCESS);
    const std::span<const uint8_t> image = bench.device().flash().image();
    ASSERT_GE(image.size(), 64u);
    EXPECT_EQ(record.length24, 64u);
    EXPECT_EQ(std::vector<uint8_t>(record.data, record.data + 64),
              std::vector<uint8_t>(image.begin(), image.begin() + 64));
    EXPECT_EQ(record.reply4, kUntouched);
}

TEST_F(DfuReplies, AShortUploadReportsTheBytesReceivedAndKeepsTheRest) {
    DfuRecord record = recordFor(52);
    record.block20 = 0;
    record.length24 = 64;
    // The device gives 10 of the 64 bytes asked for. For an upload that is a success: length24
    // drops from 64 to 10, and data[10], the first byte past those received, keeps its fill.
    bench.device().faults().add(device::Fault::shortReply({0xA1, 0x02, {}, {}}, 10));
    EXPECT_EQ(bench.adapter()->DfuRequest(&record), STATUS_SUCCESS);
    EXPECT_EQ(record.length24, 10u);
    EXPECT_EQ(record.data[10], 0xEE);
}

}  // namespace
}  // namespace adaptertest
