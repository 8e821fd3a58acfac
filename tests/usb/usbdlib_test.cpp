// The USB support library on descriptor bytes as a device might send them:
// finding interfaces and descriptors (well-formed, gapped, filtered, damaged)
// and building the select-configuration request.
#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "platform/usb/usbdlib.h"
#include "tests/usb/usb_test_support.h"

namespace usbtest {
namespace {

// No table has this many descriptors, so the value cannot clash with a real index into them.
constexpr size_t kFromConfiguration = SIZE_MAX;  // start at the configuration descriptor itself
constexpr int kNone = -1;
// Kept apart from kNone because the two lead to different offsets: this one expects a match at
// offset 0, kNone expects no match.
constexpr int kConfigurationItself = -2;  // the configuration descriptor at offset 0

// The configuration in a block of exactly its size, so a read past the end is
// caught by the address sanitizer build.
class ExactBuffer {
public:
    // size_ is declared before bytes_, so it is set first. The heap block gets exactly
    // bytes.size() bytes, with no slack behind the last descriptor that could hide an overrun.
    explicit ExactBuffer(const Bytes& bytes) : size_(bytes.size()), bytes_(new uint8_t[bytes.size()]) {
        std::copy(bytes.begin(), bytes.end(), bytes_.get());
    }
    uint8_t* data() { return bytes_.get(); }
    size_t size() const { return size_; }
    PUSB_CONFIGURATION_DESCRIPTOR configuration() { return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(data()); }

private:
    size_t size_;
    std::unique_ptr<uint8_t[]> bytes_;
};

struct InterfaceCase {
    const char* name;
    std::vector<Bytes> descriptors;
    // A value of -1 accepts anything. Other values are compared with the byte in the descriptor,
    // which is why 256 can match nothing.
    LONG number, alternate, cls, subClass, protocol;
    int expected;  // index into descriptors, or kNone
    // Index of the descriptor to start at. An index equal to the number of descriptors means the
    // end of the configuration, as in StartAtEndFindsNothing.
    size_t start = kFromConfiguration;
    int totalLength = -1;  // overrides wTotalLength when set
};

// The rows are positional: number, alternate, class, subclass, protocol, expected index, then the
// optional start and total length. The damaged rows turn on single bytes. In
// TotalLengthCuttingADescriptorEndsTheWalk the total is 26, while the second interface starts at
// 18 and needs 27. In ZeroLengthEndsTheWalk a length of 0 could not move the walk forward, so the
// good interface behind it must stay unfound. In ShortInterfaceDescriptorIsNotMatched the 8-byte
// descriptor has the right number but is stepped over, and the full one behind it is found.
const InterfaceCase kInterfaceCases[] = {
    {"AnyMatchesFirstInterface", {interfaceDescriptor(0, 0, 0), interfaceDescriptor(1, 0, 0)}, -1, -1, -1, -1, -1, 0},
    {"NumberAfterGapIsFound",
     {interfaceDescriptor(0, 0, 0), interfaceDescriptor(1, 0, 0), interfaceDescriptor(3, 0, 0)},
     3,
     0,
     -1,
     -1,
     -1,
     2},
    {"NumberInGapIsAbsent",
     {interfaceDescriptor(0, 0, 0), interfaceDescriptor(1, 0, 0), interfaceDescriptor(3, 0, 0)},
     2,
     -1,
     -1,
     -1,
     -1,
     kNone},
    {"AlternateSettingPastEndpoints",
     {interfaceDescriptor(1, 0, 1), endpointDescriptor(0x01, 0x05, 192), interfaceDescriptor(1, 1, 1),
      endpointDescriptor(0x01, 0x05, 384)},
     1,
     1,
     -1,
     -1,
     -1,
     2},
    {"ClassFilterSkipsOtherClasses",
     {interfaceDescriptor(0, 0, 0, 0x01, 0x01), interfaceDescriptor(1, 0, 0, 0xFE, 0x01)},
     -1,
     -1,
     0xFE,
     0x01,
     -1,
     1},
    {"SubClassAndProtocolFilter",
     {interfaceDescriptor(0, 0, 0, 0x01, 0x01, 0x20), interfaceDescriptor(1, 0, 0, 0x01, 0x02, 0x20)},
     -1,
     -1,
     0x01,
     0x02,
     0x20,
     1},
    {"ProtocolMismatchFindsNothing", {interfaceDescriptor(0, 0, 0, 0x01, 0x01, 0x20)}, -1, -1, 0x01, 0x01, 0x00, kNone},
    {"ValueOutsideByteNeverMatches", {interfaceDescriptor(0, 0, 0)}, 256, -1, -1, -1, -1, kNone},
    {"StartAtDescriptorIncludesIt",
     {interfaceDescriptor(0, 0, 0), interfaceDescriptor(1, 0, 0)},
     -1,
     -1,
     -1,
     -1,
     -1,
     1,
     1},
    {"StartAtEndFindsNothing", {interfaceDescriptor(0, 0, 0)}, -1, -1, -1, -1, -1, kNone, 1},
    {"ClassSpecificDescriptorsAreSkipped",
     {{5, USB_CS_INTERFACE_DESCRIPTOR_TYPE, 0x01, 0x00, 0x02}, interfaceDescriptor(0, 0, 0)},
     -1,
     -1,
     -1,
     -1,
     -1,
     1},
    {"ZeroLengthEndsTheWalk",
     {interfaceDescriptor(0, 0, 0), {0, USB_INTERFACE_DESCRIPTOR_TYPE}, interfaceDescriptor(1, 0, 0)},
     1,
     -1,
     -1,
     -1,
     -1,
     kNone},
    {"LengthOneEndsTheWalk", {{1}, interfaceDescriptor(1, 0, 0)}, 1, -1, -1, -1, -1, kNone},
    {"DescriptorOverrunningTheEndIsNotRead",
     {interfaceDescriptor(0, 0, 0), {9, USB_INTERFACE_DESCRIPTOR_TYPE, 1, 0, 0}},
     1,
     -1,
     -1,
     -1,
     -1,
     kNone},
    {"ShortInterfaceDescriptorIsNotMatched",
     {{8, USB_INTERFACE_DESCRIPTOR_TYPE, 1, 0, 0, 0xFF, 0, 0}, interfaceDescriptor(1, 0, 0)},
     1,
     -1,
     -1,
     -1,
     -1,
     1},
    {"TotalLengthHidesWhatLiesBeyond",
     {interfaceDescriptor(0, 0, 0), interfaceDescriptor(1, 0, 0)},
     1,
     -1,
     -1,
     -1,
     -1,
     kNone,
     kFromConfiguration,
     9 + 9},
    {"TotalLengthCuttingADescriptorEndsTheWalk",
     {interfaceDescriptor(0, 0, 0), interfaceDescriptor(1, 0, 0)},
     1,
     -1,
     -1,
     -1,
     -1,
     kNone,
     kFromConfiguration,
     9 + 9 + 8},
};

class ParseConfigurationDescriptor : public ::testing::TestWithParam<InterfaceCase> {};

// Both the result and the expectation become byte offsets from the start of the configuration,
// with -1 for nothing found, so a failure shows where the search landed next to a dump of the
// bytes.
TEST_P(ParseConfigurationDescriptor, FindsTheExpectedInterface) {
    const InterfaceCase& c = GetParam();
    // A copy that can be changed, because the next step may overwrite its length field.
    Bytes bytes = configuration(c.descriptors);
    if (c.totalLength >= 0) {
        // wTotalLength sits in bytes 2 and 3, low byte first: 26 is written as 0x1A, 0x00. The
        // block keeps its full size, so descriptors beyond the shortened total are still there to
        // be found by mistake, and the offset check would show it.
        bytes[2] = uint8_t(c.totalLength);
        bytes[3] = uint8_t(c.totalLength >> 8);
    }
    ExactBuffer buffer(bytes);
    // The start is a position in the same block as the configuration; the search has to refuse
    // pointers from elsewhere.
    uint8_t* start = c.start == kFromConfiguration ? buffer.data() : buffer.data() + offsetOf(c.descriptors, c.start);

    PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptorEx(buffer.configuration(), start, c.number,
                                                                          c.alternate, c.cls, c.subClass, c.protocol);

    const long offset = found ? long(reinterpret_cast<uint8_t*>(found) - buffer.data()) : -1;
    // kNone is handled before the cast, since a negative index turned into size_t would become a
    // huge one.
    const long expected = c.expected == kNone ? -1 : long(offsetOf(c.descriptors, size_t(c.expected)));
    EXPECT_EQ(offset, expected) << "configuration: " << hex(bytes);
}

// googletest needs the suffixes from caseName to be unique within the suite and made of letters,
// digits and underscores, so a new row needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(Cases, ParseConfigurationDescriptor, ::testing::ValuesIn(kInterfaceCases), caseName);

TEST(ParseConfigurationDescriptorStart, OutsideTheConfigurationFindsNothing) {
    ExactBuffer buffer(configuration({interfaceDescriptor(0, 0, 0)}));
    // A well-formed interface descriptor that the wildcards would accept. A null result therefore
    // comes from where it lies, not from what it holds.
    uint8_t elsewhere[9] = {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 0, 0xFF, 0, 0, 0};
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(buffer.configuration(), elsewhere, -1, -1, -1, -1, -1), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(buffer.configuration(), nullptr, -1, -1, -1, -1, -1), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(nullptr, elsewhere, -1, -1, -1, -1, -1), nullptr);
}

// Walking every interface the way the driver lists them: start past each match.
TEST(ParseConfigurationDescriptorStart, WalkingFromEachMatchVisitsEveryInterfaceOnce) {
    // Interface 1 appears here with two alternate settings and there is no interface 2, so the
    // walk has to cope with a repeated number and a gap.
    ExactBuffer buffer(configuration(audioLikeDescriptors()));
    std::vector<std::pair<int, int>> visited;
    uint8_t* start = buffer.data();
    while (PUSB_INTERFACE_DESCRIPTOR found =
               USBD_ParseConfigurationDescriptorEx(buffer.configuration(), start, -1, -1, -1, -1, -1)) {
        visited.emplace_back(found->bInterfaceNumber, found->bAlternateSetting);
        // The search includes the descriptor it starts at, so starting again at the match itself
        // would return it for ever. Adding bLength moves past it and lets the loop end.
        start = reinterpret_cast<uint8_t*>(found) + found->bLength;
    }
    // Pairs of interface number and alternate setting in descriptor order. A repeated or skipped
    // match changes the list.
    EXPECT_EQ(visited, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {1, 1}, {3, 0}}));
}

struct DescriptorCase {
    const char* name;
    std::vector<Bytes> descriptors;
    // Wider than the type byte on purpose. In TypeOutsideByte, 0x105 cut to a byte would be 0x05,
    // the endpoint type, and would wrongly match an endpoint.
    LONG type;
    // An index into descriptors, kNone, or kConfigurationItself.
    int expected;
    size_t start = kFromConfiguration;
    int totalLength = -1;  // the length passed, when not the whole buffer
};

// EndpointAfterStart begins at index 6, which is not an endpoint, and must move on to 7. In
// LengthPastTotalIsNotRead the endpoint starts at offset 18 and a total of 24 leaves only 6 of its
// bytes, so it must not be returned even though its type byte is in range.
const DescriptorCase kDescriptorCases[] = {
    {"ClassSpecificInterface", audioLikeDescriptors(), USB_CS_INTERFACE_DESCRIPTOR_TYPE, 1},
    {"EndpointAfterStart", audioLikeDescriptors(), USB_ENDPOINT_DESCRIPTOR_TYPE, 7, 6},
    {"ConfigurationItselfFromStart",
     {interfaceDescriptor(0, 0, 0)},
     USB_CONFIGURATION_DESCRIPTOR_TYPE,
     kConfigurationItself},
    {"AbsentType", audioLikeDescriptors(), USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE, kNone},
    {"TypeOutsideByte", audioLikeDescriptors(), 0x105, kNone},
    {"LengthOneEndsTheWalk", {{1, 0x24}, endpointDescriptor(0x81, 2, 64)}, USB_ENDPOINT_DESCRIPTOR_TYPE, kNone},
    {"LengthPastTotalIsNotRead",
     {interfaceDescriptor(0, 0, 1), endpointDescriptor(0x81, 2, 64)},
     USB_ENDPOINT_DESCRIPTOR_TYPE,
     kNone,
     kFromConfiguration,
     9 + 9 + 6},
};

class ParseDescriptors : public ::testing::TestWithParam<DescriptorCase> {};

// Unlike the interface search, this one is bounded by the length passed in, so the bytes stay
// unpatched and a shortened total goes in as an argument.
TEST_P(ParseDescriptors, FindsTheExpectedDescriptor) {
    const DescriptorCase& c = GetParam();
    const Bytes bytes = configuration(c.descriptors);
    ExactBuffer buffer(bytes);
    uint8_t* start = c.start == kFromConfiguration ? buffer.data() : buffer.data() + offsetOf(c.descriptors, c.start);
    const ULONG total = c.totalLength >= 0 ? ULONG(c.totalLength) : ULONG(buffer.size());

    PUSB_COMMON_DESCRIPTOR found = USBD_ParseDescriptors(buffer.data(), total, start, c.type);

    const long offset = found ? long(reinterpret_cast<uint8_t*>(found) - buffer.data()) : -1;
    // Descriptor indexes begin after the configuration descriptor, so none of them yields offset
    // 0; that result needs its own branch.
    const long expected = c.expected == kNone                  ? -1
                          : c.expected == kConfigurationItself ? 0
                                                               : long(offsetOf(c.descriptors, size_t(c.expected)));
    EXPECT_EQ(offset, expected) << "buffer: " << hex(bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseDescriptors, ::testing::ValuesIn(kDescriptorCases), caseName);

// --- USBD_CreateConfigurationRequestEx ---------------------------------------

struct RequestCase {
    const char* name;
    // Each pair is an interface number and an alternate setting. The entry of pipes at the same
    // position belongs to it, so both vectors must have the same length.
    std::vector<std::pair<int, int>> settings;  // of audioLikeDescriptors()
    std::vector<ULONG> pipes;                   // expected pipes per record
};

// The last row mixes interfaces without endpoints and one with two, so the records differ in size
// and a wrong step from one to the next would show.
const RequestCase kRequestCases[] = {
    {"OneInterfaceWithoutEndpoints", {{0, 0}}, {0}},
    {"OneInterfaceWithOneEndpoint", {{1, 1}}, {1}},
    {"EveryInterfaceOfTheConfiguration", {{0, 0}, {1, 0}, {3, 0}}, {0, 0, 2}},
};

class CreateConfigurationRequest : public ::testing::TestWithParam<RequestCase> {};

// The entries are looked up by number and alternate setting, handed over as a list, and the
// resulting URB is then compared record by record with the case.
TEST_P(CreateConfigurationRequest, SizesEachRecordForItsInterfaceAndPointsTheListAtIt) {
    const RequestCase& c = GetParam();
    Bytes config = configuration(audioLikeDescriptors());
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (auto [number, alternate] : c.settings)
        list.push_back(
            {USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, number, alternate, -1, -1, -1), nullptr});
    // An entry with a null descriptor ends the list; the call gets no count.
    list.push_back({nullptr, nullptr});

    // PoolUrb takes over the allocation, so the URB is also released when an ASSERT below leaves
    // the test early.
    PoolUrb urb(USBD_CreateConfigurationRequestEx(descriptor, list.data()));
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(km::pool::liveAllocationsWithTag(USBD_REQUEST_POOL_TAG), 1u);

    // The length is the part before the first record plus the size of each record. With records of
    // 24 bytes plus 24 per pipe, pipes {0, 0, 2} add 24 + 24 + 72 = 120.
    ULONG expectedLength = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    for (ULONG pipes : c.pipes) expectedLength += interfaceInformationSize(pipes);
    const _URB_SELECT_CONFIGURATION& request = urb->UrbSelectConfiguration;
    EXPECT_EQ(request.Hdr.Length, expectedLength);
    EXPECT_EQ(request.Hdr.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(request.ConfigurationDescriptor, descriptor);
    EXPECT_EQ(request.ConfigurationHandle, nullptr);

    const std::vector<USBD_INTERFACE_INFORMATION*> records = recordsOf(*urb);
    // Must stop the test on a mismatch, because the loop uses the same index for the records, the
    // list, the settings and the pipe counts.
    ASSERT_EQ(records.size(), c.settings.size());
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const USBD_INTERFACE_INFORMATION& record = *records[i];
        // The call writes this pointer back into the caller's list. It points into the URB, so it
        // is valid only while the URB lives.
        EXPECT_EQ(list[i].Interface, records[i]);
        EXPECT_EQ(record.Length, interfaceInformationSize(c.pipes[i]));
        EXPECT_EQ(record.InterfaceNumber, c.settings[i].first);
        EXPECT_EQ(record.AlternateSetting, c.settings[i].second);
        EXPECT_EQ(record.NumberOfPipes, c.pipes[i]);
        EXPECT_EQ(record.InterfaceHandle, nullptr);
        // The Windows headers declare Pipes with one element although more may follow, so the
        // later ones are reached through a pointer.
        const USBD_PIPE_INFORMATION* pipes = record.Pipes;
        for (ULONG p = 0; p < c.pipes[i]; ++p) {
            EXPECT_EQ(pipes[p].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
            EXPECT_EQ(pipes[p].PipeHandle, nullptr);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CreateConfigurationRequest, ::testing::ValuesIn(kRequestCases), caseName);

TEST(CreateConfigurationRequestRefusal, ReturnsNullAndAllocatesNothing) {
    Bytes config = configuration(audioLikeDescriptors());
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    // The configuration descriptor takes 9 bytes, so the first interface starts right behind it.
    auto* first = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(config.data() + 9);
    // A correct descriptor in a block of its own: its only fault is that it lies outside the
    // configuration.
    Bytes elsewhere = interfaceDescriptor(0, 0, 0);
    // The last interface, with wTotalLength cut into it.
    Bytes cut = configuration({interfaceDescriptor(0, 0, 0), interfaceDescriptor(1, 0, 2)});
    // The total becomes 23, which is 5 bytes into the second interface at offset 18. The high byte
    // is already 0 because the full total is below 256.
    cut[2] = uint8_t(9 + 9 + 5);
    auto* cutDescriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(cut.data());
    // More records than a 16-bit URB length holds: 11 x (24 + 255 x 24) bytes.
    Bytes wide = configuration({interfaceDescriptor(0, 0, 255)});
    auto* wideDescriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(wide.data());
    // The same descriptor listed eleven times. At 6144 bytes a record that makes 67584, above the
    // 65535 a 16-bit length can hold, so the sum must be checked before it is narrowed.
    std::vector<USBD_INTERFACE_LIST_ENTRY> tooMany(
        11, {reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(wide.data() + 9), nullptr});
    tooMany.push_back({nullptr, nullptr});

    USBD_INTERFACE_LIST_ENTRY empty[] = {{nullptr, nullptr}};
    // The bad entry comes second, so checking just the first entry before allocating would not be
    // enough.
    USBD_INTERFACE_LIST_ENTRY outside[] = {
        {first, nullptr}, {reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(elsewhere.data()), nullptr}, {nullptr, nullptr}};
    USBD_INTERFACE_LIST_ENTRY cutShort[] = {{reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(cut.data() + 18), nullptr},
                                            {nullptr, nullptr}};
    // Index 1 is a class-specific interface descriptor: inside the configuration, but of the wrong
    // type.
    USBD_INTERFACE_LIST_ENTRY notAnInterface[] = {
        {reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(config.data() + offsetOf(audioLikeDescriptors(), 1)), nullptr},
        {nullptr, nullptr}};
    // A good list, used with the missing configuration so that nothing else can cause that
    // refusal.
    USBD_INTERFACE_LIST_ENTRY valid[] = {{first, nullptr}, {nullptr, nullptr}};

    const struct {
        const char* name;
        PUSB_CONFIGURATION_DESCRIPTOR configuration;
        PUSBD_INTERFACE_LIST_ENTRY list;
    } cases[] = {
        {"EmptyList", descriptor, empty},
        {"NoList", descriptor, nullptr},
        {"NoConfiguration", nullptr, valid},
        {"EntryOutsideTheConfiguration", descriptor, outside},
        {"EntryCutByTotalLength", cutDescriptor, cutShort},
        {"EntryNotAnInterfaceDescriptor", descriptor, notAnInterface},
        {"LongerThanAUrbLengthHolds", wideDescriptor, tooMany.data()},
    };
    // Taken once, before the loop, so an allocation made in one case also shows in those after it.
    // The check uses allocations made rather than live ones, which would miss a block that was
    // allocated and freed again.
    const km::pool::Books before = km::pool::books();
    for (const auto& c : cases) {
        EXPECT_EQ(USBD_CreateConfigurationRequestEx(c.configuration, c.list), nullptr) << c.name;
        EXPECT_EQ(km::pool::books().allocationsMade, before.allocationsMade) << c.name;
    }
}

TEST(CreateConfigurationRequestRefusal, AllocationFailureGivesNullAndLeaksNothing) {
    Bytes config = configuration(audioLikeDescriptors());
    const km::pool::Books before = km::pool::books();
    // Arms the pool to fail the next allocation. Passing 0 further down turns this off again, so
    // later allocations are not affected.
    km::pool::failAllocation(1);
    PoolUrb urb = selectConfigurationRequest(config, {{0, 0}, {1, 0}, {3, 0}});
    // Shows that the null came from the failed allocation and not from the list being refused
    // earlier.
    EXPECT_TRUE(km::pool::failureFired());
    km::pool::failAllocation(0);
    EXPECT_EQ(urb, nullptr);
    EXPECT_EQ(km::pool::books().liveAllocations, before.liveAllocations);
    EXPECT_EQ(km::pool::books().liveBytes, before.liveBytes);
}

}  // namespace
}  // namespace usbtest
