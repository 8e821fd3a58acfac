// Devices coming and going: plug-in and enumeration, unplugging, a device that
// leaves the bus or re-enumerates from its idle hook, departures noticed at
// DISPATCH_LEVEL, devices whose configuration the bus cannot use, and plug-in
// when the pool refuses.
#include <gtest/gtest.h>

#include "platform/km/irql.h"
#include "tests/usb/usb_test_support.h"

namespace usbtest {
namespace {

using usb::ControlOutcome;
using usb::SetupPacket;
using usb::TransferResult;

// Pairs of interface number and alternate setting. Only interface 1 asks for a setting other than
// 0, so a selection with this list sends SET_CONFIGURATION and then a single SET_INTERFACE.
const std::vector<std::pair<int, int>> kWholeConfiguration = {{0, 0}, {1, 1}, {3, 0}};

// The SETUP bytes of the second configuration read. The length comes from `config` at the time of
// the call, so a test that swaps the device's bytes must call this after the swap.
std::string totalLengthRead(const Bytes& config) { return wire({0x80, 0x06, 0x0200, 0, uint16_t(config.size())}); }

NTSTATUS readDeviceDescriptor(PDEVICE_OBJECT target, USBD_STATUS* usbd = nullptr) {
    uint8_t buffer[18] = {};
    _URB_CONTROL_DESCRIPTOR_REQUEST urb =
        descriptorRequest(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1, 0, 0, buffer, sizeof buffer);
    const NTSTATUS status = submit(target, &urb);
    if (usbd) *usbd = urb.Hdr.Status;
    return status;
}

// An OUT class request without data to interface 3. The value 1000 is 0x03E8 and goes low byte
// first, so the device logs "21 00 E8 03 03 00 00 00"; the leading 21 and 00 are what
// leaveAfterDetach() waits for.
NTSTATUS sendDetachRequest(PDEVICE_OBJECT target) {
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST urb = classRequest(false, 0x00, 1000, 3, nullptr, 0);
    return submit(target, &urb);
}

using TopologyTest = BusTest;

TEST_F(TopologyTest, PlugReadsTheDescriptorsAndAnnouncesThePdo) {
    PDEVICE_OBJECT pdo = bus->plug(device);

    ASSERT_NE(pdo, nullptr);
    // The device descriptor comes first (0x12 is its 18 bytes), then the 9-byte configuration
    // header, and last the whole configuration, whose length is known only from that header.
    EXPECT_EQ(device.wires(), (std::vector<std::string>{"80 06 00 01 00 00 12 00", "80 06 00 02 00 00 09 00",
                                                        totalLengthRead(device.config)}));
    EXPECT_EQ(listener.events, std::vector<std::string>{"arrived 1"});
    EXPECT_EQ(bus->physicalDeviceOf(device), pdo);
    EXPECT_NE(device.port, nullptr);
    EXPECT_EQ(pdo->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
}

TEST_F(TopologyTest, UnplugTellsTheListenerWhileUrbsAlreadyFailThenDeletesThePdo) {
    PDEVICE_OBJECT pdo = plugFresh();
    // Both start at values the checks below reject, so a listener that is never called fails the
    // test.
    NTSTATUS duringRemoval = STATUS_PENDING;
    USBD_STATUS usbdDuringRemoval = 0;
    listener.onRemoved = [&](PDEVICE_OBJECT removed) {
        duringRemoval = readDeviceDescriptor(removed, &usbdDuringRemoval);
    };

    bus->unplug(device);

    EXPECT_EQ(listener.events, (std::vector<std::string>{"arrived 1", "removed 1"}));
    // Only the pointer's value is compared. With nothing attached the PDO is deleted by now and
    // must not be dereferenced.
    EXPECT_EQ(listener.removed.at(0), pdo);
    EXPECT_EQ(duringRemoval, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(usbdDuringRemoval, USBD_STATUS_DEVICE_GONE);
    EXPECT_TRUE(device.log.empty());
    EXPECT_EQ(device.port, nullptr);
    EXPECT_EQ(bus->physicalDeviceOf(device), nullptr);
}

TEST_F(TopologyTest, DestroyingTheBusUnplugsWhatIsStillPluggedIn) {
    FakeDevice second;
    plugFresh();
    ASSERT_NE(bus->plug(second), nullptr);

    // The bus goes here, while `second` is still alive; left to the fixture, it would outlive this
    // local device and unplug a dead object. The events below show the newest device removed
    // first.
    bus.reset();

    EXPECT_EQ(listener.events, (std::vector<std::string>{"arrived 1", "arrived 2", "removed 2", "removed 1"}));
    EXPECT_EQ(device.port, nullptr);
    EXPECT_EQ(second.port, nullptr);
}

TEST_F(TopologyTest, ListenerMayTalkToTheDeviceAsItArrives) {
    NTSTATUS onArrival = STATUS_PENDING;
    listener.onArrived = [&](PDEVICE_OBJECT arrived) { onArrival = readDeviceDescriptor(arrived); };

    bus->plug(device);

    EXPECT_EQ(onArrival, STATUS_SUCCESS);
    // Three reads from the enumeration and one from the listener.
    EXPECT_EQ(device.log.size(), 4u);
}

TEST_F(TopologyTest, PlugFailsCleanlyWhenThePoolRefuses) {
    // Each round makes a later allocation fail, until a round in which none fired shows that every
    // allocation of plug() has had its turn.
    for (uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE("failing allocation " + std::to_string(nth));
        const Books before = Books::now();
        km::pool::failAllocation(nth);
        PDEVICE_OBJECT pdo = bus->plug(device);
        const bool fired = km::pool::failureFired();
        // Set back to 0 before anything else runs, so that a round that did not fire cannot fail
        // an allocation of the selection below.
        km::pool::failAllocation(0);
        if (pdo) {
            // A configuration copy the pool refused is read again at selection.
            Bytes copy = device.config;
            PoolUrb urb = selectConfigurationRequest(copy, kWholeConfiguration);
            EXPECT_EQ(submit(pdo, urb.get()), STATUS_SUCCESS);
            bus->unplug(device);
            // The next round may fail, and its branch expects no events at all.
            listener.events.clear();
        } else {
            EXPECT_TRUE(fired);
            EXPECT_EQ(device.port, nullptr);
            EXPECT_TRUE(listener.events.empty());
        }
        // `urb` ended with the branch above, so whatever is still counted here was left by the
        // plug and unplug.
        EXPECT_EQ(Books::now().liveAllocations, before.liveAllocations) << liveBlocksByTag();
        if (!fired) break;
        ASSERT_LT(nth, 10u);
    }
}

TEST_F(TopologyTest, ConfigurationIsReadAtSelectionWhenEnumerationCouldNotReadIt) {
    // 0x80 and 0x06 are the type and request of GET_DESCRIPTOR, so none of the enumeration's reads
    // is answered, yet a PDO is still made.
    device.fail(0x80, 0x06, TransferResult::NoResponse);
    PDEVICE_OBJECT pdo = plugFresh();
    device.answer = nullptr;
    Bytes copy = device.config;
    PoolUrb urb = selectConfigurationRequest(copy, kWholeConfiguration);

    EXPECT_EQ(submit(pdo, urb.get()), STATUS_SUCCESS);

    EXPECT_EQ(device.wires(), (std::vector<std::string>{"80 06 00 02 00 00 09 00", totalLengthRead(device.config),
                                                        "00 09 01 00 00 00 00 00", "01 0B 01 00 01 00 00 00"}));
}

// --- devices whose configuration the bus cannot build pipes from --------------

struct DamagedConfiguration {
    const char* name;
    std::function<void(Bytes&)> damage;  // applied to the device's configuration bytes
    USBD_STATUS usbd;
    NTSTATUS status;
};

// Edits the list of whole descriptors before they are joined. The indexes used in the table below
// are positions in audioLikeDescriptors(), so a change to that list moves them.
Bytes withDescriptors(std::function<void(std::vector<Bytes>&)> change) {
    std::vector<Bytes> descriptors = audioLikeDescriptors();
    change(descriptors);
    return configuration(descriptors);
}

// Each row breaks one rule. Endpoint address 0x80 has endpoint number 0, which belongs to the
// control pipe; 0x1800 sets both transaction bits of the packet size, the reserved value 3; a
// total length of 4 is below the 9 bytes of its own header. The last row drops 3 bytes but keeps
// the announced total, so the read comes up short and gets statuses of its own.
const DamagedConfiguration kDamagedConfigurations[] = {
    {"ZeroLengthHidesAnInterface",
     [](Bytes& c) { c = withDescriptors([](auto& d) {
                        // A walk that steps by bLength would never get past a descriptor of length
                        // 0.
                        d.insert(d.begin() + 6, Bytes{0, 0x24});
                    }); },
     USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
    {"EndpointMissing", [](Bytes& c) { c = withDescriptors([](auto& d) { d.pop_back(); }); },
     USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
    {"EndpointDescriptorTooShort",
     [](Bytes& c) {
         // An endpoint descriptor has 7 bytes; this one stops before bInterval.
         c = withDescriptors([](auto& d) { d[8] = {6, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x83, 0x02, 0x00, 0x02}; });
     },
     USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
    {"InterfaceClaimsEndpointZero",
     [](Bytes& c) { c = withDescriptors([](auto& d) { d[8] = endpointDescriptor(0x80, 0x02, 64); }); },
     USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
    {"ReservedTransactionCount",
     [](Bytes& c) { c = withDescriptors([](auto& d) { d[4] = endpointDescriptor(0x01, 0x05, 0x1800 | 1024); }); },
     USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
    {"TotalLengthBelowItsHeader", [](Bytes& c) { c[2] = 4, c[3] = 0; }, USBD_STATUS_INVALID_PARAMETER,
     STATUS_INVALID_PARAMETER},
    {"NotAConfigurationDescriptor", [](Bytes& c) { c[1] = USB_DEVICE_DESCRIPTOR_TYPE; }, USBD_STATUS_INVALID_PARAMETER,
     STATUS_INVALID_PARAMETER},
    {"FewerBytesThanAnnounced", [](Bytes& c) { c.resize(c.size() - 3); }, USBD_STATUS_ERROR_SHORT_TRANSFER,
     STATUS_DEVICE_DATA_ERROR},
};

class DamagedConfigurationTest : public BusTest, public ::testing::WithParamInterface<DamagedConfiguration> {};

TEST_P(DamagedConfigurationTest, SelectionFailsWithoutConfiguringTheDevice) {
    const DamagedConfiguration& c = GetParam();
    // Copied before the damage, so that the request itself is well formed and only the device's
    // bytes can cause the refusal.
    Bytes good = device.config;
    c.damage(device.config);
    PDEVICE_OBJECT pdo = plugFresh();
    PoolUrb urb = selectConfigurationRequest(good, kWholeConfiguration);

    EXPECT_EQ(submit(pdo, urb.get()), c.status) << km::statusName(c.status);

    EXPECT_EQ(urb->UrbHeader.Status, c.usbd);
    // Each string starts with the request type and the request, so its first five characters are
    // enough to spot SET_CONFIGURATION.
    for (const std::string& sent : device.wires()) EXPECT_NE(sent.substr(0, 5), "00 09") << "device configured";
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedConfigurationTest, ::testing::ValuesIn(kDamagedConfigurations), caseName);

TEST_F(TopologyTest, ConfigurationAnnouncingMoreOnTheSecondReadIsRefused) {
    // The header says one length, the whole read claims a longer one: the bus
    // keeps only what it read, so it must not trust the second claim.
    device.answer = [&](const SetupPacket& setup, std::span<uint8_t> data) -> std::optional<ControlOutcome> {
        // nullopt leaves the answer to the device itself: other descriptors and the 9-byte header
        // read stay honest, and only the whole read is changed.
        if (setup.wValue != USB_CONFIGURATION_DESCRIPTOR_TYPE << 8 || setup.wLength == 9) return std::nullopt;
        Bytes longer = device.config;
        // Only the low byte of the total length is raised, so the claim is longer as long as the
        // size plus 64 stays below 256.
        longer[2] = uint8_t(longer.size() + 64);
        std::copy_n(longer.begin(), data.size(), data.begin());
        return ControlOutcome{TransferResult::Ok, uint32_t(data.size())};
    };
    PDEVICE_OBJECT pdo = plugFresh();
    Bytes copy = device.config;
    PoolUrb urb = selectConfigurationRequest(copy, kWholeConfiguration);

    EXPECT_EQ(submit(pdo, urb.get()), STATUS_INVALID_PARAMETER);

    EXPECT_EQ(device.wires().size(), 2u) << "read again at selection, and refused again";
}

// --- devices that leave the bus --------------------------------------------------

// The device leaves (and maybe comes back) from its idle hook after the
// detach-like class request, as a device about to update its firmware does.
class DepartureTest : public BusTest {
protected:
    // The idle hook runs after every transfer, so it looks at the last logged SETUP and acts only
    // on the OUT class request 0x00. The reads of an enumeration that follows `comeBack` do not
    // match and cannot set it off again.
    void leaveAfterDetach(std::function<void()> comeBack = nullptr) {
        device.onIdle = [this, comeBack] {
            const SetupPacket& last = device.log.back().setup;
            if (last.bmRequestType != 0x21 || last.bRequest != 0x00) return;
            device.port->deviceDisconnected();
            if (comeBack) comeBack();
        };
    }
};

TEST_F(DepartureTest, DeviceLeavingFromItsIdleHookFailsLaterUrbs) {
    PDEVICE_OBJECT pdo = plugFresh();
    FunctionStack stack(pdo);  // keeps the PDO after the removal, as a real stack does
    leaveAfterDetach();

    EXPECT_EQ(sendDetachRequest(stack.top()), STATUS_SUCCESS) << "the request itself was carried";

    EXPECT_EQ(listener.events, (std::vector<std::string>{"arrived 1", "removed 1"}));
    EXPECT_EQ(bus->physicalDeviceOf(device), nullptr);
    USBD_STATUS usbd = 0;
    EXPECT_EQ(readDeviceDescriptor(stack.top(), &usbd), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(usbd, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(device.log.size(), 1u);
    const usb::Bus::Counters counters = bus->counters();
    // The detach request and the descriptor read, of which the second failed. The enumeration's
    // own reads are not counted as URBs.
    EXPECT_EQ(counters.urbsSubmitted, 2u);
    EXPECT_EQ(counters.urbsFailed, 1u);
}

TEST_F(DepartureTest, RemovalIsToldOnlyAfterTheUrbThatCausedItCompleted) {
    PDEVICE_OBJECT pdo = plugFresh();  // nothing attached: the removal deletes this PDO
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST urb = classRequest(false, 0x00, 1000, 3, nullptr, 0);
    USBD_STATUS seenByListener = 0;
    listener.onRemoved = [&](PDEVICE_OBJECT) { seenByListener = urb.Hdr.Status; };
    leaveAfterDetach();

    EXPECT_EQ(submit(pdo, &urb), STATUS_SUCCESS);

    EXPECT_EQ(listener.events, (std::vector<std::string>{"arrived 1", "removed 1"}));
    EXPECT_EQ(seenByListener, USBD_STATUS_SUCCESS) << "the listener ran inside the URB";
}

TEST_F(DepartureTest, ReEnumerationGivesANewPdoThatReadsTheNewDescriptors) {
    PDEVICE_OBJECT old = plugFresh();
    FunctionStack stack(old);
    const std::vector<Bytes> updateOnly = {interfaceDescriptor(0, 0, 0, 0xFE, 0x01, 0x02)};
    leaveAfterDetach([&] {
        device.device = deviceDescriptor(0x1234, 0x5679);
        device.config = configuration(updateOnly);
        device.port->deviceConnected();
    });

    EXPECT_EQ(sendDetachRequest(stack.top()), STATUS_SUCCESS);

    EXPECT_EQ(listener.events, (std::vector<std::string>{"arrived 1", "removed 1", "arrived 2"}));
    PDEVICE_OBJECT fresh = bus->physicalDeviceOf(device);
    ASSERT_NE(fresh, nullptr);
    // `stack` keeps the old PDO alive, so the new one cannot have been given the same address.
    EXPECT_NE(fresh, old);
    EXPECT_EQ(listener.arrived.back(), fresh);
    // The enumeration follows the request that set it off, never interleaves with it.
    EXPECT_EQ(device.wires(), (std::vector<std::string>{"21 00 E8 03 03 00 00 00", "80 06 00 01 00 00 12 00",
                                                        "80 06 00 02 00 00 09 00", totalLengthRead(device.config)}));

    device.log.clear();
    Bytes copy = device.config;
    PoolUrb urb = selectConfigurationRequest(copy, {{0, 0}});
    EXPECT_EQ(submit(fresh, urb.get()), STATUS_SUCCESS);
    EXPECT_EQ(recordsOf(*urb).at(0)->Class, 0xFE);
    EXPECT_EQ(readDeviceDescriptor(stack.top()), STATUS_DEVICE_NOT_CONNECTED) << "the old PDO stays gone";
}

TEST_F(DepartureTest, DepartureNoticedAtDispatchLevelIsHandledByTheNextUrb) {
    PDEVICE_OBJECT pdo = plugFresh();
    {
        // Raises the IRQL for this block only. The removal cannot be told at this level, so the
        // departure stays pending until the URB below is sent from the lower one.
        km::AtDispatchLevel dispatch;
        device.port->deviceDisconnected();
    }
    EXPECT_EQ(listener.events, std::vector<std::string>{"arrived 1"}) << "nothing waits at DISPATCH_LEVEL";

    // The URB finds the device gone; the removal it then handles deletes this
    // very PDO after the packet completed.
    EXPECT_EQ(readDeviceDescriptor(pdo), STATUS_DEVICE_NOT_CONNECTED);

    EXPECT_EQ(listener.events, (std::vector<std::string>{"arrived 1", "removed 1"}));
    EXPECT_EQ(bus->physicalDeviceOf(device), nullptr);
    EXPECT_TRUE(device.log.empty());
}

TEST_F(DepartureTest, DeviceComingBackOutsideBusWorkIsEnumeratedAtOnce) {
    plugFresh();
    // No URB is running here, so the removal is handled before the call returns.
    device.port->deviceDisconnected();
    EXPECT_EQ(bus->physicalDeviceOf(device), nullptr);

    device.port->deviceConnected();

    EXPECT_EQ(listener.events, (std::vector<std::string>{"arrived 1", "removed 1", "arrived 2"}));
    EXPECT_NE(bus->physicalDeviceOf(device), nullptr);
    EXPECT_EQ(device.log.size(), 3u);
}

}  // namespace
}  // namespace usbtest
