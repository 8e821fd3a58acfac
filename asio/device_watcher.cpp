// The device watcher; see device_watcher.h.
#include "asio/device_watcher.h"

#include "platform/ks/ks.h"

namespace velmoasio {
namespace {

// Constructed at load and destroyed at unload, with the library.
CDeviceInterface gDevice;

// Process-wide; StopDeviceWatcher puts every field back to null. The interface notification lasts
// as long as the window, while the handle notification belongs to one open device handle and is
// renewed with each attach.
struct WatcherState {
    AsioDrv* owner = nullptr;
    DeviceStateCallback callback = nullptr;
    HWND window = nullptr;
    HDEVNOTIFY interfaceNotification = nullptr;
    HDEVNOTIFY handleNotification = nullptr;
};
WatcherState gWatcher;

// Nulls the field after unregistering, so attach, detach and stop can each call it without
// releasing a notification twice.
void DropHandleNotification() {
    if (gWatcher.handleNotification) {
        UnregisterDeviceNotification(gWatcher.handleNotification);
        gWatcher.handleNotification = nullptr;
    }
}

}  // namespace

CDeviceInterface& DeviceClient() { return gDevice; }

AsioDrv* DeviceWatcherOwner() { return gWatcher.owner; }

bool StartDeviceWatcher(AsioDrv* owner, DeviceStateCallback callback) {
    // One driver object per process holds the device.
    if (gWatcher.window || gDevice.IsOpen()) return false;
    // Set after the check, so a refused second object never displaces the first, and before
    // AttachDevice, which calls the callback with this owner.
    gWatcher.owner = owner;
    gWatcher.callback = callback;

    // The process's main module, not this library; StopDeviceWatcher unregisters the class with
    // the same instance.
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = DeviceWatcherWndProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kWatcherClassName;
    if (!RegisterClassA(&windowClass)) return false;
    gWatcher.window = CreateWindowExA(0, kWatcherClassName, "", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (!gWatcher.window) return false;

    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = KSCATEGORY_TOPOLOGY;
    gWatcher.interfaceNotification = RegisterDeviceNotificationA(gWatcher.window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);

    // Both -1 and -4 become false here. The window stays after a failed attach, so another start
    // is refused until StopDeviceWatcher has run.
    return AttachDevice() == 0;
}

LONG AttachDevice() {
    if (!gDevice.OpenDevice(kDriverServiceName)) return -1;
    // A query that fails refuses the device just as a reported 1 does.
    ULONG busy = 0;
    // Refused: the handle stays open until StopDeviceWatcher.
    if (!gDevice.IsAsioClientActive(&busy) || busy == 1) return -4;

    DropHandleNotification();
    DEV_BROADCAST_HANDLE filter{};
    filter.dbch_size = sizeof filter;
    filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
    filter.dbch_handle = gDevice.GetHandle();
    gWatcher.handleNotification = RegisterDeviceNotificationA(gWatcher.window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);

    // Called last, once the device is open and its removal notification has been requested.
    if (gWatcher.callback) gWatcher.callback(gDevice.GetHandle(), gWatcher.owner, 1);
    return 0;
}

LONG DetachDevice() {
    if (gDevice.IsOpen()) {
        // Saving needs the open handle, and the notification is dropped before the handle it
        // watches is closed.
        gDevice.SaveSettings();  // the device may be gone already: fails silently
        DropHandleNotification();
        gDevice.CloseDevice();
    }
    // Reached even when nothing was open. The device is closed by now, so the callback must not
    // use it.
    if (gWatcher.callback) gWatcher.callback(gDevice.GetHandle(), gWatcher.owner, 0);
    return 0;
}

LRESULT DeviceWatcherWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE && lParam) {
        // The header is the common start of every broadcast structure; its type must be checked
        // before the cast to the larger one.
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
        // Interface arrivals and removals are heard and ignored: only the open
        // handle's removal detaches.
        if (header->dbch_devicetype == DBT_DEVTYP_HANDLE) {
            const auto* handle = reinterpret_cast<const DEV_BROADCAST_HANDLE*>(lParam);
            if (handle->dbch_handle != gDevice.GetHandle()) return 0;
            // A removal query may still be refused by someone: not yet.
            if (wParam == DBT_DEVICEREMOVEPENDING || wParam == DBT_DEVICEREMOVECOMPLETE) DetachDevice();
        }
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

void StopDeviceWatcher() {
    // Cleared first, so nothing that happens during the teardown can call into the departing
    // driver object.
    gWatcher.owner = nullptr;
    gWatcher.callback = nullptr;
    if (gWatcher.interfaceNotification) {
        UnregisterDeviceNotification(gWatcher.interfaceNotification);
        gWatcher.interfaceNotification = nullptr;
    }
    DropHandleNotification();
    if (gWatcher.window) {
        // The window goes before its class, which cannot be unregistered while a window of it
        // exists. DestroyWindow works only on the thread that created the window.
        DestroyWindow(gWatcher.window);
        gWatcher.window = nullptr;
    }
    UnregisterClassA(kWatcherClassName, GetModuleHandleA(nullptr));
    gDevice.CloseDevice();  // no SaveSettings: nothing was detached
}

}  // namespace velmoasio
