// A hidden window hearing device changes as the ASIO driver's watcher uses
// it: the real driver on the simulated device in this process, a window on
// the test's thread, and notifications that arrive only while that thread
// takes its messages.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/win/local_link.h"
#include "platform/win/windows.h"
#include "tests/support/rig.h"
#include "tests/support/client_sequence.h"
#include "tests/support/fake_kernel_link.h"

namespace velmo::testing {
namespace {

// What the window procedure heard, in order: "+Topology" for an interface
// arrival, "-Topology" for its removal, "handle" for the handle's removal.
std::vector<std::string>* gHeard = nullptr;

// Registered as the class's window procedure, so it runs inside DispatchMessageA on the thread
// that owns the window. It has no context argument of its own, which is why it finds the test's
// list through gHeard. The lParam check matters because some WM_DEVICECHANGE events carry no
// record at all.
LRESULT recordingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE && lParam && gHeard) {
        // Each device broadcast record begins with the same header, so the type is read through it
        // first and only then is the record cast to its full form.
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
        if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
            const std::string name = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam)->dbcc_name;
            // Keeps what follows the last backslash: a link ending in "#topology\Topology" with
            // DBT_DEVICEARRIVAL becomes "+Topology". A name without a backslash stays whole,
            // because npos + 1 wraps to 0. Whatever is not an arrival is recorded with "-".
            gHeard->push_back((wParam == DBT_DEVICEARRIVAL ? "+" : "-") + name.substr(name.rfind('\\') + 1));
        } else if (header->dbch_devicetype == DBT_DEVTYP_HANDLE && wParam == DBT_DEVICEREMOVECOMPLETE) {
            gHeard->push_back("handle");
        }
    }
    // Recording never consumes a message. The default procedure must see the creation messages
    // too, or CreateWindowExA would fail.
    return DefWindowProcA(window, message, wParam, lParam);
}

// Owns one started device, the link that reaches it and one window, all used from the test's
// thread. Tests register with watchTopology or watchHandle, change the device through rig_, call
// pump, and then compare heard_.
class DeviceNotifications : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the window exists, so the procedure has its list from the first message on.
        gHeard = &heard_;
        ASSERT_EQ(rig_.start(), STATUS_SUCCESS);
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = recordingProcedure;
        windowClass.lpszClassName = "deviceNotificationsTest";
        ASSERT_NE(RegisterClassA(&windowClass), 0);
        window_ = CreateWindowExA(0, "deviceNotificationsTest", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        // The window goes before its class, since a class that still has windows cannot be
        // unregistered. gHeard is cleared last, when no window is left to call the procedure, and
        // before heard_ dies with the fixture.
        EXPECT_TRUE(DestroyWindow(window_));
        EXPECT_TRUE(UnregisterClassA("deviceNotificationsTest", nullptr));
        gHeard = nullptr;
    }

    // Asks for arrivals and removals of topology interfaces only, so other categories of the same
    // device add nothing to heard_. The caller owns the returned registration and ends it with
    // UnregisterDeviceNotification; null means refusal, with the reason in GetLastError.
    HDEVNOTIFY watchTopology() {
        DEV_BROADCAST_DEVICEINTERFACE_A filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = KSCATEGORY_TOPOLOGY;
        return RegisterDeviceNotificationA(window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    // Follows the device behind one open file rather than a category. The registration and the
    // file are separate: each has to be released by the caller.
    HDEVNOTIFY watchHandle(HANDLE file) {
        DEV_BROADCAST_HANDLE filter{};
        filter.dbch_size = sizeof filter;
        filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
        filter.dbch_handle = file;
        return RegisterDeviceNotificationA(window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    // Takes every message waiting, as a message loop does between waits.
    void pump() {
        // The null window takes messages for whichever windows the calling thread owns, so this
        // must run on the thread that created window_. PeekMessageA does not wait, so the loop
        // ends once the queue is empty.
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    }

    std::vector<std::string> heard_;
    // The order of these members matters: link_ is built from rig_'s plug-and-play manager and
    // scope_ from link_. Destruction runs the other way, so the scope ends before the link and the
    // link before the machine it refers to.
    Rig rig_;
    win::LocalKernelLink link_{rig_.machine().pnp()};
    LinkScope scope_{link_};
    HWND window_ = nullptr;
};

TEST_F(DeviceNotifications, TheWindowHearsItsCategoryAndItsHandleOnlyWhileItTakesMessages) {
    HANDLE file = openPath(*findTopologyPath("VELMODRV"));
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // A second file on the same device, left without a registration. If removals were reported per
    // open file instead of per registration, "handle" would be heard twice below.
    HANDLE other = openPath(*findTopologyPath("VELMODRV"));
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    HDEVNOTIFY category = watchTopology();
    ASSERT_NE(category, nullptr) << GetLastError();
    HDEVNOTIFY handle = watchHandle(file);
    ASSERT_NE(handle, nullptr) << GetLastError();

    // The removal happens on this same thread, yet the window hears nothing until pump: the
    // notifications are queued, not delivered by a direct call.
    rig_.unplug();
    EXPECT_TRUE(heard_.empty()) << "nothing reaches the window before its thread takes messages";
    pump();
    EXPECT_EQ(heard_, (std::vector<std::string>{"-Topology", "handle"}))
        << "one removal of the interface, one of the handle's device; the other handle has no registration";

    // Both registrations are still in force here. The category one hears the new arrival, while
    // the handle one stays tied to the device that was removed.
    heard_.clear();
    ASSERT_EQ(rig_.start(), STATUS_SUCCESS);
    pump();
    EXPECT_EQ(heard_, (std::vector<std::string>{"+Topology"})) << "the handle's device never comes back";

    EXPECT_TRUE(UnregisterDeviceNotification(category));
    EXPECT_TRUE(UnregisterDeviceNotification(handle));
    // A registration ends once; giving the same one back again is refused as an invalid handle.
    EXPECT_FALSE(UnregisterDeviceNotification(handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    heard_.clear();
    rig_.unplug();
    pump();
    EXPECT_TRUE(heard_.empty()) << "nothing after unregistering";
    // The device behind both files is long gone, but the handles themselves are still open and
    // still have to be closed.
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_TRUE(CloseHandle(other));
}

TEST_F(DeviceNotifications, RegistrationsTheSystemWouldRefuse) {
    // The size names the bare header, which is less than an interface record needs, although the
    // type says that such a record follows.
    DEV_BROADCAST_HDR tooShort{sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_DEVICEINTERFACE, 0};
    // Sized like a handle record, but its type is neither of the two kinds the cases accept as
    // known, an interface or a handle.
    DEV_BROADCAST_HDR otherType{sizeof(DEV_BROADCAST_HANDLE), 2, 0};
    DEV_BROADCAST_HANDLE notAFile{};
    notAFile.dbch_size = sizeof notAFile;
    notAFile.dbch_devicetype = DBT_DEVTYP_HANDLE;
    notAFile.dbch_handle = reinterpret_cast<HANDLE>(uintptr_t(0x1234));
    // Used by the last two cases, where the complaint must be about the recipient or the flags and
    // not about the record.
    DEV_BROADCAST_DEVICEINTERFACE_A topology{};
    topology.dbcc_size = sizeof topology;
    topology.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    struct Case {
        const char* what;
        HANDLE recipient;
        void* filter;
        DWORD flags;
        DWORD error;
    };
    const Case kCases[] = {
        {"no filter", window_, nullptr, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_DATA},
        {"an interface record cut short", window_, &tooShort, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_DATA},
        {"a record of another type", window_, &otherType, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_DATA},
        {"a handle that is no device file", window_, &notAFile, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_HANDLE},
        {"no window", reinterpret_cast<HANDLE>(uintptr_t(0x99)), &topology, DEVICE_NOTIFY_WINDOW_HANDLE,
         ERROR_INVALID_WINDOW_HANDLE},
        {"not for a window", window_, &topology, 1, ERROR_INVALID_WINDOW_HANDLE},
    };
    for (const Case& c : kCases) {
        // Clears the error of the case before. Neighbouring cases expect the same code, so a stale
        // value could otherwise pass for a fresh one.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(RegisterDeviceNotificationA(c.recipient, c.filter, c.flags), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

TEST_F(DeviceNotifications, PostedMessagesReachTheWindowsThreadInOrderAndQuitEndsTheLoop) {
    // PostMessageA queues to the thread that created the window, whichever thread calls it, while
    // PostQuitMessage acts on the caller's own queue. A quit that leaked across would add a 7 to
    // the list below.
    std::thread poster([this] {
        for (WPARAM n = 1; n <= 3; ++n) PostMessageA(window_, WM_USER, n, 0);
        PostQuitMessage(7);  // the poster's own queue: it does not end the window's loop
    });
    // Joined before reading, so all three messages are queued; the PeekMessageA loop does not wait
    // and could otherwise stop early.
    poster.join();
    std::vector<WPARAM> got;
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) got.push_back(message.wParam);
    EXPECT_EQ(got, (std::vector<WPARAM>{1, 2, 3}));

    PostMessageA(window_, WM_USER, 4, 0);
    PostQuitMessage(3);
    // GetMessageA returns nonzero for an ordinary message and 0 for WM_QUIT, whose wParam is the
    // exit code, here 3. Both are already pending, so neither call blocks.
    ASSERT_EQ(GetMessageA(&message, nullptr, 0, 0), 1);
    EXPECT_EQ(message.wParam, 4u) << "what was posted comes before the quit";
    EXPECT_EQ(GetMessageA(&message, nullptr, 0, 0), 0);
    EXPECT_EQ(message.message, WM_QUIT);
    EXPECT_EQ(message.wParam, 3u);

    std::thread stranger([this] { EXPECT_FALSE(DestroyWindow(window_)) << "only its own thread destroys a window"; });
    stranger.join();
    // The refusal leaves the class registered and the window alive, which TearDown relies on when
    // it destroys both.
    EXPECT_FALSE(UnregisterClassA("deviceNotificationsTest", nullptr)) << "its window still exists";
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
}

}  // namespace
}  // namespace velmo::testing
