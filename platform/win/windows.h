// User-mode services of the platform, as the user-mode programs call them:
// handles and their per-process table, device files (CreateFileA,
// DeviceIoControl, CloseHandle), device enumeration (SetupDi...), string
// comparison, local memory, the last-error value.
//
// Device files reach the kernel through a KernelLink (kernel_link.h): the
// driver in this same process (tests) or the velmowdm host process over its
// socket. Calls are synchronous in the caller's thread; any thread may call.
// Every call sets the calling thread's last error, ERROR_SUCCESS included;
// none throws. Handles are valid in this process only.
#pragma once

#include "platform/com/guid.h"
#include "platform/com/types.h"
#include "platform/ks/ks.h"

// Errors -----------------------------------------------------------------------

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_BAD_COMMAND = 22;
inline constexpr DWORD ERROR_CRC = 23;
inline constexpr DWORD ERROR_SEM_TIMEOUT = 121;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;
inline constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr DWORD ERROR_DEVICE_REMOVED = 1617;
inline constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

DWORD GetLastError();
void SetLastError(DWORD error);

// Handles ------------------------------------------------------------------------

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t(0));

// Closes a device file (its close request reaches the driver). Any other
// kind of handle, or none, fails with ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE object);

// Device files -------------------------------------------------------------------

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;
using LPCSTR = const char*;
using LPSTR = char*;
using LPVOID = void*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using PBYTE = BYTE*;

// Opens a device path from the enumeration (SetupDiGetDeviceInterfaceDetailA),
// with OPEN_EXISTING. A path no present interface has fails with
// ERROR_FILE_NOT_FOUND; a refused create with the error of its status.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Sends one control request to the device file; the request's output is copied
// into outBuffer and its size into *bytesReturned. Non-zero on success; on
// failure GetLastError() holds the error the request's status maps to.
// Synchronous only: an OVERLAPPED fails with ERROR_NOT_SUPPORTED, and
// bytesReturned is required.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);

// Kernel-streaming property requests travel as IOCTL_KS_PROPERTY, declared
// with the request header in platform/ks/ks.h (included above), the one
// place kernel and user mode share it.

// Local memory --------------------------------------------------------------------

using HLOCAL = HANDLE;
inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Fixed blocks only (LMEM_MOVEABLE is refused with ERROR_INVALID_PARAMETER).
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Null on success; a pointer LocalAlloc did not return comes back, with
// ERROR_INVALID_HANDLE, and is left alone.
HLOCAL LocalFree(HLOCAL memory);

// Strings -----------------------------------------------------------------------------

using LCID = DWORD;
inline constexpr DWORD NORM_IGNORECASE = 0x00000001;
inline constexpr int CSTR_LESS_THAN = 1;
inline constexpr int CSTR_EQUAL = 2;
inline constexpr int CSTR_GREATER_THAN = 3;

// -1 for a length means "up to the terminating NUL". 0 on failure. Ordinal
// byte order; NORM_IGNORECASE folds ASCII letters only, the one locale here
// being the system's. Other flags fail with ERROR_INVALID_FLAGS.
int CompareStringA(LCID locale, DWORD flags, LPCSTR string1, int count1, LPCSTR string2, int count2);

// Device enumeration ------------------------------------------------------------------

using HDEVINFO = HANDLE;
inline constexpr DWORD DIGCF_DEFAULT = 0x00000001;
inline constexpr DWORD DIGCF_PRESENT = 0x00000002;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
inline constexpr DWORD DIGCF_PROFILE = 0x00000008;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

inline constexpr DWORD SPINT_ACTIVE = 0x00000001;

// SPDRP_SERVICE comes back as a NUL-terminated string, *propertyRegDataType
// 1 (REG_SZ in the registry's terms); a property a device lacks fails with
// ERROR_INVALID_DATA.
inline constexpr DWORD SPDRP_DEVICEDESC = 0x00000000;
inline constexpr DWORD SPDRP_SERVICE = 0x00000004;
inline constexpr DWORD SPDRP_FRIENDLYNAME = 0x0000000C;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

// cbSize is the size of the fixed part: 8 for 64-bit callers (5 in 32-bit code).
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8);

// Sets of devices with interfaces of a category: DIGCF_DEVICEINTERFACE is
// required (DIGCF_ALLCLASSES with a null class takes every category).
// `enumerator` (may be null) restricts the set to one device instance id. The
// set is a snapshot; enumerate again to see devices arrive and leave. When
// the kernel cannot be asked (no velmowdm host runs), INVALID_HANDLE_VALUE
// with ERROR_DEVICE_NOT_CONNECTED. Enumerations end with ERROR_NO_MORE_ITEMS;
// size queries fail with ERROR_INSUFFICIENT_BUFFER and give the size; a
// cbSize other than the structure's fails with ERROR_INVALID_USER_BUFFER.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HANDLE parentWindow, DWORD flags);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, PSP_DEVINFO_DATA deviceInfo);
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, DWORD property,
                                       PDWORD propertyRegDataType, PBYTE propertyBuffer, DWORD bufferSize,
                                       PDWORD requiredSize);
BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, LPSTR instanceId, DWORD size,
                                 PDWORD requiredSize);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, const GUID* interfaceClassGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData);
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfo);

// Windows, their messages and device-change notifications -----------------------------

#include "platform/win/device_notifications.h"
#include "platform/win/window_messages.h"
