// `velmo sim unplug` and `velmo sim plug` against a build/bin/velmowdm host:
// the device goes through the real removal and arrival paths, so what the
// other commands see follows it, and every refusal is one line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "platform/ipc/device_watch.h"
#include "platform/ipc/host_link.h"
#include "platform/win/windows.h"
#include "platform/ipc/runtime_dir.h"
#include "tests/velmo/programs.h"
#include "tests/velmo/velmo_rig.h"

namespace velmo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Drives a velmowdm host with sim unplug and sim plug and follows the effect through three kinds
// of client: further velmo commands, an ipc::DeviceWatch, and a window with device notifications.
// The fixture supplies the directories and the velmo runner; a test that needs a host starts its
// own and waits for ready before the first command. Clients that listen must be registered before
// the unplug, or they would miss the removal. gHeard carries the window procedure's findings to
// the one test that has a window, and while it is null nothing is recorded.
std::vector<std::string>* gHeard = nullptr;

LRESULT hearDeviceChanges(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The test on lParam comes before the cast because some WM_DEVICECHANGE messages carry no
    // structure. A handle notice is told from an interface notice by the header's device type, and
    // only then does wParam say whether it was a removal or an arrival.
    if (message == WM_DEVICECHANGE && lParam && gHeard &&
        reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam)->dbch_devicetype == DBT_DEVTYP_HANDLE)
        gHeard->push_back(wParam == DBT_DEVICEREMOVECOMPLETE ? "handle removed" : "handle other");
    else if (message == WM_DEVICECHANGE && lParam && gHeard)
        gHeard->push_back(wParam == DBT_DEVICEARRIVAL ? "topology arrived" : "topology removed");
    return DefWindowProcA(window, message, wParam, lParam);
}

class SimulatedDeviceCommands : public ::testing::Test {
protected:
    // Declared before velmo_, which keeps a reference to it, so the directory is built first and
    // destroyed last. A Host in a test body is a local and ends before either of them.
    ScratchDir dir_;
    Velmo velmo_{dir_};
};

TEST_F(SimulatedDeviceCommands, WithoutAHostTheyExitThreeInOneLine) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"sim", "unplug"}, {"sim", "plug"}}) {
        const RunResult r = velmo_.run(args);
        EXPECT_EQ(r.code, 3) << r.err;
        EXPECT_THAT(r.err, HasSubstr("velmo: no velmowdm host is running ("));
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    }
}

TEST_F(SimulatedDeviceCommands, TheDeviceLeavesAndAnotherArrivesAsTheOtherCommandsSee) {
    Host host(dir_, velmo_.env(), "default");
    ASSERT_TRUE(host.ready(velmo_));
    // Moves the device off 44100 Hz, so that the last check can tell a fresh device from one that
    // kept its rate.
    ASSERT_EQ(velmo_.run({"rate", "96000"}).code, 0);

    struct Step {
        std::vector<std::string> args;
        int code;
        // The whole output has to match, not a part of it, so an empty expression means no output
        // at all. err is compared as plain text.
        std::string out;  // a regular expression
        std::string err;
    };
    // One sequence on one host, where a step relies on the state the steps before it left. The
    // unknown name is tried while nothing is plugged in, so the refusal can only be about the
    // name. The last step is refused for its extra word and leaves loopback in place for the
    // status check after the loop.
    const Step kSteps[] = {
        {{"sim", "unplug"}, 0, "unplugged the simulated device 'default' \\(USB\\\\DEVICE\\\\[0-9]+\\)\n", ""},
        {{"sim", "unplug"}, 1, "", "velmo: no simulated device is plugged in\n"},
        {{"sim", "plug", "no-such-thing"},
         1,
         "",
         "velmo: unknown simulated device 'no-such-thing' (velmowdm --help lists them)\n"},
        {{"sim", "plug", "loopback"}, 0, "plugged the simulated device 'loopback' as USB\\\\DEVICE\\\\[0-9]+\n", ""},
        {{"sim", "plug"}, 1, "", "velmo: the simulated device 'loopback' is plugged in; unplug it first\n"},
        {{"sim", "unplug", "now"}, 2, "", "velmo: 'sim unplug' takes no arguments (see 'velmo --help')\n"},
    };
    for (const Step& step : kSteps) {
        const RunResult r = velmo_.run(step.args);
        std::string command;
        for (const std::string& word : step.args) command += word + " ";
        EXPECT_EQ(r.code, step.code) << command << r.err;
        EXPECT_THAT(r.out, MatchesRegex(step.out)) << command;
        EXPECT_EQ(r.err, step.err) << command;
        // The words are joined with a trailing space, so this takes both plain unplug steps, the
        // one that worked and the one refused, but not "sim unplug now ".
        if (command == "sim unplug ") {
            // Gone for every client: the driver's removal ran.
            const RunResult status = velmo_.run({"status"});
            EXPECT_EQ(status.code, 3) << status.err;
            EXPECT_THAT(status.err, HasSubstr("no device"));
        }
    }
    // A device that arrives starts afresh: its rate is the stored one, not what the last device ran at.
    const RunResult status = velmo_.run({"status"});
    ASSERT_EQ(status.code, 0) << status.err;
    EXPECT_THAT(status.out, HasSubstr("rate: 44100 Hz\n"));
}

TEST_F(SimulatedDeviceCommands, AnotherProcessWatchingHearsTheFiltersGoAndCome) {
    Host host(dir_, velmo_.env(), "default");
    ASSERT_TRUE(host.ready(velmo_));
    ipc::DeviceWatch watch;
    ASSERT_EQ(watch.start(ipc::socketPathIn(dir_.file("run")), 5000), STATUS_SUCCESS);

    ASSERT_EQ(velmo_.run({"sim", "unplug"}).code, 0);
    ASSERT_EQ(velmo_.run({"sim", "plug"}).code, 0);
    // Each of the default device's filters goes under every category it was
    // published in, and comes back under the same ones with the new device.
    std::vector<std::string> removed, arrived;
    ipc::DeviceChange change;
    // The number of changes is not known beforehand, so the loop reads on until next no longer
    // reports success.
    while (watch.next(change, 3000) == STATUS_SUCCESS) {
        const std::string& link = change.symbolicLink;
        // The key is the link's last part and the category's first GUID field: a link ending in
        // \Wave with a Data1 of 5 becomes "Wave 5". What precedes the last backslash is dropped,
        // so a path that differs between the old and the new device does not disturb the
        // comparison.
        const std::string filter = link.substr(link.rfind('\\') + 1) + " " + std::to_string(change.category.Data1);
        if (change.event == ipc::DeviceEvent::Removed) {
            EXPECT_TRUE(arrived.empty()) << "a removal after an arrival: " << filter;
            removed.push_back(filter);
        } else {
            arrived.push_back(filter);
        }
    }
    std::sort(removed.begin(), removed.end());
    std::sort(arrived.begin(), arrived.end());
    // Sorting leaves the order within each group open, but duplicates still count. Two empty lists
    // would be equal too, which is why the filter names are checked afterwards.
    EXPECT_EQ(removed, arrived);
    std::string names;
    for (const std::string& filter : removed) names += filter + "; ";
    for (const char* filter : {"Topology ", "Wave ", "Midi "}) EXPECT_THAT(names, HasSubstr(filter));
}

TEST_F(SimulatedDeviceCommands, AWindowOfAClientProcessHearsItsDeviceGoAndTheTopologyCome) {
    Host host(dir_, velmo_.env(), "default");
    ASSERT_TRUE(host.ready(velmo_));
    ipc::HostLink link(ipc::socketPathIn(dir_.file("run")), 5000);
    // The link is a local of this test, so it is taken out again at the end, after the last call
    // on the window, the file and the notifications.
    win::installKernelLink(&link);
    std::vector<std::string> heard;
    gHeard = &heard;
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = hearDeviceChanges;
    windowClass.lpszClassName = "simulatedDeviceCommandsTest";
    ASSERT_NE(RegisterClassA(&windowClass), 0);
    HWND window = CreateWindowExA(0, windowClass.lpszClassName, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    std::vector<win::PublishedInterface> topologies;
    ASSERT_EQ(link.listInterfaces(&KSCATEGORY_TOPOLOGY, topologies), STATUS_SUCCESS);
    ASSERT_FALSE(topologies.empty());
    // The handle has to be open before the unplug: the second registration is bound to it, and its
    // removal is the expected "handle removed".
    HANDLE file = CreateFileA(topologies[0].symbolicLink.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DEV_BROADCAST_DEVICEINTERFACE_A topology{};
    topology.dbcc_size = sizeof topology;
    topology.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    topology.dbcc_classguid = KSCATEGORY_TOPOLOGY;
    DEV_BROADCAST_HANDLE ofFile{};
    ofFile.dbch_size = sizeof ofFile;
    ofFile.dbch_devicetype = DBT_DEVTYP_HANDLE;
    ofFile.dbch_handle = file;
    HDEVNOTIFY watches[] = {RegisterDeviceNotificationA(window, &topology, DEVICE_NOTIFY_WINDOW_HANDLE),
                            RegisterDeviceNotificationA(window, &ofFile, DEVICE_NOTIFY_WINDOW_HANDLE)};
    for (HDEVNOTIFY watch : watches) ASSERT_NE(watch, nullptr) << GetLastError();

    ASSERT_EQ(velmo_.run({"sim", "unplug"}).code, 0);
    ASSERT_EQ(velmo_.run({"sim", "plug"}).code, 0);
    // The host's messages come in on the link's own thread; the window hears them as it takes its messages.
    const std::vector<std::string> expected = {"topology removed", "handle removed", "topology arrived"};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // PeekMessageA returns at once when the queue is empty, so the short sleep keeps the loop from
    // spinning. The deadline bounds the wait when a message never comes, and the comparison below
    // then shows which one.
    while (heard.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(heard, expected);

    // Undone in reverse: the notifications go before the handle and window they refer to, and the
    // window before its class, which cannot be unregistered while a window of it exists.
    for (HDEVNOTIFY watch : watches) EXPECT_TRUE(UnregisterDeviceNotification(watch));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_TRUE(UnregisterClassA(windowClass.lpszClassName, nullptr));
    gHeard = nullptr;
    win::installKernelLink(nullptr);
}

TEST_F(SimulatedDeviceCommands, ARecordingWhoseDeviceIsPulledOutEndsWithAnErrorAndTheHostServesOn) {
    Host host(dir_, velmo_.env(), "loopback");
    ASSERT_TRUE(host.ready(velmo_));
    const std::string take = dir_.path() + "/take.wav";
    // Sixty seconds is far longer than the unplug needs and twice the wait below, so the recording
    // cannot simply reach its planned end first.
    const pid_t recording = velmo_.start({"record", take, "--seconds", "60"}, "record");
    ASSERT_NE(recording, 0);
    // Whether the recording had begun or was still opening the device, it must end, and say why.
    const RunResult unplugged = velmo_.run({"sim", "unplug"});
    ASSERT_EQ(unplugged.code, 0) << unplugged.err << text(dir_.path() + "/host.err");
    EXPECT_NE(waitFor(recording, std::chrono::seconds(30)), 0) << "ended on its own and reported a failure";
    EXPECT_THAT(text(dir_.path() + "/record.err"), HasSubstr("velmo: "));

    const RunResult plugged = velmo_.run({"sim", "plug"});
    ASSERT_EQ(plugged.code, 0) << plugged.err << text(dir_.path() + "/host.err");
    // Takes the same path as the broken recording, so this also shows that the earlier attempt
    // does not block a new one.
    const RunResult again = velmo_.run({"record", take, "--seconds", "1"});
    EXPECT_EQ(again.code, 0) << again.err;
}

}  // namespace
}  // namespace velmo::testing
