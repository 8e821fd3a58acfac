// The device watcher: the one device client of the process, opened when a
// driver object is created and refused when another ASIO client already holds
// the device, and a hidden window that hears the open device's removal,
// releases the device and tells the driver object (which asks its host for a
// reset). It never reopens the device by itself: the host recreates the
// driver object, which attaches again.
//
// Host threads only, serialised by the host: the window belongs to the thread
// that created the driver object and hears removals while that thread takes
// its messages. The process-wide state is not locked.
#pragma once

#include "devclient/device_interface.h"
#include "platform/win/device_notifications.h"

namespace velmoasio {

class AsioDrv;

// attached: 1 when the device was attached, 0 when it went.
using DeviceStateCallback = void (*)(HANDLE device, AsioDrv* owner, LONG attached);

inline constexpr const char* kWatcherClassName = "eventAsioListenerVelmo";
inline constexpr const char* kDriverServiceName = "VELMODRV";

// True when the device is attached. False when another object already
// watches in this process, the window cannot be made, no device is present or
// another ASIO client holds it.
bool StartDeviceWatcher(AsioDrv* owner, DeviceStateCallback callback);
void StopDeviceWatcher();
// The object whose StartDeviceWatcher was taken, or null.
AsioDrv* DeviceWatcherOwner();

// 0 attached; -1 no device; -4 the device refused (another ASIO client holds it).
LONG AttachDevice();
LONG DetachDevice();
LRESULT DeviceWatcherWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The process-wide device client every driver object uses.
CDeviceInterface& DeviceClient();

}  // namespace velmoasio
