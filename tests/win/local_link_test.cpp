// The user-mode calls over the kernel in this process: the real driver on
// the simulated device, reached the way the device-control client reaches
// it, with a recorder in front of the driver's create, close and device
// control routines. And the plug-and-play manager's node notifications the
// link follows devices with.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "platform/win/inspect.h"
#include "platform/win/local_link.h"
#include "platform/win/windows.h"
#include "tests/support/rig.h"
#include "tests/support/client_sequence.h"
#include "tests/support/fake_kernel_link.h"
#include "tests/support/irp_recorder.h"

namespace velmo::testing {
namespace {

// Joins the user-mode calls to the started driver, with a recorder noting what reaches it. Tests
// compare both ends: what the caller got back, and which requests the driver saw. Two baselines
// catch leaks, one for handles and one for kernel requests.
class LocalLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken before the device starts. TearDown compares against it while the members are still
        // alive, so each test must close its own handles and cannot leave that to destructors.
        handles_ = win::openHandleCount();
        ASSERT_EQ(rig_.start(), STATUS_SUCCESS);
        // Taken after the start, because the running device keeps requests of its own pending. A
        // test that leaves the device running must come back to this number, not to zero.
        runningIrps_ = km::liveIrps();
    }
    void TearDown() override { EXPECT_EQ(win::openHandleCount(), handles_) << "every handle closed"; }

    Rig rig_;
    // Declared after rig_, whose manager it uses, and before scope_, which refers to it.
    // Reordering these members would build one from another that does not exist yet.
    win::LocalKernelLink link_{rig_.machine().pnp()};
    IrpRecorder recorder_{rig_.machine().pnp().driverObject()};
    LinkScope scope_{link_};
    size_t handles_ = 0;
    // The running device's own requests (its MIDI transfers), which stay.
    LONG runningIrps_ = 0;
};

TEST_F(LocalLinkTest, ClientFindsOpensAndClosesTheTopologyFilter) {
    const std::optional<std::string> path = findTopologyPath("VELMODRV");
    ASSERT_TRUE(path);
    HANDLE file = openPath(*path);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();

    const std::vector<IrpRecorder::Entry> creates = recorder_.of(IRP_MJ_CREATE);
    ASSERT_EQ(creates.size(), 1u);
    // Only the part of the path after the interface's own name reaches the driver, without a
    // leading backslash.
    EXPECT_EQ(creates[0].fileName, "Topology");
    EXPECT_EQ(creates[0].ownerProcess, win::LocalKernelLink::thisProcess());
    EXPECT_EQ(creates[0].status, STATUS_SUCCESS);
    EXPECT_EQ(link_.openFiles(), 1u);

    EXPECT_TRUE(CloseHandle(file));
    const std::vector<IrpRecorder::Entry> closes = recorder_.of(IRP_MJ_CLOSE);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].file, creates[0].file) << "the close is for the file object the create made";
    EXPECT_EQ(link_.openFiles(), 0u);
    // The create and the close each needed a request; being back at the baseline shows that both
    // were completed and released.
    EXPECT_EQ(km::liveIrps(), runningIrps_);
}

TEST_F(LocalLinkTest, PropertyRequestTravelsAsTheKernelExpectsIt) {
    HANDLE file = openPath(*findTopologyPath("VELMODRV"));
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const StatusReply reply = getStatus(file);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.bytes, sizeof(DeviceStatusBlock));
    // The rate comes from the driver's reply block, so this checks the way back as well as the way
    // down.
    EXPECT_EQ(reply.block.rate, 44100u);

    const std::vector<IrpRecorder::Entry> controls = recorder_.of(IRP_MJ_DEVICE_CONTROL);
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].ioControlCode, IOCTL_KS_PROPERTY);
    KSPROPERTY sent{};
    // The size is asserted first so that the copy below cannot read past the recorded bytes.
    // Copying into a KSPROPERTY also avoids relying on the alignment of a byte buffer.
    ASSERT_EQ(controls[0].input.size(), sizeof sent);
    std::memcpy(&sent, controls[0].input.data(), sizeof sent);
    EXPECT_EQ(sent.Set, KSPROPSETID_DeviceControl);
    EXPECT_EQ(sent.Id, ULONG(kPropStatus));
    EXPECT_EQ(controls[0].outputLength, sizeof(DeviceStatusBlock));

    uint8_t in[24] = {}, out[8] = {};
    // Starts at a value other than zero, so the zero checked below must have been written by the
    // failing call.
    DWORD bytes = 7;
    EXPECT_FALSE(DeviceIoControl(file, 0x00220000, in, sizeof in, out, sizeof out, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION) << "a code nobody serves";
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(km::liveIrps(), runningIrps_);
}

// Opening is decided by looking the path up among the present interfaces, ignoring case. Each
// refused path differs from the real one in a single respect, except the empty one.
TEST_F(LocalLinkTest, OnlyPresentInterfacesOpen) {
    const std::string path = *findTopologyPath("VELMODRV");
    std::string upper = path;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    std::string otherNode = path;
    // Swaps five characters for five, so only the node's number changes. It needs "node0" in the
    // path: without it find returns npos and replace throws.
    otherNode.replace(otherNode.find("node0"), 5, "node7");
    struct Case {
        const char* what;
        std::string path;
        DWORD error;  // ERROR_SUCCESS: opens
    };
    const Case kCases[] = {
        {"the path", path, ERROR_SUCCESS},
        {"the path in other case", upper, ERROR_SUCCESS},
        {"another node", otherNode, ERROR_FILE_NOT_FOUND},
        {"another filter name", path + "x", ERROR_FILE_NOT_FOUND},
        {"empty", "", ERROR_FILE_NOT_FOUND},
    };
    // Counts the cases that open, two of the five. The recorder must have seen exactly that many
    // creates, so the three refused paths ended before the driver.
    size_t opened = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        HANDLE file = openPath(c.path);
        if (c.error == ERROR_SUCCESS) {
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            EXPECT_TRUE(CloseHandle(file));
            ++opened;
        } else {
            EXPECT_EQ(file, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    EXPECT_EQ(recorder_.of(IRP_MJ_CREATE).size(), opened) << "a path nobody has never reaches the driver";
}

TEST_F(LocalLinkTest, FilesOfAnotherProcessCarryItsOwner) {
    const std::string path = *findTopologyPath("VELMODRV");
    // Only the address serves as the process's identity; the value is not used. It differs from
    // thisProcess(), which files opened through the ordinary calls carry.
    const int otherProcess = 0;
    uint64_t file = 0;
    ASSERT_EQ(link_.createFor(path, &otherProcess, file), STATUS_SUCCESS);
    EXPECT_EQ(recorder_.of(IRP_MJ_CREATE).at(0).ownerProcess, &otherProcess);
    EXPECT_EQ(link_.close(file), STATUS_SUCCESS);
    // The first close retired the number, so the second is refused by the link itself. The single
    // close in the recorder confirms that it did not travel on to the driver.
    EXPECT_EQ(link_.close(file), STATUS_INVALID_HANDLE);
    EXPECT_EQ(recorder_.of(IRP_MJ_CLOSE).size(), 1u);
}

TEST_F(LocalLinkTest, RemovalOrphansTheFilesOpenOnTheDevice) {
    HANDLE file = openPath(*findTopologyPath("VELMODRV"));
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The device goes while the file is open. The handle stays valid for CloseHandle, but requests
    // through it fail from here on.
    rig_.unplug();

    EXPECT_EQ(findTopologyPath("VELMODRV"), std::nullopt);
    const StatusReply reply = getStatus(file);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_TRUE(recorder_.of(IRP_MJ_CLOSE).empty()) << "nothing is sent to a stack that is gone";
    EXPECT_EQ(link_.openFiles(), 0u);
    // Zero and not runningIrps_: the device's own pending requests went away with it.
    EXPECT_EQ(km::liveIrps(), 0);
}

// A reboot of the device counts as a removal followed by an arrival of another node. Old paths and
// old files stay with the old node, so a client has to search again and open afresh.
TEST_F(LocalLinkTest, AReenumeratedDeviceIsFoundAgainAsANewDevice) {
    const std::string before = *findTopologyPath("VELMODRV");
    HANDLE old = openPath(before);
    ASSERT_NE(old, INVALID_HANDLE_VALUE);
    ASSERT_EQ(rebootDevice(rig_.physicalDevice()), STATUS_SUCCESS);
    // One boot from the start in SetUp and one from the reboot.
    ASSERT_EQ(rig_.device().boots(), 2u);

    const std::optional<std::string> after = findTopologyPath("VELMODRV");
    ASSERT_TRUE(after) << "the device came back";
    EXPECT_NE(*after, before) << "a new device node, so an old path cannot open it";
    EXPECT_EQ(openPath(before), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getStatus(old).error, ERROR_DEVICE_NOT_CONNECTED);

    HANDLE fresh = openPath(*after);
    ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
    const StatusReply reply = getStatus(fresh);
    EXPECT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(CloseHandle(fresh));
    EXPECT_TRUE(CloseHandle(old));
    // Two handles were closed, but the old one belonged to a stack that is gone, so only the fresh
    // one produced a request.
    EXPECT_EQ(recorder_.of(IRP_MJ_CLOSE).size(), 1u) << "only the present device hears a close";
}

// Two listeners join and leave at different moments of the same history: start, reboot, unplug,
// start. What each list holds and lacks shows when it was listening.
TEST(NodeListeners, HearArrivalsAndRemovalsInOrderWithAReplayFirst) {
    Rig rig;
    pnp::Manager& manager = rig.machine().pnp();
    std::vector<std::string> early, late;
    // The returned listener keeps a reference to the list it is given, so the list must outlive
    // the registration. Both registrations are removed before the test ends.
    auto recordInto = [](std::vector<std::string>& events) {
        return [&events](const pnp::DeviceNode& node, bool arrived) {
            // Gives for instance "arrived USB\DEVICE\0000 started", so one comparison covers the
            // order, the node and its state at the moment of the call.
            std::string event = (arrived ? "arrived " : "removed ") + node.instanceId;
            if (arrived && node.started) event += " started";
            // Removal is told while the stack still stands.
            if (!arrived && node.removing && node.functionDevice) event += " stack";
            events.push_back(event);
        };
    };
    const uint64_t first = manager.addNodeListener(recordInto(early));
    ASSERT_EQ(rig.start(), STATUS_SUCCESS);
    // The device is already running, so this listener is first told of node 0000 as if it had just
    // arrived. The first listener was added before there was a device and had nothing to replay.
    const uint64_t second = manager.addNodeListener(recordInto(late));
    ASSERT_EQ(rebootDevice(rig.physicalDevice()), STATUS_SUCCESS);
    // Leaves before the unplug, so its list ends with the arrival of node 0001 while the other
    // list also has that node's removal.
    manager.removeNodeListener(second);
    rig.unplug();
    // Removed before the last start, so the third arrival appears in neither list.
    manager.removeNodeListener(first);
    ASSERT_EQ(rig.start(), STATUS_SUCCESS);

    EXPECT_EQ(early,
              (std::vector<std::string>{"arrived USB\\DEVICE\\0000 started", "removed USB\\DEVICE\\0000 stack",
                                        "arrived USB\\DEVICE\\0001 started", "removed USB\\DEVICE\\0001 stack"}));
    EXPECT_EQ(late, (std::vector<std::string>{"arrived USB\\DEVICE\\0000 started", "removed USB\\DEVICE\\0000 stack",
                                              "arrived USB\\DEVICE\\0001 started"}));
    const std::optional<pnp::DeviceNode> node = rig.machine().nodeOf(rig.device());
    ASSERT_TRUE(node);
    EXPECT_EQ(manager.nodeByInstanceId(node->instanceId)->physicalDevice, node->physicalDevice);
    // The interfaces of the two earlier nodes must have gone with them; any left behind would
    // carry another instance id.
    for (const pnp::DeviceInterface& entry : manager.interfaces()) EXPECT_EQ(entry.instanceId, node->instanceId);
}

}  // namespace
}  // namespace velmo::testing
