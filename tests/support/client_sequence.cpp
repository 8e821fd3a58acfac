// FindDevice, then GetDevicePath, in the order and with the buffers the
// client uses (a 128-byte service buffer, size queries, LocalAlloc, cbSize 8).
#include "tests/support/client_sequence.h"

#include <cstring>

#include "device/device_commands.h"
#include "platform/usb/urb.h"

namespace velmo::testing {

namespace {

// Finds a topology device by its driver service, turns it into an interface path, opens that path
// and asks for the status block. The search leaves its device set open in `Found`, because the
// path step needs the set and the element together; findTopologyPath destroys it once the path is
// copied out. The reboot stands apart: it sends a USB class request straight to the physical
// device object.
struct Found {
    HDEVINFO set = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA device{};
};

// On true the set stays open and belongs to the caller; on false nothing is left to free.
bool findDevice(const char* serviceName, Found& found) {
    found.set = SetupDiGetClassDevsA(&KSCATEGORY_TOPOLOGY, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (found.set == INVALID_HANDLE_VALUE) return false;
    for (DWORD index = 0;; ++index) {
        found.device = {};
        found.device.cbSize = sizeof found.device;
        char service[128] = {};
        // Either call failing ends the search, not only the end of the list.
        if (!SetupDiEnumDeviceInfo(found.set, index, &found.device) ||
            !SetupDiGetDeviceRegistryPropertyA(found.set, &found.device, SPDRP_SERVICE, nullptr,
                                               reinterpret_cast<PBYTE>(service), sizeof service, nullptr))
            break;
        if (CompareStringA(1033, NORM_IGNORECASE, service, -1, serviceName, -1) == CSTR_EQUAL) return true;
    }
    SetupDiDestroyDeviceInfoList(found.set);
    return false;
}

std::optional<std::string> devicePath(Found& found) {
    DWORD size = 0;
    // The size query is meant to fail: only ERROR_INSUFFICIENT_BUFFER with a nonzero size says how
    // much to allocate.
    if (SetupDiGetDeviceInstanceIdA(found.set, &found.device, nullptr, 0, &size) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0)
        return std::nullopt;
    auto* id = static_cast<char*>(LocalAlloc(LMEM_ZEROINIT, size));
    if (!id) return std::nullopt;
    if (!SetupDiGetDeviceInstanceIdA(found.set, &found.device, id, size, nullptr)) {
        LocalFree(id);
        return std::nullopt;
    }
    // The instance id in the enumerator's place narrows the new set to this one device, so
    // interface 0 below is its own.
    HDEVINFO restricted = SetupDiGetClassDevsA(&KSCATEGORY_TOPOLOGY, id, nullptr, DIGCF_DEVICEINTERFACE);
    LocalFree(id);
    if (restricted == INVALID_HANDLE_VALUE) return std::nullopt;

    std::optional<std::string> path;
    SP_DEVICE_INTERFACE_DATA interface {};
    interface.cbSize = sizeof interface;
    DWORD detailSize = 0;
    // The order matters: the second call fills `detailSize` by failing, and its error must be read
    // before another call can replace it.
    if (SetupDiEnumDeviceInterfaces(restricted, nullptr, &KSCATEGORY_TOPOLOGY, 0, &interface) &&
        !SetupDiGetDeviceInterfaceDetailA(restricted, &interface, nullptr, 0, &detailSize, nullptr) &&
        GetLastError() == ERROR_INSUFFICIENT_BUFFER && detailSize != 0) {
        auto* detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(LocalAlloc(LMEM_ZEROINIT, detailSize));
        if (detail) {
            // This is the size of the structure's fixed part, not of the buffer: a 4-byte DWORD
            // and one character, padded to 8 in a 64-bit build.
            detail->cbSize = 8;
            if (SetupDiGetDeviceInterfaceDetailA(restricted, &interface, detail, detailSize, nullptr, nullptr))
                path = std::string(detail->DevicePath);
            LocalFree(detail);
        }
    }
    SetupDiDestroyDeviceInfoList(restricted);
    return path;
}

}  // namespace

std::optional<std::string> findTopologyPath(const char* serviceName) {
    Found found;
    if (!findDevice(serviceName, found)) return std::nullopt;
    std::optional<std::string> path = devicePath(found);
    SetupDiDestroyDeviceInfoList(found.set);
    return path;
}

// Opened without FILE_FLAG_OVERLAPPED, so getStatus can pass no OVERLAPPED and have its answer on
// return. The caller closes the handle.
HANDLE openPath(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

StatusReply getStatus(HANDLE file) {
    KSPROPERTY header{KSPROPSETID_DeviceControl, kPropStatus, KSPROPERTY_TYPE_GET};
    StatusReply reply;
    reply.ok = DeviceIoControl(file, IOCTL_KS_PROPERTY, &header, sizeof header, &reply.block, sizeof reply.block,
                               &reply.bytes, nullptr);
    // Means something only when `ok` is false, since a successful call need not reset the last
    // error.
    reply.error = GetLastError();
    return reply;
}

NTSTATUS rebootDevice(PDEVICE_OBJECT physicalDevice) {
    // The URB, the event and the status block live on this stack, so the function must not return
    // before the request completes.
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST urb{};
    urb.Hdr.Length = sizeof urb;
    urb.Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
    urb.TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
    urb.Request = device::kRebootNormal;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, physicalDevice, nullptr, 0, nullptr, 0,
                                             TRUE, &done, &io);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    // The bus driver looks for the URB in its own stack location, which is the next one seen from
    // here.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
    if (IoCallDriver(physicalDevice, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // Filled in at completion, so it holds the final status whether the request finished at once
    // or was waited for.
    return io.Status;
}

}  // namespace velmo::testing
