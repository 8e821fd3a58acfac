// Device enumeration as the device-control client runs it, over a table of
// published interfaces (two drivers' devices side by side, a device whose
// service cannot be read), and each SetupDi call's own refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/win/inspect.h"
#include "platform/win/windows.h"
#include "tests/support/client_sequence.h"
#include "tests/support/fake_kernel_link.h"

namespace velmo::testing {
namespace {

// The SetupDi calls take a class by address, which needs an object rather than a bare initializer.
constexpr GUID kTopologyClass = KSCATEGORY_TOPOLOGY;
constexpr GUID kRender = KSCATEGORY_RENDER;

// Builds one published topology interface. For "A" the link is \\?\velmo#A#topology\Topology and
// the instance id USB\A. The link does not depend on the service, so the cases can name an
// expected path without repeating the service.
win::PublishedInterface topology(const char* node, const char* service) {
    return {kTopologyClass, std::string("\\\\?\\velmo#") + node + "#topology\\Topology", std::string("USB\\") + node,
            service};
}

// Each row publishes a set of interfaces and names the path the search should return. Another
// driver's device is passed over, but one whose service cannot be read stops the search, even
// though a matching device B follows it.
TEST(FindDevice, PicksTheDeviceOfTheWantedService) {
    struct Case {
        const char* what;
        std::vector<win::PublishedInterface> interfaces;
        std::optional<std::string> want;
    };
    // Belongs to the same device and service as topology A, so only its category can keep it from
    // being chosen.
    const win::PublishedInterface wave{kRender, "\\\\?\\velmo#A#render\\Wave", "USB\\A", "VELMODRV"};
    const Case kCases[] = {
        {"no device", {}, std::nullopt},
        {"one device", {topology("A", "VELMODRV")}, topology("A", "").symbolicLink},
        {"the first of another driver",
         {topology("A", "OTHERDRV"), topology("B", "VELMODRV")},
         topology("B", "").symbolicLink},
        {"a service that cannot be read ends the search", {topology("A", ""), topology("B", "VELMODRV")}, std::nullopt},
        {"service names differing in case match", {topology("A", "velmoDrv")}, topology("A", "").symbolicLink},
        {"only another driver", {topology("A", "OTHERDRV")}, std::nullopt},
        {"two of ours: the first",
         {topology("A", "VELMODRV"), topology("B", "VELMODRV")},
         topology("A", "").symbolicLink},
        {"other categories are not the topology", {wave, topology("A", "VELMODRV")}, topology("A", "").symbolicLink},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // A new link for each case, so no interfaces carry over from the case before.
        FakeKernelLink link;
        link.interfaces = c.interfaces;
        LinkScope scope(link);
        // Local blocks are compared with the count before the search, while handles must be down
        // to zero. Both hold for searches that find nothing as well, so the client has to clean up
        // on its early exits too.
        const size_t blocks = win::localBlockCount();
        EXPECT_EQ(findTopologyPath("VELMODRV"), c.want);
        EXPECT_EQ(win::openHandleCount(), 0u) << "every set destroyed";
        EXPECT_EQ(win::localBlockCount(), blocks) << "every local block freed";
    }
}

TEST(FindDevice, NoKernelToAskIsNoSet) {
    FakeKernelLink link;
    // The link's failure must surface as an invalid set with the matching Win32 error, not as an
    // empty set. The client treats either as no device found.
    link.listStatus = STATUS_DEVICE_NOT_CONNECTED;
    LinkScope scope(link);
    EXPECT_EQ(SetupDiGetClassDevsA(&kTopologyClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(findTopologyPath("VELMODRV"), std::nullopt);
}

// A set over two devices, A (Topology and Wave) and B (Topology), for the
// calls' own checks.
class SetupDiCalls : public ::testing::Test {
protected:
    void SetUp() override {
        // Three interfaces but two devices: the first two records share the instance id USB\A.
        // Device index 0 is therefore A and index 1 is B, and the tests below count on that order.
        link_.interfaces = {topology("A", "VELMODRV"),
                            {kRender, "\\\\?\\velmo#A#render\\Wave", "USB\\A", "VELMODRV"},
                            topology("B", "OTHERDRV")};
        win::installKernelLink(&link_);
        // With no class given, DIGCF_ALLCLASSES is needed; it also brings the Wave interface into
        // the set beside the topologies.
        set_ = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE);
        ASSERT_NE(set_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        // The set counts as an open handle, so it must be destroyed before the count below. A test
        // that makes another set has to destroy that one itself.
        SetupDiDestroyDeviceInfoList(set_);
        win::installKernelLink(nullptr);
        EXPECT_EQ(win::openHandleCount(), 0u);
    }

    // The caller of the API has to fill in cbSize before the call, or it is refused. The returned
    // data means something only together with set_.
    SP_DEVINFO_DATA device(DWORD index) {
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        EXPECT_TRUE(SetupDiEnumDeviceInfo(set_, index, &data));
        return data;
    }
    // Returns the interface at this index among those of one category. A null device counts
    // through the whole set, otherwise only that device's interfaces are counted.
    SP_DEVICE_INTERFACE_DATA interface(SP_DEVINFO_DATA* of, const GUID& category, DWORD index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set_, of, &category, index, &data));
        return data;
    }

    FakeKernelLink link_;
    HDEVINFO set_ = INVALID_HANDLE_VALUE;
};

TEST_F(SetupDiCalls, SetsTakeOnlyInterfaceClasses) {
    struct Case {
        const char* what;
        const GUID* guid;
        DWORD flags;
        DWORD error;
    };
    // Each row breaks one rule: asking for something other than interfaces, giving no class
    // without asking for all of them, and setting a bit that is not a known flag. The three are
    // told apart by their error codes.
    const Case kCases[] = {
        {"no interface flag", &kTopologyClass, DIGCF_PRESENT, ERROR_NOT_SUPPORTED},
        {"no class, not all classes", nullptr, DIGCF_DEVICEINTERFACE, ERROR_INVALID_PARAMETER},
        {"unknown flag", &kTopologyClass, DIGCF_DEVICEINTERFACE | 0x100, ERROR_INVALID_FLAGS},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SetupDiGetClassDevsA(c.guid, nullptr, nullptr, c.flags), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(SetupDiCalls, DevicesInOrderThenNoMoreItems) {
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    // Index 1 is B, the last device, so index 2 is the first one past the end.
    EXPECT_TRUE(SetupDiEnumDeviceInfo(set_, 1, &data));
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set_, 2, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    // Index 0 is valid, so this refusal can only come from the wrong structure size. A null
    // pointer is reported differently, as an invalid parameter.
    data.cbSize = 8;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set_, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set_, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SetupDiCalls, ServiceAndInstanceIdWithSizeQueries) {
    SP_DEVINFO_DATA a = device(0);
    DWORD type = 0, size = 0;
    char small[4] = {};
    // A buffer that is too small fails but still reports the size needed: 8 letters and the
    // terminator make 9.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set_, &a, SPDRP_SERVICE, &type, reinterpret_cast<PBYTE>(small),
                                                   sizeof small, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 9u) << "VELMODRV and its NUL";
    char service[128];
    // Filled with letters, so the comparison below holds only if the call wrote the terminator
    // itself.
    std::memset(service, 'x', sizeof service);
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set_, &a, SPDRP_SERVICE, &type, reinterpret_cast<PBYTE>(service),
                                                  sizeof service, nullptr));
    EXPECT_STREQ(service, "VELMODRV");
    // 1 is REG_SZ, the registry's type for text.
    EXPECT_EQ(type, 1u);
    // A property the device does not have is reported as invalid data, not as an empty text.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set_, &a, SPDRP_FRIENDLYNAME, nullptr,
                                                   reinterpret_cast<PBYTE>(service), sizeof service, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);

    EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(set_, &a, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // USB\A is 5 characters, and the terminator makes 6. The call below passes exactly that size,
    // so a buffer with no spare byte must be enough.
    EXPECT_EQ(size, 6u);
    char id[6];
    ASSERT_TRUE(SetupDiGetDeviceInstanceIdA(set_, &a, id, size, nullptr));
    EXPECT_STREQ(id, "USB\\A");
}

TEST_F(SetupDiCalls, MemberDataOfAnotherSetOrMadeUpIsRefused) {
    HDEVINFO other = SetupDiGetClassDevsA(&kTopologyClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA foreign{};
    foreign.cbSize = sizeof foreign;
    // This is device A again, the same device set_ holds. It is refused below because its data
    // came from another set, not because the device is unknown.
    ASSERT_TRUE(SetupDiEnumDeviceInfo(other, 0, &foreign));
    SP_DEVINFO_DATA madeUp{};
    madeUp.cbSize = sizeof madeUp;
    // Reserved is what ties the data to a member of a set, so a value no set handed out must be
    // caught and not followed.
    madeUp.Reserved = 1;
    char id[64];
    for (SP_DEVINFO_DATA* data : {&foreign, &madeUp}) {
        EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(set_, data, id, sizeof id, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    SP_DEVICE_INTERFACE_DATA foreignInterface{};
    foreignInterface.cbSize = sizeof foreignInterface;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(other, nullptr, &kTopologyClass, 0, &foreignInterface));
    DWORD size = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set_, &foreignInterface, nullptr, 0, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Destroyed here because TearDown expects no open handle once set_ is gone.
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(other));
}

// The index counts only the interfaces that pass both filters. Topology index 1 does not exist for
// A alone, but over the whole set it is B's.
TEST_F(SetupDiCalls, InterfacesByDeviceAndCategory) {
    SP_DEVINFO_DATA a = device(0);
    SP_DEVINFO_DATA b = device(1);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    struct Case {
        const char* what;
        SP_DEVINFO_DATA* of;
        const GUID* category;
        DWORD index;
        bool found;
    };
    const Case kCases[] = {
        {"A's topology", &a, &kTopologyClass, 0, true},
        {"A has one topology", &a, &kTopologyClass, 1, false},
        {"A's wave", &a, &kRender, 0, true},
        {"B has no wave", &b, &kRender, 0, false},
        {"the set's second topology", nullptr, &kTopologyClass, 1, true},
        {"the set has two", nullptr, &kTopologyClass, 2, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SetupDiEnumDeviceInterfaces(set_, c.of, c.category, c.index, &data), c.found);
        if (c.found) {
            EXPECT_EQ(data.InterfaceClassGuid, *c.category);
            EXPECT_EQ(data.Flags, SPINT_ACTIVE);
        } else {
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
        }
    }
    // The size is checked although the device, class and index would all be found.
    data.cbSize = 4;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set_, &a, &kTopologyClass, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    // Put back to the right size, so the next refusal is due to the missing class alone.
    data.cbSize = sizeof data;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set_, &a, nullptr, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SetupDiCalls, DetailSizeQueryAndFixedSize) {
    SP_DEVINFO_DATA b = device(1);
    SP_DEVICE_INTERFACE_DATA data = interface(&b, kTopologyClass, 0);
    const std::string path = topology("B", "").symbolicLink;
    DWORD size = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set_, &data, nullptr, 0, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The path starts right after the 4-byte cbSize. For B it has 29 characters, so 4 + 29 + 1
    // gives 34 bytes.
    EXPECT_EQ(size, 4 + path.size() + 1);

    // Eight spare bytes with a known pattern follow the size asked for. They make a write past the
    // end visible and keep block[size] a valid element.
    std::vector<uint8_t> block(size + 8, 0xEE);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(block.data());
    struct Case {
        const char* what;
        DWORD cbSize;
        DWORD given;
        DWORD error;
    };
    // cbSize names the fixed part of the structure, which is 8 bytes in a 64-bit build, and not
    // the size of the block. A wrong cbSize or a block smaller than that fixed part is an invalid
    // buffer; with both right, a block one byte short for the path is merely insufficient.
    const Case kCases[] = {
        {"the 32-bit size", 5, size, ERROR_INVALID_USER_BUFFER},
        {"no size", 0, size, ERROR_INVALID_USER_BUFFER},
        {"a block below the fixed part", 8, 6, ERROR_INVALID_USER_BUFFER},
        {"one byte short", 8, size - 1, ERROR_INSUFFICIENT_BUFFER},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        detail->cbSize = c.cbSize;
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set_, &data, detail, c.given, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }
    detail->cbSize = 8;
    SP_DEVINFO_DATA owner{};
    owner.cbSize = sizeof owner;
    // The block has exactly the size reported earlier, which must be enough. The last argument
    // also returns the device the interface belongs to.
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set_, &data, detail, size, nullptr, &owner));
    EXPECT_EQ(std::string(detail->DevicePath), path);
    EXPECT_EQ(block[size], 0xEE) << "nothing written past the size asked for";
    EXPECT_EQ(owner.Reserved, b.Reserved) << "the interface's device";
}

TEST(RestrictedSet, HoldsOnlyThatInstanceAnyCase) {
    FakeKernelLink link;
    link.interfaces = {topology("A", "OTHERDRV"), topology("B", "VELMODRV")};
    LinkScope scope(link);
    struct Case {
        const char* enumerator;
        const char* want;  // the one device's id, or null for an empty set
    };
    // The id is matched without regard to case, but the set reports it as it was published:
    // "usb\b" gives USB\B.
    constexpr Case kCases[] = {{"USB\\B", "USB\\B"}, {"usb\\b", "USB\\B"}, {"USB\\C", nullptr}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.enumerator);
        HDEVINFO set = SetupDiGetClassDevsA(&kTopologyClass, c.enumerator, nullptr, DIGCF_DEVICEINTERFACE);
        // An instance nobody published still gives a valid set, just an empty one, so the caller
        // has to destroy it like any other.
        ASSERT_NE(set, INVALID_HANDLE_VALUE);
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        EXPECT_EQ(SetupDiEnumDeviceInfo(set, 0, &data), c.want != nullptr);
        if (c.want) {
            char id[32];
            ASSERT_TRUE(SetupDiGetDeviceInstanceIdA(set, &data, id, sizeof id, nullptr));
            EXPECT_STREQ(id, c.want);
        }
        // Index 1 is past the single device and index 0 past none, so both kinds of set are shown
        // to hold nothing more.
        EXPECT_FALSE(SetupDiEnumDeviceInfo(set, c.want ? 1 : 0, &data));
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
        SetupDiDestroyDeviceInfoList(set);
    }
}

TEST(RestrictedSet, ASetIsASnapshot) {
    FakeKernelLink link;
    LinkScope scope(link);
    HDEVINFO before = SetupDiGetClassDevsA(&kTopologyClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    // The first set was made while nothing was published. It has to stay empty after this arrival,
    // and only a set made later contains the device.
    link.interfaces = {topology("A", "VELMODRV")};
    HDEVINFO after = SetupDiGetClassDevsA(&kTopologyClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(before, 0, &data)) << "an arrival after the set was made";
    EXPECT_TRUE(SetupDiEnumDeviceInfo(after, 0, &data));
    SetupDiDestroyDeviceInfoList(before);
    SetupDiDestroyDeviceInfoList(after);
}

}  // namespace
}  // namespace velmo::testing
