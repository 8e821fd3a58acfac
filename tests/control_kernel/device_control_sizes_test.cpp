// Value sizes of the device-control set: for every id and verb the topology
// filter declares, a value one byte short of its record, none at all, exactly
// the record and a larger one. Short or absent values are refused before the
// handler acts - nothing changes, at the adapter or at the device, and not a
// byte of the buffer is written; served gets report their record's size
// whatever the buffer, sets and firmware requests the size given.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "device/faults.h"
#include "driver/adapter/control_handler.h"
#include "tests/control_kernel/control_filter.h"
#include "tests/support/case_name.h"

namespace velmo::testing {
namespace {

constexpr ULONG kAsGiven = 0;

// A word the request carries: chosen so that acting on it would change state.
struct Word {
    uint32_t offset;
    uint32_t value;
};

struct SizeCase {
    const char* name;
    ULONG id;
    ULONG verb;
    ULONG record;        // the smallest value served; 0 for a verb never served
    NTSTATUS served;     // status with a value of the record's size or larger
    ULONG replyBytes;    // bytes a served request reports, kAsGiven for the value's size
    Word word = {0, 0};  // written into a set's record (offset 0 is never used for that)
};

constexpr NTSTATUS OK = STATUS_SUCCESS;
constexpr NTSTATUS REFUSED = STATUS_INVALID_PARAMETER;

// Firmware requests all reach the device, which stalls them here so that
// none of them (detach, commands, download) takes effect.
const SizeCase kCases[] = {
    {"Get1Settings", 1, GET, 104, OK, 104},
    {"Set2Settings", 2, SET, 104, OK, kAsGiven, {kMuteOut1, 1}},
    {"Set3Save", 3, SET, 32, OK, kAsGiven},
    {"Get4Frames", 4, GET, 32, OK, 32},
    {"Set4", 4, SET, 32, OK, kAsGiven, {8, 128}},
    {"Get5Status", 5, GET, 24, OK, 24},
    {"Set6Event", 6, SET, 32, OK, kAsGiven, {8, 1}},
    {"Set7BufferSwitched", 7, SET, 32, OK, kAsGiven, {12, 1}},
    {"Set8ClearCapture", 8, SET, 32, OK, kAsGiven, {8, 1}},
    {"Set9ClearAll", 9, SET, 32, OK, kAsGiven},
    {"Get10Latency", 10, GET, 32, OK, 32},
    {"Set10Latency", 10, SET, 32, OK, kAsGiven, {8, 4}},
    {"Get11Event", 11, GET, 32, OK, 32},
    {"Set12Rate", 12, SET, 32, OK, kAsGiven, {12, 48000}},
    {"Set13ChannelBuffer", 13, SET, 32, OK, kAsGiven, {12, 1}},
    {"Set14RunState", 14, SET, 32, OK, kAsGiven},
    {"Get15Map", 15, GET, 32, OK, 32},
    {"Set15Unmap", 15, SET, 32, OK, kAsGiven},
    {"Set16OutputReady", 16, SET, 32, OK, kAsGiven, {12, 1}},
    {"Get17NotServed", 17, GET, 0, REFUSED, kAsGiven},
    {"Get20Pointers", 20, GET, 32, OK, 32},
    {"Set20Pointers", 20, SET, 32, OK, kAsGiven, {8, 1}},
    {"Set30NotServed", 30, SET, 0, REFUSED, kAsGiven},
    {"Get31DfuOnly", 31, GET, 32, OK, 32},
    {"Get32DeviceIds", 32, GET, 32, OK, 32},
    {"Set40", 40, SET, 92, kStalled, kAsGiven},
    {"Set41", 41, SET, 92, kStalled, kAsGiven},
    {"Set42", 42, SET, 92, kStalled, kAsGiven},
    {"Set43", 43, SET, 92, kStalled, kAsGiven},
    {"Set44Detach", 44, SET, 92, kStalled, kAsGiven, {12, 1000}},
    {"Get45State", 45, GET, 92, kStalled, kAsGiven},
    {"Get46Status", 46, GET, 92, kStalled, kAsGiven},
    {"Set47ClearStatus", 47, SET, 92, kStalled, kAsGiven},
    {"Set48Abort", 48, SET, 92, kStalled, kAsGiven},
    {"Set49", 49, SET, 92, kStalled, kAsGiven},
    {"Set50", 50, SET, 92, kStalled, kAsGiven},
    {"Set51Download", 51, SET, 92, kStalled, kAsGiven, {24, 4}},
    {"Get52Upload", 52, GET, 92, kStalled, kAsGiven, {24, 64}},
};

bool isFirmware(ULONG id) { return id >= 40 && id <= 52; }

// The value a case sends at `size` bytes: gets all fill (so a write shows),
// sets a zero record with the case's word, fill after it.
std::vector<uint8_t> valueFor(const SizeCase& c, size_t size) {
    std::vector<uint8_t> value(size, kFill);
    if (c.verb == SET || c.word.offset != 0) {
        const size_t record = std::min<size_t>(size, c.record);
        std::fill(value.begin(), value.begin() + long(record), uint8_t(0));
        if (c.word.offset + 4 <= record) putWord(value, c.word.offset, c.word.value);
    }
    return value;
}

// What a refused request must leave alone.
struct Snapshot {
    std::vector<uint8_t> settings;
    std::vector<uint8_t> status;
    std::optional<std::vector<uint8_t>> stored;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot snapshot(TopologyFilter& filter) {
    return {bytesOf(filter.settings()), bytesOf(filter.status()), filter.rig().storedMixer0()};
}

class ValueSize : public ::testing::TestWithParam<SizeCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(filter.open(), STATUS_SUCCESS);
        if (isFirmware(GetParam().id))
            filter.device().faults().add(device::Fault::stall(device::RequestMatch::any()).always());
    }

    TopologyFilter filter;
};

TEST_P(ValueSize, ShortOrAbsentValuesAreRefusedAndChangeNothing) {
    const SizeCase& c = GetParam();
    std::vector<std::pair<std::string, std::vector<uint8_t>>> refused;
    if (c.record > 0) refused.push_back({"one byte short", valueFor(c, c.record - 1)});
    refused.push_back({"no value", {}});

    for (auto& [what, value] : refused) {
        SCOPED_TRACE(what);
        const Snapshot before = snapshot(filter);
        filter.device().clearTranscript();
        const std::vector<uint8_t> sent = value;

        const Reply reply = filter.control(c.id, c.verb, value);
        EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(reply.bytes, 0u);
        EXPECT_EQ(value, sent) << "a refused request writes nothing";
        EXPECT_EQ(requestsSeen(filter.device()), std::vector<std::string>{});
        EXPECT_TRUE(snapshot(filter) == before);
    }
}

// A buffer whose length says "record" but whose address is null is no value either.
TEST_P(ValueSize, ALengthWithoutABufferIsRefused) {
    const SizeCase& c = GetParam();
    filter.device().clearTranscript();
    const Reply reply =
        filter.send(filterProperty(KSPROPSETID_DeviceControl, c.id, c.verb), nullptr, c.record > 0 ? c.record : 32);
    EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(reply.bytes, 0u);
    EXPECT_TRUE(filter.device().transcript().empty());
}

TEST_P(ValueSize, TheRecordAndLargerAreServedAndOnlyTheRecordIsWritten) {
    const SizeCase& c = GetParam();
    // 96 more makes the larger settings get 200 bytes.
    for (const size_t size : {size_t(c.record > 0 ? c.record : 32), size_t(c.record + 96)}) {
        SCOPED_TRACE("value of " + std::to_string(size) + " bytes");
        std::vector<uint8_t> value = valueFor(c, size);
        const std::vector<uint8_t> sent = value;
        filter.device().clearTranscript();

        const Reply reply = filter.control(c.id, c.verb, value);
        EXPECT_EQ(reply.status, c.served);
        const size_t reported = c.replyBytes == kAsGiven ? size : c.replyBytes;
        EXPECT_EQ(reply.bytes, NT_SUCCESS(c.served) ? reported : 0u);

        // A get writes its record, a set nothing; a firmware request writes
        // its id first, and a stalled one no reply.
        const size_t from = isFirmware(c.id) ? 4 : c.verb == GET ? c.replyBytes : 0;
        EXPECT_EQ(std::vector<uint8_t>(value.begin() + long(from), value.end()),
                  std::vector<uint8_t>(sent.begin() + long(from), sent.end()))
            << "bytes were written past what the request may write";
        if (isFirmware(c.id)) {
            EXPECT_EQ(wordAt(value, 0), c.id);
        }
        if (isFirmware(c.id)) {
            EXPECT_EQ(filter.device().transcript().size(), 1u) << "one request reaches the device";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DeviceControl, ValueSize, ::testing::ValuesIn(kCases), velmo::testing::CaseName());

// The cases above are every verb the filter declares - no more, no fewer.
TEST(ValueSizeCases, CoverEveryDeclaredVerbOfTheSet) {
    std::set<std::pair<ULONG, ULONG>> declared;
    for (const DeviceControlItem& item : kDeviceControlItems) {
        if (item.get.declared()) declared.insert({item.id, GET});
        if (item.set.declared()) declared.insert({item.id, SET});
    }
    std::set<std::pair<ULONG, ULONG>> cased;
    for (const SizeCase& c : kCases) EXPECT_TRUE(cased.insert({c.id, c.verb}).second) << c.name << " twice";
    EXPECT_EQ(cased, declared);
}

}  // namespace
}  // namespace velmo::testing
