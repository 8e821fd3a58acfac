// Each URB function end to end: built as the driver builds it, sent with
// IoCallDriver to the PDO, carried on a fake device. The tests check the SETUP
// bytes the device received and what came back in the URB and the packet.
#include <gtest/gtest.h>

#include <set>

#include "platform/km/spin_lock.h"
#include "tests/usb/usb_test_support.h"

namespace usbtest {
namespace {

using usb::ControlOutcome;
using usb::SetupPacket;
using usb::TransferResult;

// Interface numbers and alternate settings. All settings are 0, so a selection needs only
// SET_CONFIGURATION and no SET_INTERFACE follows.
const std::vector<std::pair<int, int>> kAlternatesZero = {{0, 0}, {1, 0}, {3, 0}};
// A handle the bus never issued. It points at nothing, so the bus has to look handles up by value
// and not follow them.
void* const kMadeUpHandle = reinterpret_cast<void*>(uintptr_t(0x1234));

class UrbTest : public BusTest {
protected:
    // The tests on this fixture start with the device plugged in and, since they compare the log
    // exactly, with the enumeration's reads gone from it.
    void SetUp() override {
        BusTest::SetUp();
        pdo = plugFresh();
    }

    // Selects the configuration through the bus; the URB keeps the records.
    PoolUrb configure(const std::vector<std::pair<int, int>>& settings = kAlternatesZero) {
        // `copy` ends with this function, so callers use the returned URB only for its records and
        // handles, not for its configuration descriptor. The check below is an EXPECT because
        // googletest's ASSERT macros cannot be used in a function that returns a value.
        Bytes copy = device.config;
        PoolUrb urb = selectConfigurationRequest(copy, settings);
        EXPECT_EQ(submit(pdo, urb.get()), STATUS_SUCCESS);
        // Leaves the caller a log that holds only what its own URBs send.
        device.log.clear();
        return urb;
    }

    // `record` is the position in the request, not the interface number: record 2 is interface 3
    // in kAlternatesZero. The pointer is needed because Pipes is declared with a single element
    // and a record may hold more. The reference is good only as long as `urb` lives.
    static USBD_PIPE_INFORMATION& pipeOf(URB& urb, size_t record, size_t pipe) {
        USBD_PIPE_INFORMATION* pipes = recordsOf(urb)[record]->Pipes;
        return pipes[pipe];
    }

    // Also the tests' probe for a live handle: a pipe the bus still has gives STATUS_SUCCESS and
    // one CLEAR_FEATURE in the device's log, while a retired one gives STATUS_INVALID_HANDLE and
    // sends nothing.
    NTSTATUS resetPipe(USBD_PIPE_HANDLE pipe, USBD_STATUS* usbd = nullptr) {
        _URB_PIPE_REQUEST urb = resetPipeRequest(pipe);
        const NTSTATUS status = submit(pdo, &urb);
        if (usbd) *usbd = urb.Hdr.Status;
        return status;
    }

    PDEVICE_OBJECT pdo = nullptr;
};

// --- descriptor reads ------------------------------------------------------

struct DescriptorRead {
    const char* name;
    USHORT function;
    // Type and index make up wValue: 0x03 and 2 are 0x0302, sent as "02 03".
    UCHAR type, index;
    // Goes out as wIndex, so the rows for an interface or an endpoint put the interface number or
    // the endpoint address here.
    USHORT languageId;
    ULONG length;
    const char* wire;
};

// The first byte on the wire tells the recipient: 80 for the device, 81 for an interface, 82 for
// an endpoint. The last two are the length, low byte first, so 255 is "FF 00".
const DescriptorRead kDescriptorReads[] = {
    {"FromDevice", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 0x03, 2, 0x0409, 255, "80 06 02 03 09 04 FF 00"},
    {"FromInterface", URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, 0x22, 0, 1, 64, "81 06 00 22 01 00 40 00"},
    {"FromEndpoint", URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT, 0x25, 1, 0x83, 7, "82 06 01 25 83 00 07 00"},
    {"ShorterThanTheReply", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 0x01, 0, 0, 3, "80 06 00 01 00 00 03 00"},
};

class DescriptorReadTest : public UrbTest, public ::testing::WithParamInterface<DescriptorRead> {};

TEST_P(DescriptorReadTest, SendsGetDescriptorAndReturnsTheBytesMoved) {
    const DescriptorRead& c = GetParam();
    const Bytes reply = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4};
    // Replaces the device's own answer: five bytes, or fewer if the data stage is smaller,
    // whatever descriptor was asked for.
    device.answer = [&](const SetupPacket&, std::span<uint8_t> data) -> std::optional<ControlOutcome> {
        const size_t n = std::min(reply.size(), data.size());
        std::copy_n(reply.begin(), n, data.begin());
        return ControlOutcome{TransferResult::Ok, uint32_t(n)};
    };
    Bytes buffer(c.length, 0xEE);
    _URB_CONTROL_DESCRIPTOR_REQUEST urb =
        descriptorRequest(c.function, c.type, c.index, c.languageId, buffer.data(), c.length);

    EXPECT_EQ(submit(pdo, &urb), STATUS_SUCCESS);

    EXPECT_EQ(device.wires(), std::vector<std::string>{c.wire});
    EXPECT_EQ(urb.Hdr.Status, USBD_STATUS_SUCCESS);
    // Five bytes for the lengths 255, 64 and 7, and three for the length 3. A reply shorter than
    // the buffer is a success, and TransferBufferLength tells how much of it came.
    const size_t moved = std::min<size_t>(reply.size(), c.length);
    ASSERT_EQ(urb.TransferBufferLength, moved);
    EXPECT_EQ(hex(std::span(buffer).first(moved)), hex(std::span(reply).first(moved)));
}

INSTANTIATE_TEST_SUITE_P(Cases, DescriptorReadTest, ::testing::ValuesIn(kDescriptorReads), caseName);

struct Outcome {
    const char* name;
    ControlOutcome outcome;
    USBD_STATUS usbd;
    NTSTATUS status;
    ULONG length;  // TransferBufferLength afterwards
};

// A failed transfer is reported twice, in the URB and as the packet's status. In the last row the
// device claims 100 bytes for an 18-byte data stage; the length reported stops at 18.
const Outcome kOutcomes[] = {
    {"Stall", {TransferResult::Stall, 0}, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL, 0},
    {"NoResponse", {TransferResult::NoResponse, 0}, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_DEVICE_DATA_ERROR, 0},
    {"MoreThanTheDataStageHolds", {TransferResult::Ok, 100}, USBD_STATUS_BUFFER_OVERRUN, STATUS_DEVICE_DATA_ERROR, 18},
};

class TransferOutcomeTest : public UrbTest, public ::testing::WithParamInterface<Outcome> {};

TEST_P(TransferOutcomeTest, FailedTransferSetsUrbAndPacketStatus) {
    const Outcome& c = GetParam();
    device.answer = [&](const SetupPacket&, std::span<uint8_t>) { return std::optional(c.outcome); };
    uint8_t buffer[18] = {};
    _URB_CONTROL_DESCRIPTOR_REQUEST urb =
        descriptorRequest(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1, 0, 0, buffer, sizeof buffer);
    // Compared as a difference, so the test does not depend on what was submitted before it.
    const usb::Bus::Counters before = bus->counters();

    EXPECT_EQ(submit(pdo, &urb), c.status) << km::statusName(c.status);

    EXPECT_EQ(urb.Hdr.Status, c.usbd);
    EXPECT_EQ(urb.TransferBufferLength, c.length);
    EXPECT_EQ(bus->counters().urbsSubmitted, before.urbsSubmitted + 1);
    EXPECT_EQ(bus->counters().urbsFailed, before.urbsFailed + 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransferOutcomeTest, ::testing::ValuesIn(kOutcomes), caseName);

// --- class requests --------------------------------------------------------

struct ClassCase {
    const char* name;
    bool in;
    UCHAR request;
    USHORT value, index;
    Bytes data;  // OUT: what is sent; IN: the device's reply
    // Both the buffer's size and wLength. An IN reply in `data` may be shorter; OUT data must fit,
    // as the test copies it into a buffer of this size.
    ULONG length;
    const char* wire;
};

// A1 marks a class request to an interface with data coming in, 21 one with data going out. The
// second row asks for 256 bytes, "00 01", and gets 14, which still succeeds.
const ClassCase kClassCases[] = {
    {"InReadsTheReply", true, 0x01, 0x0100, 0x0A00, {0x80, 0xBB, 0x00, 0x00}, 4, "A1 01 00 01 00 0A 04 00"},
    {"InShortReplySucceeds", true, 0x02, 0x0100, 0x0A00, Bytes(14, 0x5A), 256, "A1 02 00 01 00 0A 00 01"},
    {"OutCarriesTheData", false, 0x01, 0x0100, 0x0A00, {0x00, 0xEE, 0x02, 0x00}, 4, "21 01 00 01 00 0A 04 00"},
    {"OutWithoutData", false, 0xF0, 0x0000, 0x0000, {}, 0, "21 F0 00 00 00 00 00 00"},
};

class ClassRequestTest : public UrbTest, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(ClassRequestTest, SendsTheRequestToTheInterface) {
    const ClassCase& c = GetParam();
    Bytes buffer(c.length, 0);
    if (c.in)
        device.classReply = c.data;
    else
        std::copy(c.data.begin(), c.data.end(), buffer.begin());
    // A length of 0 goes with a null buffer, since data() of an empty vector need not be null.
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST urb =
        classRequest(c.in, c.request, c.value, c.index, c.length ? buffer.data() : nullptr, c.length);

    EXPECT_EQ(submit(pdo, &urb), STATUS_SUCCESS);

    EXPECT_EQ(device.wires(), std::vector<std::string>{c.wire});
    ASSERT_EQ(urb.TransferBufferLength, c.data.size());
    if (c.in)
        EXPECT_EQ(hex(std::span(buffer).first(c.data.size())), hex(c.data));
    else
        EXPECT_EQ(hex(device.log.at(0).data), hex(c.data));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClassRequestTest, ::testing::ValuesIn(kClassCases), caseName);

// --- configuration selection -------------------------------------------------

TEST_F(UrbTest, SelectConfigurationFillsEveryRecordFromTheDevice) {
    Bytes copy = device.config;
    PoolUrb urb = selectConfigurationRequest(copy, kAlternatesZero);

    EXPECT_EQ(submit(pdo, urb.get()), STATUS_SUCCESS);

    EXPECT_EQ(device.wires(), std::vector<std::string>{"00 09 01 00 00 00 00 00"});
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
    std::vector<USBD_INTERFACE_INFORMATION*> records = recordsOf(*urb);
    ASSERT_EQ(records.size(), 3u);
    // What the device's descriptors say, in the order of the request. Interface 1 has no endpoints
    // at alternate setting 0, so its record ends up with no pipes.
    const struct {
        UCHAR number, cls, subClass, protocol;
        ULONG pipes;
    } expected[] = {{0, 0x01, 0x01, 0x20, 0}, {1, 0x01, 0x02, 0x20, 0}, {3, 0xFF, 0x00, 0x00, 2}};
    // A set drops duplicates, so its size at the end shows whether two handles were the same.
    std::set<void*> handles = {urb->UrbSelectConfiguration.ConfigurationHandle};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(records[i]->InterfaceNumber, expected[i].number);
        EXPECT_EQ(records[i]->Class, expected[i].cls);
        EXPECT_EQ(records[i]->SubClass, expected[i].subClass);
        EXPECT_EQ(records[i]->Protocol, expected[i].protocol);
        EXPECT_EQ(records[i]->NumberOfPipes, expected[i].pipes);
        handles.insert(records[i]->InterfaceHandle);
    }
    const struct {
        UCHAR address;
        USBD_PIPE_TYPE type;
        USHORT maximumPacketSize;
    } pipes[] = {{0x02, UsbdPipeTypeBulk, 512}, {0x83, UsbdPipeTypeBulk, 512}};
    for (size_t p = 0; p < 2; ++p) {
        const USBD_PIPE_INFORMATION& pipe = pipeOf(*urb, 2, p);
        EXPECT_EQ(pipe.EndpointAddress, pipes[p].address);
        EXPECT_EQ(pipe.PipeType, pipes[p].type);
        EXPECT_EQ(pipe.MaximumPacketSize, pipes[p].maximumPacketSize);
        EXPECT_EQ(pipe.Interval, 0);
        EXPECT_EQ(pipe.MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
        handles.insert(pipe.PipeHandle);
    }
    // One configuration, three interfaces, two pipes: six distinct handles, none null.
    EXPECT_EQ(handles.size(), 6u);
    // A null handle would count as one of the six, so it is ruled out separately.
    EXPECT_EQ(handles.count(nullptr), 0u);
}

TEST_F(UrbTest, SelectConfigurationSetsNonZeroAlternateSettings) {
    Bytes copy = device.config;
    PoolUrb urb = selectConfigurationRequest(copy, {{0, 0}, {1, 1}, {3, 0}});

    EXPECT_EQ(submit(pdo, urb.get()), STATUS_SUCCESS);

    // The device has to be configured before it can take an alternate setting. Interfaces 0 and 3
    // stay at 0 and get no request of their own.
    EXPECT_EQ(device.wires(), (std::vector<std::string>{"00 09 01 00 00 00 00 00", "01 0B 01 00 01 00 00 00"}));
    // Every transfer is followed by the backend's idle hook.
    EXPECT_EQ(device.idleCalls, 2);
    const USBD_PIPE_INFORMATION& pipe = pipeOf(*urb, 1, 0);
    EXPECT_EQ(pipe.EndpointAddress, 0x01);
    EXPECT_EQ(pipe.PipeType, UsbdPipeTypeIsochronous);
    // Bits 11 and 12 of the descriptor's packet size give the extra transactions per microframe,
    // so the pipe reports 1024 * 3 = 3072 and not the raw field.
    EXPECT_EQ(pipe.MaximumPacketSize, 1024 * 3) << "1024 bytes in each of 1 + 2 transactions";
    EXPECT_EQ(pipe.Interval, 1);
}

TEST_F(UrbTest, SelectConfigurationBuildsPipesFromTheBusCopyNotTheCallers) {
    // The caller's copy says other endpoints; only its bConfigurationValue counts.
    std::vector<Bytes> lies = audioLikeDescriptors();
    // Two endpoints replace two, so the records keep their size and the request stays well formed;
    // only address, type, packet size and interval are false.
    lies[7] = endpointDescriptor(0x04, 0x03, 8, 9);
    lies[8] = endpointDescriptor(0x85, 0x03, 8, 9);
    Bytes copy = configuration(lies);
    PoolUrb urb = selectConfigurationRequest(copy, kAlternatesZero);

    EXPECT_EQ(submit(pdo, urb.get()), STATUS_SUCCESS);

    EXPECT_EQ(pipeOf(*urb, 2, 0).EndpointAddress, 0x02);
    EXPECT_EQ(pipeOf(*urb, 2, 0).PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(pipeOf(*urb, 2, 1).EndpointAddress, 0x83);
    EXPECT_EQ(pipeOf(*urb, 2, 1).MaximumPacketSize, 512);
}

TEST_F(UrbTest, SelectConfigurationRefusesMalformedRequestsWithoutTouchingTheDevice) {
    using Damage = std::function<void(URB&, std::vector<USBD_INTERFACE_INFORMATION*>&)>;
    // Each row spoils a request that is otherwise good. A record takes 24 bytes plus 24 for each
    // pipe, so interface 3 with its two pipes has 72; a length of 70 fits no number of pipes, and
    // a single pipe would need 48.
    const struct {
        const char* name;
        Damage damage;
    } cases[] = {
        {"RecordRunsPastTheUrb", [](URB& u, auto&) { u.UrbHeader.Length -= 24; }},
        {"BytesLeftAfterTheLastRecord", [](URB& u, auto&) { u.UrbHeader.Length -= 8; }},
        {"RecordLengthIsNotARecordSize", [](URB&, auto& r) { r[2]->Length = 70; }},
        {"RecordLengthDisagreesWithItsPipes", [](URB&, auto& r) { r[2]->NumberOfPipes = 1; }},
        {"InterfaceTheDeviceLacks", [](URB&, auto& r) { r[0]->InterfaceNumber = 2; }},
        {"AlternateTheDeviceLacks", [](URB&, auto& r) { r[1]->AlternateSetting = 7; }},
        {"SameInterfaceTwice", [](URB&, auto& r) { r[1]->InterfaceNumber = 0; }},
        {"NoRecords", [](URB& u, auto&) { u.UrbHeader.Length = offsetof(_URB_SELECT_CONFIGURATION, Interface); }},
        {"OtherConfigurationValue",
         [](URB& u, auto&) { u.UrbSelectConfiguration.ConfigurationDescriptor->bConfigurationValue = 2; }},
        // Interface 3 described with one endpoint: the record has no room for the device's two.
        {"RecordTooSmallForTheDevicesEndpoints",
         [](URB& u, auto& r) {
             // All three fields are lowered together, the record from 72 to 48 bytes and from 2
             // pipes to 1, so the request agrees with itself and can be refused only by comparison
             // with the device's configuration.
             u.UrbHeader.Length -= 24;
             r[2]->Length -= 24;
             r[2]->NumberOfPipes = 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both are made anew for each case, because a damage function may write to the
        // configuration descriptor as well as to the records.
        Bytes copy = device.config;
        PoolUrb urb = selectConfigurationRequest(copy, kAlternatesZero);
        std::vector<USBD_INTERFACE_INFORMATION*> records = recordsOf(*urb);
        c.damage(*urb, records);

        EXPECT_EQ(submit(pdo, urb.get()), STATUS_INVALID_PARAMETER);

        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
        EXPECT_TRUE(device.log.empty()) << device.wires().front();
        device.log.clear();
    }
}

TEST_F(UrbTest, SelectConfigurationStallKeepsThePreviousConfiguration) {
    PoolUrb first = configure();
    const USBD_PIPE_HANDLE bulk = pipeOf(*first, 2, 0).PipeHandle;
    // The stall hits SET_CONFIGURATION itself, so the device never took the new configuration and
    // the pipe issued under the first one must still work.
    device.fail(0x00, 0x09, TransferResult::Stall);
    Bytes copy = device.config;
    PoolUrb second = selectConfigurationRequest(copy, kAlternatesZero);

    EXPECT_EQ(submit(pdo, second.get()), STATUS_UNSUCCESSFUL);

    EXPECT_EQ(second->UrbHeader.Status, USBD_STATUS_STALL_PID);
    device.answer = nullptr;
    EXPECT_EQ(resetPipe(bulk), STATUS_SUCCESS);
}

TEST_F(UrbTest, FailedAlternateSettingAfterSetConfigurationLeavesNoPipes) {
    PoolUrb first = configure();
    const USBD_PIPE_HANDLE bulk = pipeOf(*first, 2, 0).PipeHandle;
    // SET_CONFIGURATION passes and only SET_INTERFACE stalls, so this selection fails half way,
    // unlike a stalled SET_CONFIGURATION, which leaves the earlier pipes in place.
    device.fail(0x01, 0x0B, TransferResult::Stall);
    Bytes copy = device.config;
    PoolUrb second = selectConfigurationRequest(copy, {{0, 0}, {1, 1}, {3, 0}});

    EXPECT_EQ(submit(pdo, second.get()), STATUS_UNSUCCESSFUL);

    // The device took the new configuration, so the old pipes are gone too.
    EXPECT_EQ(device.wires(), (std::vector<std::string>{"00 09 01 00 00 00 00 00", "01 0B 01 00 01 00 00 00"}));
    USBD_STATUS usbd = 0;
    EXPECT_EQ(resetPipe(bulk, &usbd), STATUS_INVALID_HANDLE);
    EXPECT_EQ(usbd, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(UrbTest, UnconfigureSendsSetConfigurationZeroAndRetiresEveryHandle) {
    PoolUrb configured = configure();
    _URB_SELECT_CONFIGURATION urb = unconfigureRequest();

    EXPECT_EQ(submit(pdo, &urb), STATUS_SUCCESS);

    EXPECT_EQ(device.wires(), std::vector<std::string>{"00 09 00 00 00 00 00 00"});
    // The two retired handles are reported differently: a dead pipe handle gives
    // STATUS_INVALID_HANDLE, a dead configuration handle STATUS_INVALID_PARAMETER.
    EXPECT_EQ(resetPipe(pipeOf(*configured, 2, 1).PipeHandle), STATUS_INVALID_HANDLE);
    SelectInterfaceRequest select(configured->UrbSelectConfiguration.ConfigurationHandle, 1, 1, 1);
    EXPECT_EQ(submit(pdo, select.urb()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(device.log.size(), 1u);
}

TEST_F(UrbTest, SelectionAllocationFailuresChangeNothing) {
    PoolUrb first = configure();
    const USBD_PIPE_HANDLE bulk = pipeOf(*first, 2, 0).PipeHandle;
    // Allocation 1 is the request packet; from 2 on they are the bus's.
    for (uint64_t nth = 2;; ++nth) {
        SCOPED_TRACE("failing allocation " + std::to_string(nth));
        Bytes copy = device.config;
        PoolUrb urb = selectConfigurationRequest(copy, {{0, 0}, {1, 1}, {3, 0}});
        // Set after the request is built, so that only allocations made while submitting are
        // counted.
        km::pool::failAllocation(nth);
        const NTSTATUS status = submit(pdo, urb.get());
        const bool fired = km::pool::failureFired();
        km::pool::failAllocation(0);
        if (!fired) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_INSUFFICIENT_RESOURCES);
        // An empty log means that the failing allocations come before the first request to the
        // device. That is why a failure can leave the old configuration in force, which the pipe
        // reset below checks.
        EXPECT_TRUE(device.log.empty());
        EXPECT_EQ(resetPipe(bulk), STATUS_SUCCESS);
        // That reset reached the device and logged a request, which the next round's check would
        // trip over.
        device.log.clear();
        ASSERT_LT(nth, 10u);
    }
}

// --- interface selection ------------------------------------------------------

TEST_F(UrbTest, SelectInterfaceIssuesNewPipesAndRetiresTheOldOnes) {
    PoolUrb configured = configure();
    USBD_CONFIGURATION_HANDLE handle = configured->UrbSelectConfiguration.ConfigurationHandle;
    const USBD_PIPE_HANDLE bulk = pipeOf(*configured, 2, 0).PipeHandle;

    SelectInterfaceRequest open(handle, 1, 1, 1);
    EXPECT_EQ(submit(pdo, open.urb()), STATUS_SUCCESS);
    SelectInterfaceRequest close(handle, 1, 0, 0);
    EXPECT_EQ(submit(pdo, close.urb()), STATUS_SUCCESS);

    EXPECT_EQ(device.wires(), (std::vector<std::string>{"01 0B 01 00 01 00 00 00", "01 0B 00 00 01 00 00 00"}));
    const _URB_SELECT_INTERFACE& opened = open.request();
    EXPECT_EQ(opened.Hdr.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(opened.Interface.NumberOfPipes, 1u);
    EXPECT_EQ(opened.Interface.Class, 0x01);
    EXPECT_EQ(opened.Interface.SubClass, 0x02);
    EXPECT_NE(opened.Interface.InterfaceHandle, nullptr);
    EXPECT_EQ(open.pipe(0).EndpointAddress, 0x01);
    EXPECT_EQ(open.pipe(0).MaximumPacketSize, 3072);
    EXPECT_EQ(open.pipe(0).PipeType, UsbdPipeTypeIsochronous);
    EXPECT_NE(open.pipe(0).PipeHandle, nullptr);
    EXPECT_EQ(close.request().Interface.NumberOfPipes, 0u);

    device.log.clear();
    // Of these two resets only the second reaches the device, so the log holds a single
    // CLEAR_FEATURE, for endpoint 0x02.
    EXPECT_EQ(resetPipe(open.pipe(0).PipeHandle), STATUS_INVALID_HANDLE) << "alternate setting 1 was left";
    EXPECT_EQ(resetPipe(bulk), STATUS_SUCCESS) << "another interface's pipes stay";
    EXPECT_EQ(device.wires(), std::vector<std::string>{"02 01 00 00 02 00 00 00"});
}

TEST_F(UrbTest, SelectInterfaceStallKeepsTheCurrentSetting) {
    PoolUrb configured = configure();
    USBD_CONFIGURATION_HANDLE handle = configured->UrbSelectConfiguration.ConfigurationHandle;
    SelectInterfaceRequest open(handle, 1, 1, 1);
    ASSERT_EQ(submit(pdo, open.urb()), STATUS_SUCCESS);
    // Set only after setting 1 was taken, so the stall hits the change back to 0 and the pipe of
    // setting 1 has to stay usable.
    device.fail(0x01, 0x0B, TransferResult::Stall);

    SelectInterfaceRequest close(handle, 1, 0, 0);
    EXPECT_EQ(submit(pdo, close.urb()), STATUS_UNSUCCESSFUL);

    EXPECT_EQ(close.request().Hdr.Status, USBD_STATUS_STALL_PID);
    device.answer = nullptr;
    EXPECT_EQ(resetPipe(open.pipe(0).PipeHandle), STATUS_SUCCESS);
}

TEST_F(UrbTest, SelectInterfaceRefusesWhatItCannotFill) {
    PoolUrb configured = configure();
    USBD_CONFIGURATION_HANDLE handle = configured->UrbSelectConfiguration.ConfigurationHandle;
    // Setting 1 of interface 1 has one endpoint, so a room of 1 gives a fitting record of 24 + 24
    // = 48 bytes. A room of 0 is too little, a length of 30 is not 24 plus a multiple of 24, and
    // 48 + 24 runs beyond the URB.
    const struct {
        const char* name;
        USBD_CONFIGURATION_HANDLE configuration;
        UCHAR number, alternate;
        ULONG room;  // pipes the record has room for
        std::function<void(_URB_SELECT_INTERFACE&)> damage;
    } cases[] = {
        {"RecordTooShortForTheEndpoints", handle, 1, 1, 0, nullptr},
        {"RecordLengthIsNotARecordSize", handle, 1, 1, 1, [](auto& r) { r.Interface.Length = 30; }},
        {"RecordRunsPastTheUrb", handle, 1, 1, 1, [](auto& r) { r.Interface.Length += 24; }},
        {"UnknownConfigurationHandle", kMadeUpHandle, 1, 1, 1, nullptr},
        {"NoConfigurationHandle", nullptr, 1, 1, 1, nullptr},
        {"AlternateTheDeviceLacks", handle, 1, 2, 1, nullptr},
        {"InterfaceNotInTheConfiguration", handle, 2, 0, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SelectInterfaceRequest select(c.configuration, c.number, c.alternate, c.room);
        if (c.damage) c.damage(select.request());

        EXPECT_EQ(submit(pdo, select.urb()), STATUS_INVALID_PARAMETER);

        EXPECT_EQ(select.request().Hdr.Status, USBD_STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(device.log.empty());
        // One case that reaches the device must not make the later ones fail too.
        device.log.clear();
    }
}

TEST_F(UrbTest, SelectInterfaceRefusesAnInterfaceLeftOutOfTheConfiguration) {
    // Interface 1 and its setting 1 exist on the device, and the configuration handle is valid;
    // the refusal rests only on the interface not having been selected.
    PoolUrb configured = configure({{0, 0}, {3, 0}});
    SelectInterfaceRequest select(configured->UrbSelectConfiguration.ConfigurationHandle, 1, 1, 1);

    EXPECT_EQ(submit(pdo, select.urb()), STATUS_INVALID_PARAMETER);

    EXPECT_TRUE(device.log.empty());
}

// --- pipe reset -----------------------------------------------------------------

TEST_F(UrbTest, ResetPipeClearsTheEndpointHalt) {
    PoolUrb configured = configure();
    USBD_STATUS usbd = 0;

    EXPECT_EQ(resetPipe(pipeOf(*configured, 2, 1).PipeHandle, &usbd), STATUS_SUCCESS);

    EXPECT_EQ(usbd, USBD_STATUS_SUCCESS);
    // A CLEAR_FEATURE to an endpoint (02 01) with feature 0, the halt. The index is the full
    // endpoint address, so IN endpoint 3 is 83 with its direction bit.
    EXPECT_EQ(device.wires(), std::vector<std::string>{"02 01 00 00 83 00 00 00"});
}

TEST_F(UrbTest, ResetPipeRefusesHandlesItDidNotIssue) {
    EXPECT_EQ(resetPipe(kMadeUpHandle), STATUS_INVALID_HANDLE) << "before any configuration";
    PoolUrb configured = configure();
    // The configuration handle is one the bus issued, but not for a pipe, so handles of different
    // kinds must not be interchangeable. The cast gives the list a single element type, void*.
    for (USBD_PIPE_HANDLE handle :
         {static_cast<void*>(nullptr), kMadeUpHandle, configured->UrbSelectConfiguration.ConfigurationHandle}) {
        USBD_STATUS usbd = 0;
        EXPECT_EQ(resetPipe(handle, &usbd), STATUS_INVALID_HANDLE) << handle;
        EXPECT_EQ(usbd, USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    EXPECT_TRUE(device.log.empty());
}

// --- what every URB is checked for ---------------------------------------------

TEST_F(UrbTest, MalformedUrbsAreRefusedBeforeTheDeviceHearsAnything) {
    uint8_t buffer[18] = {};
    // The short lengths lie below the fixed part of their record: 40 bytes for a configuration
    // selection or a pipe reset, 56 for an interface selection, 136 for the control requests, 128
    // for bulk and 152 for isochronous transfers. Most are one byte short. With 152 + 12 there is
    // room for one packet entry.
    const struct {
        const char* name;
        USHORT function;
        size_t length;  // Hdr.Length
        // Null leaves everything after the header zero, which is how the last two rows get a null
        // pipe handle.
        std::function<void(URB&)> fill;
        USBD_STATUS usbd;
        NTSTATUS status;
    } cases[] = {
        {"UnknownFunction", 0x0002, 136, nullptr, USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_DEVICE_REQUEST},
        {"FunctionBeyondTheTable", 0xFFFF, 136, nullptr, USBD_STATUS_INVALID_URB_FUNCTION,
         STATUS_INVALID_DEVICE_REQUEST},
        {"ShortSelectConfiguration", URB_FUNCTION_SELECT_CONFIGURATION, 39, nullptr, USBD_STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        {"ShortSelectInterface", URB_FUNCTION_SELECT_INTERFACE, 55, nullptr, USBD_STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        {"ShortDescriptorRequest", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 135, nullptr, USBD_STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        {"ShortInterfaceDescriptorRequest", URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, 40, nullptr,
         USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"ShortEndpointDescriptorRequest", URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT, 24, nullptr,
         USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"ShortClassRequest", URB_FUNCTION_CLASS_INTERFACE, 135, nullptr, USBD_STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        {"ShortPipeReset", URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 39, nullptr, USBD_STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        {"DescriptorLengthWithoutBuffer", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 136,
         [](URB& u) { u.UrbControlDescriptorRequest.TransferBufferLength = 18; }, USBD_STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        {"DescriptorLengthBeyondAControlTransfer", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 136,
         [&](URB& u) {
             u.UrbControlDescriptorRequest.TransferBuffer = buffer;
             // One more than 65535, the most a 16-bit wLength can ask for. `buffer` has only 18
             // bytes, so the refusal must come before any data moves.
             u.UrbControlDescriptorRequest.TransferBufferLength = 0x10000;
         },
         USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"ClassRequestWithMemoryDescriptorList", URB_FUNCTION_CLASS_INTERFACE, 136,
         [&](URB& u) {
             u.UrbControlVendorClassRequest.TransferBuffer = buffer;
             u.UrbControlVendorClassRequest.TransferBufferLength = 4;
             // Any non-null pointer will do here, and this one points at no real list, so the URB
             // must be refused without following it.
             u.UrbControlVendorClassRequest.TransferBufferMDL = reinterpret_cast<PMDL>(buffer);
         },
         USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"ClassRequestLinkedToAnother", URB_FUNCTION_CLASS_INTERFACE, 136,
         [](URB& u) { u.UrbControlVendorClassRequest.UrbLink = &u; }, USBD_STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        // The schedule's own refusals, completed at once outside a completion
        // routine (tests/usb_iso has the rest).
        {"ShortBulkTransfer", URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 127, nullptr, USBD_STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        {"ShortIsochronousTransfer", URB_FUNCTION_ISOCH_TRANSFER, 151, nullptr, USBD_STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        {"BulkTransferOnNoPipe", URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 128, nullptr, USBD_STATUS_INVALID_PIPE_HANDLE,
         STATUS_INVALID_HANDLE},
        {"IsochronousTransferOnNoPipe", URB_FUNCTION_ISOCH_TRANSFER, 152 + 12, nullptr, USBD_STATUS_INVALID_PIPE_HANDLE,
         STATUS_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 64-bit elements give the alignment the URB's pointers need, and a new zeroed block each
        // round keeps the cases apart.
        std::vector<uint64_t> storage(32, 0);  // 256 bytes, more than any record here
        auto& urb = *reinterpret_cast<URB*>(storage.data());
        urb.UrbHeader.Length = USHORT(c.length);
        urb.UrbHeader.Function = c.function;
        // Must be overwritten even when the URB is refused; the starting value matches none of the
        // expected ones.
        urb.UrbHeader.Status = USBD_STATUS_PENDING;
        if (c.fill) c.fill(urb);

        EXPECT_EQ(submit(pdo, &urb), c.status) << km::statusName(c.status);

        EXPECT_EQ(urb.UrbHeader.Status, c.usbd);
        EXPECT_TRUE(device.log.empty());
    }
}

TEST_F(UrbTest, OtherRequestsAreRefusedButPlugAndPlayAndPowerPassThrough) {
    // The submit code is accepted only as an internal device control: the first row sends the same
    // code as a user one and is refused. The third row has the right code and major function but
    // carries no URB.
    const struct {
        const char* name;
        UCHAR major;
        ULONG code;
        NTSTATUS status;
    } cases[] = {
        {"SubmitAsUserDeviceControl", IRP_MJ_DEVICE_CONTROL, IOCTL_INTERNAL_USB_SUBMIT_URB,
         STATUS_INVALID_DEVICE_REQUEST},
        {"OtherInternalControlCode", IRP_MJ_INTERNAL_DEVICE_CONTROL, CTL_CODE(FILE_DEVICE_USB, 1, METHOD_NEITHER, 0),
         STATUS_INVALID_DEVICE_REQUEST},
        {"SubmitWithoutUrb", IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_SUBMIT_URB, STATUS_INVALID_PARAMETER},
        {"Create", IRP_MJ_CREATE, 0, STATUS_INVALID_DEVICE_REQUEST},
        {"PlugAndPlay", IRP_MJ_PNP, 0, STATUS_SUCCESS},
        {"Power", IRP_MJ_POWER, 0, STATUS_SUCCESS},
    };
    for (const auto& c : cases) EXPECT_EQ(sendRequest(pdo, c.major, c.code), c.status) << c.name;
    EXPECT_TRUE(device.log.empty());
}

TEST_F(UrbTest, UrbPassedDownThroughAFunctionDriverReachesTheDevice) {
    FunctionStack stack(pdo);
    uint8_t buffer[18] = {};
    _URB_CONTROL_DESCRIPTOR_REQUEST urb =
        descriptorRequest(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1, 0, 0, buffer, sizeof buffer);

    EXPECT_EQ(submit(stack.top(), &urb), STATUS_SUCCESS);
    EXPECT_EQ(sendRequest(stack.top(), IRP_MJ_PNP), STATUS_SUCCESS);

    EXPECT_EQ(urb.TransferBufferLength, 18u);
    EXPECT_EQ(hex(buffer), hex(device.device));
}

TEST(UsbdStatusMapping, EachUsbdStatusHasOneKernelStatus) {
    // The last two rows are values without an entry of their own, where the top bits decide:
    // 0xC0ABC000 has them set and becomes STATUS_UNSUCCESSFUL, 0x00000042 has them clear and
    // becomes STATUS_SUCCESS.
    const struct {
        USBD_STATUS usbd;
        NTSTATUS status;
    } rows[] = {
        {USBD_STATUS_SUCCESS, STATUS_SUCCESS},
        {USBD_STATUS_PENDING, STATUS_PENDING},
        {USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL},
        {USBD_STATUS_DEV_NOT_RESPONDING, STATUS_DEVICE_DATA_ERROR},
        {USBD_STATUS_CRC, STATUS_DEVICE_DATA_ERROR},
        {USBD_STATUS_BUFFER_OVERRUN, STATUS_DEVICE_DATA_ERROR},
        {USBD_STATUS_ERROR_SHORT_TRANSFER, STATUS_DEVICE_DATA_ERROR},
        {USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, STATUS_DEVICE_DATA_ERROR},
        {USBD_STATUS_ISOCH_REQUEST_FAILED, STATUS_DEVICE_DATA_ERROR},
        {USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_DEVICE_REQUEST},
        {USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {USBD_STATUS_BAD_START_FRAME, STATUS_INVALID_PARAMETER},
        {USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_HANDLE},
        {USBD_STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},
        {USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED},
        {USBD_STATUS_CANCELED, STATUS_CANCELLED},
        {USBD_STATUS(0xC0ABC000u), STATUS_UNSUCCESSFUL},  // an error the table lacks stays an error
        {USBD_STATUS(0x00000042), STATUS_SUCCESS},
    };
    // Compared by name, so that a mismatch prints two readable statuses instead of two numbers.
    for (const auto& row : rows)
        EXPECT_STREQ(km::statusName(usb::statusForUsbd(row.usbd)), km::statusName(row.status))
            << std::hex << "USBD status 0x" << ULONG(row.usbd);
}

}  // namespace
}  // namespace usbtest
