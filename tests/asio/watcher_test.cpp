// The device watcher on its own, with the real driver on the simulated device
// in this process: one holder per process, the device refused while another
// ASIO client holds it, and detaching only for the removal of the open
// device, heard while the creating thread takes its messages. This
// executable builds the watcher in and never loads velmoasio.dll.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "asio/device_watcher.h"
#include "tests/support/client_rig.h"

namespace velmo::testing {
namespace {

using velmoasio::AsioDrv;

struct Heard {
    HANDLE device;
    AsioDrv* owner;
    LONG attached;
};
// The callback carries no context argument, so recordState reaches the running test's list through
// this pointer. It is null between tests, and a call arriving then is dropped.
std::vector<Heard>* gHeard = nullptr;

void recordState(HANDLE device, AsioDrv* owner, LONG attached) {
    if (gHeard) gHeard->push_back({device, owner, attached});
}

// Any address stands for the owner: the watcher only hands it back.
AsioDrv* const kOwner = reinterpret_cast<AsioDrv*>(0x1234);

class DeviceWatcher : public ::testing::Test {
protected:
    DeviceWatcher() { gHeard = &heard_; }
    // Runs before rig_ and heard_ are destroyed, so the watcher stops while the simulated device
    // and the list still exist. gHeard is cleared last, because a call made during the stop would
    // still use it. Stopping also frees the one place per process for the next test.
    ~DeviceWatcher() override {
        velmoasio::StopDeviceWatcher();
        gHeard = nullptr;
    }
    // PeekMessageA returns at once when the queue is empty, so this never blocks. The null window
    // takes messages for any window of the calling thread.
    void pump() {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    }
    // A device change as the system sends it for a handle.
    LRESULT sendHandleChange(WPARAM event, HANDLE handle) {
        // Calls the window procedure directly with no window, so the change is handled before this
        // returns and needs no pump(). The record only has to live for that call.
        DEV_BROADCAST_HANDLE record{};
        record.dbch_size = sizeof record;
        record.dbch_devicetype = DBT_DEVTYP_HANDLE;
        record.dbch_handle = handle;
        return velmoasio::DeviceWatcherWndProc(nullptr, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&record));
    }

    ClientRig rig_;
    std::vector<Heard> heard_;
};

TEST_F(DeviceWatcher, AttachesOnceAndOnlyOneHolderPerProcess) {
    ASSERT_TRUE(velmoasio::StartDeviceWatcher(kOwner, recordState));
    // The attach is reported from inside StartDeviceWatcher, with no message taken in between.
    ASSERT_EQ(heard_.size(), 1u);
    EXPECT_EQ(heard_[0].attached, 1);
    EXPECT_EQ(heard_[0].owner, kOwner);
    EXPECT_EQ(heard_[0].device, velmoasio::DeviceClient().GetHandle());
    EXPECT_TRUE(velmoasio::DeviceClient().IsOpen());
    EXPECT_EQ(velmoasio::DeviceWatcherOwner(), kOwner);

    EXPECT_FALSE(velmoasio::StartDeviceWatcher(reinterpret_cast<AsioDrv*>(0x5678), recordState));
    EXPECT_EQ(velmoasio::DeviceWatcherOwner(), kOwner) << "the refused one takes nothing over";
    EXPECT_EQ(heard_.size(), 1u);

    velmoasio::StopDeviceWatcher();
    EXPECT_FALSE(velmoasio::DeviceClient().IsOpen());
    EXPECT_EQ(velmoasio::DeviceWatcherOwner(), nullptr);
    EXPECT_TRUE(velmoasio::StartDeviceWatcher(kOwner, recordState)) << "stopped, it can start again";
}

TEST_F(DeviceWatcher, OnlyTheRemovalOfTheOpenHandleDetaches) {
    ASSERT_TRUE(velmoasio::StartDeviceWatcher(kOwner, recordState));
    // Read before the loop, because the last case closes the device and the comparison still needs
    // the handle it had.
    const HANDLE device = velmoasio::DeviceClient().GetHandle();
    int other = 0;
    // All cases run against one watcher, so the detaching one must stay last: after it the device
    // is closed, and the other cases expect it to be open.
    struct Case {
        const char* name;
        WPARAM event;
        HANDLE handle;
        bool detaches;
    } const cases[] = {
        {"another device's removal", DBT_DEVICEREMOVECOMPLETE, &other, false},
        {"a removal query", DBT_DEVICEQUERYREMOVE, device, false},
        {"a failed removal query", DBT_DEVICEQUERYREMOVEFAILED, device, false},
        {"the removal pending", DBT_DEVICEREMOVEPENDING, device, true},
    };
    for (const Case& c : cases) {
        const size_t before = heard_.size();
        const LRESULT answer = sendHandleChange(c.event, c.handle);
        // The answer is pinned only for a foreign handle; for the open device only the effects are
        // checked.
        if (c.handle != device) {
            EXPECT_EQ(answer, 0) << c.name;
        }
        // Counts just this case's calls: the attach makes the list 1 long, so the first three
        // cases give 1 - 1 = 0 and the last gives 2 - 1 = 1.
        EXPECT_EQ(heard_.size() - before, c.detaches ? 1u : 0u) << c.name;
        EXPECT_EQ(velmoasio::DeviceClient().IsOpen(), !c.detaches) << c.name;
    }
    ASSERT_EQ(heard_.back().attached, 0);
    EXPECT_EQ(heard_.back().owner, kOwner);
    EXPECT_FALSE(velmoasio::StartDeviceWatcher(kOwner, recordState))
        << "detached, the window stays until the watcher stops";
}

TEST_F(DeviceWatcher, AnUnpluggedDeviceIsHeardOnTheWatchingThreadAndDetached) {
    ASSERT_TRUE(velmoasio::StartDeviceWatcher(kOwner, recordState));
    rig_.rig().unplug();
    EXPECT_EQ(heard_.size(), 1u) << "nothing happens until the thread takes its messages";
    pump();
    ASSERT_EQ(heard_.size(), 2u);
    EXPECT_EQ(heard_[1].attached, 0);
    EXPECT_FALSE(velmoasio::DeviceClient().IsOpen());
    pump();
    EXPECT_EQ(heard_.size(), 2u) << "one detach per removal";

    rig_.rig().start();
    pump();
    EXPECT_EQ(heard_.size(), 2u) << "arrivals are no business of the watcher";
}

TEST_F(DeviceWatcher, ADeviceAnotherAsioClientHoldsIsRefused) {
    // Rewrites the simulated device's reply on its way back. Replies of another size or with
    // another id pass unchanged; copying the record out and back avoids reading it through a
    // possibly misaligned pointer.
    rig_.link().editReply = [](std::span<uint8_t> output) {
        DeviceControlRecord record{};
        if (output.size() != sizeof record) return;
        std::memcpy(&record, output.data(), sizeof record);
        if (record.id == 11) record.word8 = 1;
        std::memcpy(output.data(), &record, sizeof record);
    };
    EXPECT_FALSE(velmoasio::StartDeviceWatcher(kOwner, recordState));
    EXPECT_TRUE(heard_.empty());
    // A held device gives -4 and leaves the client open, unlike the -1 for no device in the last
    // test.
    EXPECT_EQ(velmoasio::AttachDevice(), -4);
    EXPECT_TRUE(velmoasio::DeviceClient().IsOpen()) << "held open until the watcher stops";
    velmoasio::StopDeviceWatcher();
    EXPECT_FALSE(velmoasio::DeviceClient().IsOpen());
}

TEST_F(DeviceWatcher, NoDeviceIsNoAttach) {
    // Unplugged before the start, so there is never a device to open and no callback to record.
    rig_.rig().unplug();
    EXPECT_FALSE(velmoasio::StartDeviceWatcher(kOwner, recordState));
    EXPECT_EQ(velmoasio::AttachDevice(), -1);
    EXPECT_TRUE(heard_.empty());
}

}  // namespace
}  // namespace velmo::testing
