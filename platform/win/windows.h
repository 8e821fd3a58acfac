// User-mode services of the platform, as the user-mode programs call them:
// handles and their per-process table, device files (CreateFileA,
// DeviceIoControl, CloseHandle), device enumeration (SetupDi...), string
// comparison, local memory, the last-error value.
//
// Device files reach the kernel through a KernelLink (kernel_link.h): the
// driver in this same process (tests) or the velmowdm host process over its
// socket. Calls are synchronous in the caller's thread; any thread may call.
// events, threads and waits, multimedia time, modules, the registry. Every
// call sets the calling thread's last error, ERROR_SUCCESS included (the
// registry calls return their error instead, as the system's do); none
// throws. Handles are valid in this process only.
#pragma once

#include "platform/com/guid.h"
#include "platform/com/types.h"
#include "platform/ks/ks.h"
#include "platform/registry/key_constants.h"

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
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_DLL_INIT_FAILED = 1114;
inline constexpr DWORD ERROR_BADDB = 1009;
inline constexpr DWORD ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;

#ifndef WINAPI
#define WINAPI
#endif
#ifndef CALLBACK
#define CALLBACK
#endif

DWORD GetLastError();
void SetLastError(DWORD error);

// Handles ------------------------------------------------------------------------

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t(0));

// Closes a device file (its close request reaches the driver), an event or
// a thread (which runs on). Any other kind of handle, or none, fails with
// ERROR_INVALID_HANDLE.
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
using LPBYTE = BYTE*;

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
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize, PDWORD requiredSize,
                                      PSP_DEVINFO_DATA deviceInfo);

// Events and waits ----------------------------------------------------------------------
//
// An event is a kernel event object (platform/km/object.h): a driver given
// its handle references the same object, and its KeSetEvent wakes the
// threads waiting here. Waits and their timeouts run on km::Clock, so a test
// on the manual clock decides when a timeout expires.

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Unnamed events only: a name fails with ERROR_NOT_SUPPORTED. Null on failure.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// An event or a thread (signalled once it has ended). WAIT_OBJECT_0 when it
// is signalled (an auto-reset event is then reset), WAIT_TIMEOUT when
// `milliseconds` pass first (0 polls), WAIT_FAILED with
// ERROR_INVALID_HANDLE for anything else.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Threads --------------------------------------------------------------------------------

using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(LPVOID parameter);
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;
inline constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;
inline constexpr DWORD STILL_ACTIVE = 259;

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// The thread starts at once. `stackSize` is what the thread commits first,
// as on the system: the stack itself is the system's default size (or
// `stackSize`, if larger), so a small figure never gives a small stack. With
// STACK_SIZE_PARAM_IS_A_RESERVATION it is the stack's size, raised to the
// smallest a thread can have. CREATE_SUSPENDED fails with ERROR_NOT_SUPPORTED.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId);
// The pseudo handle of the calling thread; valid for the thread calls here.
HANDLE GetCurrentThread();
DWORD GetCurrentThreadId();
// STILL_ACTIVE while the thread runs, then what its routine returned.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// THREAD_PRIORITY_TIME_CRITICAL takes real-time scheduling where the system
// allows it, else a raised priority, else none; HIGHEST and ABOVE_NORMAL a
// raised one; NORMAL puts the thread back; lower levels leave it as it is.
// Succeeds whatever the system granted (win::grantedThreadPriority, in
// platform/win/thread_priority.h, says what that was); a level not listed
// fails with ERROR_INVALID_PARAMETER.
BOOL SetThreadPriority(HANDLE thread, int priority);
// The level last set (NORMAL at first); THREAD_PRIORITY_ERROR_RETURN for a bad handle.
int GetThreadPriority(HANDLE thread);

// Multimedia time ---------------------------------------------------------------------
//
// Milliseconds of km::Clock, at one-millisecond resolution whatever period
// is in force; the periods asked for are still counted, so a caller that
// ends one it never began is told.

using MMRESULT = UINT;
inline constexpr MMRESULT TIMERR_NOERROR = 0;
inline constexpr MMRESULT TIMERR_NOCANDO = 97;
inline constexpr MMRESULT TIMERR_STRUCT = 129;

struct TIMECAPS {
    UINT wPeriodMin;
    UINT wPeriodMax;
};
using LPTIMECAPS = TIMECAPS*;
static_assert(sizeof(TIMECAPS) == 8);

// TIMERR_STRUCT for a null record or a size other than the record's.
MMRESULT timeGetDevCaps(LPTIMECAPS caps, UINT capsSize);
// TIMERR_NOCANDO for a period outside the capabilities, or (End) one not begun.
MMRESULT timeBeginPeriod(UINT period);
MMRESULT timeEndPeriod(UINT period);
// Wraps after about 49.7 days, as the system's does.
DWORD timeGetTime();

// Modules ------------------------------------------------------------------------------------
//
// A module is a loaded shared object (the program itself included); its
// handle is the lowest address it is loaded at. Names are matched against
// the file name of each loaded object, ignoring case; a name without an
// extension gets ".dll", the system's default.

struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
using FARPROC = void (*)();

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;
// The entry point a library may export; LoadLibraryA calls it with
// DLL_PROCESS_ATTACH when it first loads the library (FALSE fails the load
// with ERROR_DLL_INIT_FAILED), FreeLibrary with DLL_PROCESS_DETACH when it
// drops the last load. Thread notifications are never sent.
using DllMainRoutine = BOOL(WINAPI*)(HINSTANCE instance, DWORD reason, LPVOID reserved);

// Null: the program. A module not loaded fails with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleA(LPCSTR moduleName);
// The module's absolute path; null: the program. Returns the characters
// copied without the terminator; a path longer than the buffer is cut to
// fit (with its terminator), returns `size` and sets ERROR_INSUFFICIENT_BUFFER.
// 0 with ERROR_MOD_NOT_FOUND for an unknown handle.
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
// Loads the library at the path (a bare name is looked for as the dynamic
// loader looks for one; an absolute path that names no file is matched
// ignoring letter case, as the system's file names are). Null with
// ERROR_MOD_NOT_FOUND when it cannot be loaded. Each load needs its
// FreeLibrary.
HMODULE LoadLibraryA(LPCSTR fileName);
BOOL FreeLibrary(HMODULE module);
// Null with ERROR_PROC_NOT_FOUND when the module does not export the name.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL DisableThreadLibraryCalls(HMODULE module);

// Character case ------------------------------------------------------------------------

// Lower-cases the string in place and returns it; a "pointer" whose high bits
// are zero is one character, returned lower-cased. ASCII letters only, the
// one code page here.
LPSTR CharLowerA(LPSTR text);

// Code pages ----------------------------------------------------------------------------
//
// The one code page here is ASCII (CP_ACP, CP_UTF8 for the same purpose):
// a wide character outside it becomes `defaultChar` ("?" when null) and sets
// *usedDefaultChar. A count of -1 takes the string with its terminator.
// With a zero output size the call gives the size needed; an output too
// small fails with ERROR_INSUFFICIENT_BUFFER. 0 on failure.

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;

int WideCharToMultiByte(UINT codePage, DWORD flags, PCWSTR wide, int wideCount, LPSTR multiByte, int multiByteSize,
                        LPCSTR defaultChar, BOOL* usedDefaultChar);
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteCount, PWSTR wide, int wideSize);

// Registry ----------------------------------------------------------------------------
//
// The platform's registry (platform/registry), the file under the state
// directory that every process shares. Calls return the error; they leave
// the last error alone. A key handle names its key's path: a key deleted
// meanwhile makes its calls fail with ERROR_FILE_NOT_FOUND.

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(ULONG_PTR(LONG_PTR(LONG(0x80000000))));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(ULONG_PTR(LONG_PTR(LONG(0x80000001))));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(ULONG_PTR(LONG_PTR(LONG(0x80000002))));

// Access rights, value types and dispositions: platform/registry/key_constants.h.

// A null or empty subkey opens the key itself (RegOpenKeyA on a root key
// gives the root back). ERROR_FILE_NOT_FOUND when the key does not exist.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result);
// Creates the key and any missing keys above it; an existing one is opened.
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM desired,
                        LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);
LSTATUS RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result);
LSTATUS RegCloseKey(HKEY key);
// Only a key without subkeys (ERROR_ACCESS_DENIED otherwise); root keys never.
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey);
// A null or empty name is the key's default value. REG_SZ and REG_EXPAND_SZ
// data are text: one terminating zero, if present, is not stored, and a
// query gives it back.
LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize);
// `data` null asks for the size only; a buffer too small gives ERROR_MORE_DATA
// and the size needed. ERROR_FILE_NOT_FOUND for a value that is not there.
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize);
LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName);
// Subkeys in name order; ERROR_NO_MORE_ITEMS past the last, ERROR_MORE_DATA
// when the name (with its terminator) does not fit `nameSize` characters.
LSTATUS RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD nameSize);
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPSTR keyClass,
                      LPDWORD classSize, void* lastWriteTime);

// Windows, their messages and device-change notifications -----------------------------

#include "platform/win/device_notifications.h"
#include "platform/win/window_messages.h"
