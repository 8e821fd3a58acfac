// Device-change notifications for windows: a window registers a filter (an
// interface category, or an open device file's handle) and hears, as
// WM_DEVICECHANGE sent to it, each interface of the category that arrives
// or goes, and the removal of the device behind the handle.
//
// The changes come from the process's kernel link (the velmowdm host tells
// every watching client process; the kernel in this process tells its own).
// They are delivered on the window's thread while it takes its messages;
// the broadcast record lParam points at is valid for that call only.
#pragma once

#include <cstddef>

#include "platform/com/guid.h"
#include "platform/win/window_messages.h"

using HDEVNOTIFY = void*;

inline constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
inline constexpr WPARAM DBT_DEVICEQUERYREMOVE = 0x8001;
inline constexpr WPARAM DBT_DEVICEQUERYREMOVEFAILED = 0x8002;
inline constexpr WPARAM DBT_DEVICEREMOVEPENDING = 0x8003;
inline constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;

inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;
inline constexpr DWORD DBT_DEVTYP_HANDLE = 6;

inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0;

struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};
static_assert(sizeof(DEV_BROADCAST_HDR) == 12);

struct DEV_BROADCAST_DEVICEINTERFACE_A {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    char dbcc_name[1];  // the interface's path, NUL-terminated, in a notification
};
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) == 32);
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) == 28);

struct DEV_BROADCAST_HANDLE {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
    HANDLE dbch_handle;
    HDEVNOTIFY dbch_hdevnotify;  // in a notification: the registration it answers
    GUID dbch_eventguid;
    LONG dbch_nameoffset;
    BYTE dbch_data[1];
};
static_assert(sizeof(DEV_BROADCAST_HANDLE) == 56);
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_handle) == 16);

// `recipient` is a window (DEVICE_NOTIFY_WINDOW_HANDLE); the filter is an
// interface record (category) or a handle record (an open device file). Null
// with ERROR_INVALID_WINDOW_HANDLE, ERROR_INVALID_HANDLE (not a device file),
// ERROR_INVALID_DATA (a record of another type or size), or
// ERROR_DEVICE_NOT_CONNECTED when the kernel cannot tell this process.
HDEVNOTIFY RegisterDeviceNotificationA(HANDLE recipient, void* filter, DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY notification);
