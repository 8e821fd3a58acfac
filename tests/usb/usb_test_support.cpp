// Test support for the USB platform; see usb_test_support.h.
#include "tests/usb/usb_test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

namespace usbtest {

// Each byte becomes two uppercase digits, with a space before every one but the first, so 80 06
// has no stray space at either end. An empty span gives an empty string.
std::string hex(std::span<const uint8_t> bytes) {
    std::string text;
    char byte[4];
    for (uint8_t b : bytes) {
        std::snprintf(byte, sizeof byte, "%02X", b);
        if (!text.empty()) text += ' ';
        text += byte;
    }
    return text;
}

std::string wire(const usb::SetupPacket& s) {
    // The 16-bit fields go low byte first: wValue 0x0200 becomes 00 02 and wLength 9 becomes 09
    // 00.
    const uint8_t bytes[8] = {
        s.bmRequestType,        s.bRequest,         uint8_t(s.wValue),      uint8_t(s.wValue >> 8), uint8_t(s.wIndex),
        uint8_t(s.wIndex >> 8), uint8_t(s.wLength), uint8_t(s.wLength >> 8)};
    return hex(bytes);
}

Bytes interfaceDescriptor(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls, uint8_t subClass,
                          uint8_t protocol) {
    return {9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alternate, endpoints, cls, subClass, protocol, 0};
}

Bytes endpointDescriptor(uint8_t address, uint8_t attributes, uint16_t maxPacketSize, uint8_t interval) {
    return {7,          USB_ENDPOINT_DESCRIPTOR_TYPE, address,
            attributes, uint8_t(maxPacketSize),       uint8_t(maxPacketSize >> 8),
            interval};
}

Bytes configuration(const std::vector<Bytes>& descriptors, uint8_t value) {
    // The zeros at offsets 2 to 4 hold the places of wTotalLength and bNumInterfaces, which are
    // known only after the loop.
    Bytes bytes = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 0, value, 0, 0x80, 50};
    // A set, because alternate settings repeat their interface number. audioLikeDescriptors() has
    // four interface descriptors but only the numbers 0, 1 and 3, so the count is 3.
    std::set<uint8_t> interfaces;
    for (const Bytes& d : descriptors) {
        bytes.insert(bytes.end(), d.begin(), d.end());
        if (d.size() >= 3 && d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) interfaces.insert(d[2]);
    }
    // Taken after everything is appended, header included. For audioLikeDescriptors() that is 9 +
    // 73 = 82 bytes, stored as 52 00.
    bytes[2] = uint8_t(bytes.size());
    bytes[3] = uint8_t(bytes.size() >> 8);
    bytes[4] = uint8_t(interfaces.size());
    return bytes;
}

size_t offsetOf(const std::vector<Bytes>& descriptors, size_t index) {
    // Starts past the 9-byte header that configuration() puts in front. For
    // audioLikeDescriptors(), index 4 gives 9 + 9 + 8 + 9 + 9 = 44. The index must not exceed the
    // number of descriptors.
    size_t offset = 9;
    for (size_t i = 0; i < index; ++i) offset += descriptors[i].size();
    return offset;
}

Bytes deviceDescriptor(uint16_t vendor, uint16_t product) {
    return {18,
            USB_DEVICE_DESCRIPTOR_TYPE,
            0x00,
            0x02,
            0xEF,
            0x02,
            0x01,
            64,
            uint8_t(vendor),
            uint8_t(vendor >> 8),
            uint8_t(product),
            uint8_t(product >> 8),
            0x00,
            0x01,
            1,
            2,
            3,
            1};
}

std::vector<Bytes> audioLikeDescriptors() {
    return {
        interfaceDescriptor(0, 0, 0, 0x01, 0x01, 0x20),
        {8, USB_CS_INTERFACE_DESCRIPTOR_TYPE, 0x0A, 0x28, 0x03, 0x07, 0x00, 0x00},  // a clock source
        interfaceDescriptor(1, 0, 0, 0x01, 0x02, 0x20),
        interfaceDescriptor(1, 1, 1, 0x01, 0x02, 0x20),
        endpointDescriptor(0x01, 0x05, 0x1400, 1),  // 1024 bytes, 2 additional transactions
        {8, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
        interfaceDescriptor(3, 0, 2, 0xFF, 0x00, 0x00),
        endpointDescriptor(0x02, 0x02, 512, 0),
        endpointDescriptor(0x83, 0x02, 512, 0),
    };
}

usb::ControlOutcome FakeDevice::control(const usb::SetupPacket& setup, std::span<uint8_t> data) {
    // Logged before anything is answered, so requests that stall or that `answer` takes over show
    // up in wires() too. An IN request is logged without data, since its buffer has yet to be
    // filled.
    log.push_back({setup, setup.isIn() ? Bytes{} : Bytes(data.begin(), data.end())});
    // An empty optional from `answer` means "not mine" and falls through to the canned replies, so
    // a test can override one request and leave the rest working.
    if (answer)
        if (std::optional<usb::ControlOutcome> outcome = answer(setup, data)) return *outcome;
    // Copies no more than the host asked for and reports the count as Ok. A 9-byte read of the
    // 82-byte configuration returns just its header; an empty classReply succeeds with 0 bytes.
    auto reply = [&](const Bytes& bytes) {
        const size_t n = std::min(bytes.size(), data.size());
        std::copy_n(bytes.begin(), n, data.begin());
        return usb::ControlOutcome{usb::TransferResult::Ok, uint32_t(n)};
    };
    // Bits 5 and 6 of bmRequestType give the request type: 0x00 is standard, 0x20 class, 0x40
    // vendor.
    const uint8_t type = setup.bmRequestType & 0x60;
    if (setup.bmRequestType == 0x80 && setup.bRequest == 0x06) {
        if ((setup.wValue >> 8) == USB_DEVICE_DESCRIPTOR_TYPE) return reply(device);
        // The whole wValue is compared, so only configuration index 0 matches: 0x0200 is answered,
        // 0x0201 stalls. The device descriptor test above looks at the high byte alone.
        if (setup.wValue == USB_CONFIGURATION_DESCRIPTOR_TYPE << 8) return reply(config);
        return {usb::TransferResult::Stall, 0};
    }
    if (type == 0x00 && !setup.isIn())
        return {usb::TransferResult::Ok, 0};  // SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE
    if (type == 0x20)
        return setup.isIn() ? reply(classReply) : usb::ControlOutcome{usb::TransferResult::Ok, setup.wLength};
    // What is left is vendor requests and standard IN requests other than the descriptor reads
    // above.
    return {usb::TransferResult::Stall, 0};
}

void FakeDevice::idle() {
    // Counted before the callback runs, so onIdle can use idleCalls to tell which round it is in.
    ++idleCalls;
    if (onIdle) onIdle();
}

std::vector<std::string> FakeDevice::wires() const {
    std::vector<std::string> out;
    for (const Sent& sent : log) out.push_back(wire(sent.setup));
    return out;
}

void FakeDevice::fail(uint8_t bmRequestType, uint8_t bRequest, usb::TransferResult result) {
    // Takes the single `answer` slot, so a second fail() replaces the first. The values are
    // captured by copy because the lambda outlives this call.
    answer = [=](const usb::SetupPacket& setup, std::span<uint8_t>) -> std::optional<usb::ControlOutcome> {
        if (setup.bmRequestType == bmRequestType && setup.bRequest == bRequest) return usb::ControlOutcome{result, 0};
        return std::nullopt;
    };
}

// Numbers start at 1 and follow the order of first sight. A removal finds the pointer its arrival
// stored and so gets the same number: "arrived 2" pairs with "removed 2".
int RecordingListener::number(PDEVICE_OBJECT physicalDevice) {
    auto it = std::find(seen_.begin(), seen_.end(), physicalDevice);
    if (it == seen_.end()) {
        seen_.push_back(physicalDevice);
        return int(seen_.size());
    }
    return int(it - seen_.begin()) + 1;
}

void RecordingListener::deviceArrived(PDEVICE_OBJECT physicalDevice) {
    // Recorded before the callback, so events that onArrived itself sets off come later in the
    // list.
    events.push_back("arrived " + std::to_string(number(physicalDevice)));
    arrived.push_back(physicalDevice);
    if (onArrived) onArrived(physicalDevice);
}

void RecordingListener::deviceRemoved(PDEVICE_OBJECT physicalDevice) {
    events.push_back("removed " + std::to_string(number(physicalDevice)));
    removed.push_back(physicalDevice);
    if (onRemoved) onRemoved(physicalDevice);
}

namespace {

// Builds a packet with its own event and status block, then rewrites the next stack location to
// carry the wanted major function and the URB. Both live in this stack frame, so the packet has to
// complete before the function returns.
NTSTATUS send(PDEVICE_OBJECT target, UCHAR majorFunction, ULONG ioControlCode, void* urb) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    status.Status = STATUS_PENDING;
    PIRP irp = IoBuildDeviceIoControlRequest(ioControlCode, target, nullptr, 0, nullptr, 0, TRUE, &done, &status);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    // The next location is the one the target will see, so it must be filled in before
    // IoCallDriver. After that call the packet may already be freed, and only `done` and `status`
    // are read.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = majorFunction;
    next->Parameters.Others.Argument1 = urb;
    const NTSTATUS returned = IoCallDriver(target, irp);
    // The synchronous functions complete before IoCallDriver returns; a
    // pending packet here would be a fault of the bus.
    EXPECT_NE(returned, STATUS_PENDING);
    // Reads the event without waiting, so a request that did not complete fails the test instead
    // of hanging it.
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    EXPECT_EQ(returned, status.Status);
    return status.Status;
}

}  // namespace

NTSTATUS submit(PDEVICE_OBJECT target, void* urb) {
    return send(target, IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
}

NTSTATUS sendRequest(PDEVICE_OBJECT target, UCHAR majorFunction, ULONG ioControlCode) {
    return send(target, majorFunction, ioControlCode, nullptr);
}

_URB_CONTROL_DESCRIPTOR_REQUEST descriptorRequest(USHORT function, UCHAR type, UCHAR index, USHORT languageId,
                                                  void* buffer, ULONG length) {
    _URB_CONTROL_DESCRIPTOR_REQUEST r{};
    r.Hdr.Length = sizeof r;
    r.Hdr.Function = function;
    r.Hdr.Status = USBD_STATUS_PENDING;
    r.TransferBuffer = buffer;
    r.TransferBufferLength = length;
    r.Index = index;
    r.DescriptorType = type;
    r.LanguageId = languageId;
    return r;
}

_URB_CONTROL_VENDOR_OR_CLASS_REQUEST classRequest(bool in, UCHAR request, USHORT value, USHORT index, void* buffer,
                                                  ULONG length) {
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST r{};
    r.Hdr.Length = sizeof r;
    r.Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
    r.Hdr.Status = USBD_STATUS_PENDING;
    // An IN transfer may bring less than the buffer holds; the short-transfer flag keeps that from
    // counting as an error.
    r.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_TRANSFER_DIRECTION_OUT;
    r.TransferBuffer = buffer;
    r.TransferBufferLength = length;
    r.Request = request;
    r.Value = value;
    r.Index = index;
    return r;
}

_URB_PIPE_REQUEST resetPipeRequest(USBD_PIPE_HANDLE pipe) {
    _URB_PIPE_REQUEST r{};
    r.Hdr.Length = sizeof r;
    r.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    r.Hdr.Status = USBD_STATUS_PENDING;
    r.PipeHandle = pipe;
    return r;
}

_URB_SELECT_CONFIGURATION unconfigureRequest() {
    _URB_SELECT_CONFIGURATION r{};
    // The length stops where the interface records would begin, and the zeroed descriptor pointer
    // stays null, which is how a driver asks for the unconfigured state. recordsOf() finds no
    // records in such a URB.
    r.Hdr.Length = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    r.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    r.Hdr.Status = USBD_STATUS_PENDING;
    return r;
}

// The interface descriptors are found inside `config` and handed on as pointers, so `config` must
// stay alive and unresized while the URB is in use. The returned PoolUrb owns the block.
PoolUrb selectConfigurationRequest(Bytes& config, const std::vector<std::pair<int, int>>& settings) {
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (auto [number, alternate] : settings) {
        // The three -1 arguments match any class, subclass and protocol, leaving number and
        // alternate setting to decide.
        PUSB_INTERFACE_DESCRIPTOR interface =
            USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, number, alternate, -1, -1, -1);
        EXPECT_NE(interface, nullptr) << "interface " << number << " alternate " << alternate;
        list.push_back({interface, nullptr});
    }
    // An entry with a null descriptor ends the list.
    list.push_back({nullptr, nullptr});
    return PoolUrb(USBD_CreateConfigurationRequestEx(descriptor, list.data()));
}

std::vector<USBD_INTERFACE_INFORMATION*> recordsOf(URB& urb) {
    std::vector<USBD_INTERFACE_INFORMATION*> records;
    auto* bytes = reinterpret_cast<uint8_t*>(&urb);
    for (size_t offset = offsetof(_URB_SELECT_CONFIGURATION, Interface); offset < urb.UrbHeader.Length;) {
        auto* record = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(bytes + offset);
        records.push_back(record);
        // A zero length would keep the offset where it is and loop forever. The record itself is
        // still returned, so a test can see it.
        if (record->Length == 0) break;
        offset += record->Length;
    }
    return records;
}

SelectInterfaceRequest::SelectInterfaceRequest(USBD_CONFIGURATION_HANDLE configuration, UCHAR interfaceNumber,
                                               UCHAR alternate, ULONG pipes)
    : storage_((selectInterfaceUrbSize(pipes) + 7) / 8) {
    // The storage is made of 64-bit words for alignment, with the byte size rounded up: 45 bytes
    // would take 6 words. The lengths set below are the exact sizes, not the rounded one.
    _URB_SELECT_INTERFACE& r = request();
    r.Hdr.Length = USHORT(selectInterfaceUrbSize(pipes));
    r.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    r.Hdr.Status = USBD_STATUS_PENDING;
    r.ConfigurationHandle = configuration;
    r.Interface.Length = USHORT(interfaceInformationSize(pipes));
    r.Interface.InterfaceNumber = interfaceNumber;
    r.Interface.AlternateSetting = alternate;
}

namespace {

NTSTATUS passDown(PDEVICE_OBJECT device, PIRP irp) {
    // The lower driver gets this same stack location, so the URB pointer and control code reach it
    // untouched. The device extension holds nothing but the pointer to the lower device.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(*static_cast<PDEVICE_OBJECT*>(device->DeviceExtension), irp);
}

}  // namespace

FunctionStack::FunctionStack(PDEVICE_OBJECT physicalDevice) {
    for (PDRIVER_DISPATCH& routine : driver_.MajorFunction) routine = passDown;
    EXPECT_EQ(IoCreateDevice(&driver_, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_KS, 0, FALSE, &device_),
              STATUS_SUCCESS);
    // The returned device is the one directly beneath. passDown() reads it from the extension, and
    // the destructor needs it for detaching.
    lower_ = IoAttachDeviceToDeviceStack(device_, physicalDevice);
    *static_cast<PDEVICE_OBJECT*>(device_->DeviceExtension) = lower_;
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
}

FunctionStack::~FunctionStack() {
    // IoDetachDevice takes the lower device, not the attached one, and has to come before the
    // delete. The lower device must therefore still exist when a FunctionStack is destroyed.
    IoDetachDevice(lower_);
    IoDeleteDevice(device_);
}

Books Books::now() {
    const km::pool::Books pool = km::pool::books();
    return {pool.liveAllocations, pool.liveBytes, long(km::liveIrps())};
}

std::string liveBlocksByTag() {
    std::string text;
    km::pool::forEachLive(
        [](ULONG tag, SIZE_T size, POOL_TYPE, void* context) {
            auto& out = *static_cast<std::string*>(context);
            // A pool tag reads low byte first, so 0x44434241 prints as ABCD.
            const char name[5] = {char(tag), char(tag >> 8), char(tag >> 16), char(tag >> 24), 0};
            out += std::string(name) + ":" + std::to_string(size) + " ";
        },
        &text);
    return text;
}

void BusTest::SetUp() {
    // The snapshot comes before the bus exists, so whatever the bus allocates for itself is part
    // of the balance.
    start_ = Books::now();
    bus.emplace();
    bus->setListener(&listener);
}

void BusTest::TearDown() {
    // The bus must be gone before counting, or its live blocks would look like leaks. Pool blocks
    // or packets a test still holds here also upset the balance.
    bus.reset();
    const Books end = Books::now();
    EXPECT_EQ(end.liveAllocations, start_.liveAllocations) << "live blocks: " << liveBlocksByTag();
    EXPECT_EQ(end.liveBytes, start_.liveBytes);
    EXPECT_EQ(end.liveIrps, start_.liveIrps);
}

PDEVICE_OBJECT BusTest::plugFresh() {
    PDEVICE_OBJECT physicalDevice = bus->plug(device);
    EXPECT_NE(physicalDevice, nullptr);
    // Only the log and the idle count are cleared; the listener keeps its arrival, and `answer`
    // stays in force.
    device.log.clear();
    device.idleCalls = 0;
    return physicalDevice;
}

}  // namespace usbtest
