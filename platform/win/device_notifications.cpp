// Registrations and their deliveries; see device_notifications.h. The
// process watches its kernel link only while a registration exists. One lock
// guards the registrations; it is never held while the watch starts or ends
// (the watch's own calls take it).
#include "platform/win/device_notifications.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/device_file.h"
#include "platform/win/window_queue.h"
#include "platform/win/windows.h"

namespace {

// One registration of either kind, told apart by forHandle: an interface registration is matched
// by category, a handle registration by path. The fields of the other kind keep their defaults.
struct Registration {
    HDEVNOTIFY id = nullptr;
    HWND window = nullptr;
    bool forHandle = false;
    GUID category{};  // an interface registration
    HANDLE handle{};  // a handle registration: the file and the path it was opened by
    std::string path;
    bool removed = false;  // its device's removal was told
};

// A message built under the lock and sent after it. It owns its record bytes, so it no longer
// depends on the registration or the change it came from.
struct Delivery {
    HWND window;
    WPARAM event;
    std::vector<uint8_t> record;
};

struct Notifications {
    std::mutex lock;
    std::vector<Registration> registrations;
    std::unique_ptr<win::InterfaceWatch> watch;
    // Counts up under the lock and is not wound back when a registration ends, so a stale id does
    // not come to name a newer registration.
    uintptr_t nextId = 0x20000;
};

Notifications& notifications() {
    static Notifications* const instance = new Notifications;  // registrations may outlive static destruction
    return *instance;
}

// Builds the variable-length record: the fixed part, the link's characters and a terminating zero.
// In the standard layout the name starts at byte 28, so a 40-character link gives a dbcc_size of
// 28 + 40 + 1 = 69.
std::vector<uint8_t> interfaceRecord(const win::InterfaceChange& change) {
    const size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + change.symbolicLink.size() + 1;
    // A very short link needs fewer bytes than the padded structure, so the buffer is at least the
    // structure's size while dbcc_size keeps the exact figure. A 2-character link gives 31 in a
    // 32-byte buffer.
    std::vector<uint8_t> bytes(std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)), 0);
    auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(bytes.data());
    record->dbcc_size = DWORD(size);
    record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    record->dbcc_classguid = change.category;
    std::memcpy(record->dbcc_name, change.symbolicLink.c_str(), change.symbolicLink.size() + 1);
    return bytes;
}

// Fixed-size counterpart of interfaceRecord. It carries the handle and the registration id so the
// receiver can tell which registration is meant; the fields not set here stay zero.
std::vector<uint8_t> handleRecord(const Registration& registration) {
    std::vector<uint8_t> bytes(sizeof(DEV_BROADCAST_HANDLE), 0);
    auto* record = reinterpret_cast<DEV_BROADCAST_HANDLE*>(bytes.data());
    record->dbch_size = sizeof(DEV_BROADCAST_HANDLE);
    record->dbch_devicetype = DBT_DEVTYP_HANDLE;
    record->dbch_handle = registration.handle;
    record->dbch_hdevnotify = registration.id;
    return bytes;
}

// The watch's callback. It matches the change against each registration under the lock, collecting
// deliveries, then sends them once the lock is released, so no window code is called with it held.
// One change can yield several deliveries, since each matching registration gets its own.
void changed(const win::InterfaceChange& change) {
    std::vector<Delivery> deliveries;
    {
        Notifications& n = notifications();
        std::lock_guard guard(n.lock);
        for (Registration& r : n.registrations) {
            // Interface registrations hear both arrivals and removals, as often as they happen;
            // the removed flag concerns handle registrations only.
            if (!r.forHandle && r.category == change.category) {
                deliveries.push_back(
                    {r.window, change.arrived ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE, interfaceRecord(change)});
            } else if (r.forHandle && !change.arrived && !r.removed && r.path == change.symbolicLink) {
                // The device behind the handle is gone for good: told once.
                r.removed = true;
                deliveries.push_back({r.window, DBT_DEVICEREMOVECOMPLETE, handleRecord(r)});
            }
        }
    }
    for (Delivery& d : deliveries)
        win::detail::sendToWindowThread(d.window, WM_DEVICECHANGE, d.event, std::move(d.record));
}

// Starts the watch if none runs; false when the link cannot tell.
bool ensureWatching() {
    Notifications& n = notifications();
    {
        std::lock_guard guard(n.lock);
        if (n.watch) return true;
    }
    // Started without the lock, so two callers may both get here. The second to retake the lock
    // finds a watch in place and keeps the first one.
    std::unique_ptr<win::InterfaceWatch> started = win::kernelLink()->watchInterfaces(changed);
    if (!started) return false;
    std::unique_lock guard(n.lock);
    if (!n.watch) n.watch = std::move(started);
    guard.unlock();
    return true;  // a watch that lost the race ends here, outside the lock
}

}  // namespace

// Checks the window, then the filter, then starts the watch, and adds the registration last, so a
// failure at any step leaves no registration behind.
HDEVNOTIFY RegisterDeviceNotificationA(HANDLE recipient, void* filter, DWORD flags) {
    if (flags != DEVICE_NOTIFY_WINDOW_HANDLE || !IsWindow(static_cast<HWND>(recipient))) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    const auto* header = static_cast<const DEV_BROADCAST_HDR*>(filter);
    Registration registration;
    registration.window = static_cast<HWND>(recipient);
    // The common header's type and size are tested before the filter is read as the larger
    // structure, because a shorter one would lack the fields read next.
    if (header && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE &&
        header->dbch_size >= sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)) {
        registration.category = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(filter)->dbcc_classguid;
    } else if (header && header->dbch_devicetype == DBT_DEVTYP_HANDLE &&
               header->dbch_size >= sizeof(DEV_BROADCAST_HANDLE)) {
        registration.forHandle = true;
        registration.handle = static_cast<const DEV_BROADCAST_HANDLE*>(filter)->dbch_handle;
        // The file is held only long enough to copy its path. The registration keeps the handle
        // value and the path, not the object, so it does not keep the file open.
        const std::shared_ptr<win::detail::DeviceFile> file =
            win::detail::lookup<win::detail::DeviceFile>(registration.handle);
        if (!file) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        registration.path = file->path;
    } else {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    // Called before the lock is taken below, because ensureWatching locks the same non-recursive
    // mutex itself.
    if (!ensureWatching()) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return nullptr;
    }
    Notifications& n = notifications();
    std::lock_guard guard(n.lock);
    registration.id = reinterpret_cast<HDEVNOTIFY>(n.nextId++);
    n.registrations.push_back(registration);
    SetLastError(ERROR_SUCCESS);
    return registration.id;
}

// Removes the registration and, if it was the last, ends the watch.
BOOL UnregisterDeviceNotification(HDEVNOTIFY notification) {
    Notifications& n = notifications();
    std::unique_ptr<win::InterfaceWatch> ending;
    {
        std::lock_guard guard(n.lock);
        const size_t before = n.registrations.size();
        std::erase_if(n.registrations, [notification](const Registration& r) { return r.id == notification; });
        // An unchanged size means no registration had this id, so a second call with the same id
        // fails with ERROR_INVALID_HANDLE.
        if (n.registrations.size() == before) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Moving the watch out under the lock leaves the shared pointer null, so a later
        // ensureWatching starts a new one. While other registrations remain, ending stays null and
        // the reset below does nothing.
        if (n.registrations.empty()) ending = std::move(n.watch);
    }
    ending.reset();  // waits for a delivery in progress, which takes the lock
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
