// Device information sets: a snapshot of the published interfaces of a
// category, grouped by the device node they belong to, behind a handle.
// SP_DEVINFO_DATA and SP_DEVICE_INTERFACE_DATA carry the set's serial and the
// member's position in Reserved, so data from another set (or made up) is
// refused instead of read as something else. Any thread; a set never changes
// once made, so lookups need no lock of their own.
#include <atomic>
#include <cstring>
#include <new>

#include "platform/win/ascii.h"
#include "platform/win/handle_table.h"
#include "platform/win/kernel_link.h"
#include "platform/win/windows.h"

namespace {

using win::detail::HandleKind;
using win::detail::HandleObject;

// The setup class every device node here belongs to (media devices); its
// drivers' software keys live under it.
constexpr GUID kMediaClass = com::guid("{4D36E96C-E325-11CE-BFC1-08002BE10318}");
constexpr DWORD kKnownFlags = DIGCF_DEFAULT | DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE | DIGCF_DEVICEINTERFACE;
// The fixed part of the detail block as a 64-bit caller sizes it.
constexpr DWORD kDetailCbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
constexpr DWORD kDetailPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);

struct Device {
    std::string instanceId;
    std::string serviceName;
};

struct Interface {
    size_t device;  // index into devices
    win::PublishedInterface published;
};

struct DeviceInfoSet final : HandleObject {
    static constexpr HandleKind kKind = HandleKind::DeviceInfoSet;
    DeviceInfoSet() : HandleObject(kKind) {}
    uint32_t serial = 0;
    std::vector<Device> devices;
    std::vector<Interface> interfaces;
};

std::atomic<uint32_t> nextSerial{1};

ULONG_PTR tagFor(const DeviceInfoSet& set, size_t index) { return ULONG_PTR(set.serial) << 32 | ULONG_PTR(index + 1); }

// The member a tag names, or -1 when it is not one of this set's.
ptrdiff_t indexOf(const DeviceInfoSet& set, ULONG_PTR tag, size_t count) {
    if ((tag >> 32) != set.serial) return -1;
    const size_t index = size_t(tag & 0xFFFFFFFF);
    return index >= 1 && index <= count ? ptrdiff_t(index - 1) : -1;
}

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BOOL succeed() {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

void describe(const DeviceInfoSet& set, size_t device, SP_DEVINFO_DATA& out) {
    out.ClassGuid = kMediaClass;
    out.DevInst = DWORD(device + 1);
    out.Reserved = tagFor(set, device);
}

// The set and the device a caller's SP_DEVINFO_DATA names; the error otherwise.
struct DeviceRef {
    std::shared_ptr<DeviceInfoSet> set;
    const Device* device = nullptr;
    DWORD error = ERROR_SUCCESS;
};

DeviceRef resolve(HDEVINFO handle, const SP_DEVINFO_DATA* info) {
    DeviceRef ref;
    ref.set = win::detail::lookup<DeviceInfoSet>(handle);
    if (!ref.set) {
        ref.error = ERROR_INVALID_HANDLE;
        return ref;
    }
    if (!info) {
        ref.error = ERROR_INVALID_PARAMETER;
        return ref;
    }
    if (info->cbSize != sizeof(SP_DEVINFO_DATA)) {
        ref.error = ERROR_INVALID_USER_BUFFER;
        return ref;
    }
    const ptrdiff_t index = indexOf(*ref.set, info->Reserved, ref.set->devices.size());
    if (index < 0) {
        ref.error = ERROR_INVALID_PARAMETER;
        return ref;
    }
    ref.device = &ref.set->devices[size_t(index)];
    return ref;
}

// Copies `value` and its NUL out, the size query way: the size is always
// reported, the bytes only when they fit.
BOOL copyString(const std::string& value, char* buffer, DWORD size, DWORD* requiredSize) {
    const DWORD needed = DWORD(value.size() + 1);
    if (requiredSize) *requiredSize = needed;
    if (!buffer && size) return fail(ERROR_INVALID_USER_BUFFER);
    if (size < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, value.c_str(), needed);
    return succeed();
}

}  // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HANDLE, DWORD flags) {
    if (flags & ~kKnownFlags) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    // Only interface sets exist here: devices are known by what they publish.
    if (!(flags & DIGCF_DEVICEINTERFACE)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    const bool allClasses = (flags & DIGCF_ALLCLASSES) != 0;
    if (!classGuid && !allClasses) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    try {
        std::vector<win::PublishedInterface> published;
        const NTSTATUS status = win::kernelLink()->listInterfaces(allClasses ? nullptr : classGuid, published);
        if (!NT_SUCCESS(status)) {
            SetLastError(win::errorForStatus(status));
            return INVALID_HANDLE_VALUE;
        }
        auto set = std::make_shared<DeviceInfoSet>();
        set->serial = nextSerial.fetch_add(1);
        const bool restricted = enumerator && *enumerator;
        for (win::PublishedInterface& entry : published) {
            if (restricted && !win::detail::equalsIgnoringCase(entry.instanceId, enumerator)) continue;
            size_t device = 0;
            while (device < set->devices.size() && set->devices[device].instanceId != entry.instanceId) ++device;
            if (device == set->devices.size()) set->devices.push_back({entry.instanceId, entry.serviceName});
            set->interfaces.push_back({device, std::move(entry)});
        }
        HANDLE handle = win::detail::insertHandle(set);
        if (!handle) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return INVALID_HANDLE_VALUE;
        }
        SetLastError(ERROR_SUCCESS);
        return handle;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    if (!win::detail::remove<DeviceInfoSet>(set)) return fail(ERROR_INVALID_HANDLE);
    return succeed();
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD memberIndex, PSP_DEVINFO_DATA deviceInfo) {
    std::shared_ptr<DeviceInfoSet> set = win::detail::lookup<DeviceInfoSet>(handle);
    if (!set) return fail(ERROR_INVALID_HANDLE);
    if (!deviceInfo) return fail(ERROR_INVALID_PARAMETER);
    if (deviceInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    if (memberIndex >= set->devices.size()) return fail(ERROR_NO_MORE_ITEMS);
    describe(*set, memberIndex, *deviceInfo);
    return succeed();
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO handle, PSP_DEVINFO_DATA deviceInfo, DWORD property,
                                       PDWORD propertyRegDataType, PBYTE propertyBuffer, DWORD bufferSize,
                                       PDWORD requiredSize) {
    const DeviceRef ref = resolve(handle, deviceInfo);
    if (ref.error != ERROR_SUCCESS) return fail(ref.error);
    // The driver service is the one property device nodes here carry.
    if (property != SPDRP_SERVICE || ref.device->serviceName.empty()) return fail(ERROR_INVALID_DATA);
    if (propertyRegDataType) *propertyRegDataType = 1;  // a string
    return copyString(ref.device->serviceName, reinterpret_cast<char*>(propertyBuffer), bufferSize, requiredSize);
}

BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO handle, PSP_DEVINFO_DATA deviceInfo, LPSTR instanceId, DWORD size,
                                 PDWORD requiredSize) {
    const DeviceRef ref = resolve(handle, deviceInfo);
    if (ref.error != ERROR_SUCCESS) return fail(ref.error);
    return copyString(ref.device->instanceId, instanceId, size, requiredSize);
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA deviceInfo, const GUID* interfaceClassGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData) {
    std::shared_ptr<DeviceInfoSet> set = win::detail::lookup<DeviceInfoSet>(handle);
    if (!set) return fail(ERROR_INVALID_HANDLE);
    if (!interfaceClassGuid || !interfaceData) return fail(ERROR_INVALID_PARAMETER);
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    ptrdiff_t onlyDevice = -1;
    if (deviceInfo) {
        const DeviceRef ref = resolve(handle, deviceInfo);
        if (ref.error != ERROR_SUCCESS) return fail(ref.error);
        onlyDevice = ref.device - set->devices.data();
    }
    DWORD seen = 0;
    for (size_t i = 0; i < set->interfaces.size(); ++i) {
        const Interface& entry = set->interfaces[i];
        if (onlyDevice >= 0 && entry.device != size_t(onlyDevice)) continue;
        if (!(entry.published.category == *interfaceClassGuid)) continue;
        if (seen++ != memberIndex) continue;
        interfaceData->InterfaceClassGuid = entry.published.category;
        interfaceData->Flags = SPINT_ACTIVE;
        interfaceData->Reserved = tagFor(*set, i);
        return succeed();
    }
    return fail(ERROR_NO_MORE_ITEMS);
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize, PDWORD requiredSize,
                                      PSP_DEVINFO_DATA deviceInfo) {
    std::shared_ptr<DeviceInfoSet> set = win::detail::lookup<DeviceInfoSet>(handle);
    if (!set) return fail(ERROR_INVALID_HANDLE);
    if (!interfaceData) return fail(ERROR_INVALID_PARAMETER);
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    const ptrdiff_t index = indexOf(*set, interfaceData->Reserved, set->interfaces.size());
    if (index < 0) return fail(ERROR_INVALID_PARAMETER);
    if (deviceInfo && deviceInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    const Interface& entry = set->interfaces[size_t(index)];

    const std::string& path = entry.published.symbolicLink;
    const DWORD needed = DWORD(kDetailPathOffset + path.size() + 1);
    if (requiredSize) *requiredSize = needed;
    if (!detail) {
        if (detailSize) return fail(ERROR_INVALID_USER_BUFFER);
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (detail->cbSize != kDetailCbSize || detailSize < kDetailCbSize) return fail(ERROR_INVALID_USER_BUFFER);
    if (detailSize < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
    // The path runs on past the declared one-character array, into the caller's block.
    std::memcpy(reinterpret_cast<char*>(detail) + kDetailPathOffset, path.c_str(), path.size() + 1);
    if (deviceInfo) describe(*set, entry.device, *deviceInfo);
    return succeed();
}
