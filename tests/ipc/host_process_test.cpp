// velmowdm as its own process: what it says when it starts, serving a
// client in this process across the socket, stopping on a signal, one host
// per runtime directory, and taking over after a host that crashed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "platform/ipc/host_link.h"
#include "platform/ipc/runtime_dir.h"
#include "tests/ipc/ipc_test_support.h"
#include "tests/win/client_sequence.h"
#include "tests/win/fake_link.h"

namespace ipc {
namespace {

using testing::HostProcess;
using testing::kWaitMs;
using velmo::testing::findTopologyPath;
using velmo::testing::getStatus;
using velmo::testing::LinkScope;
using velmo::testing::openPath;

bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

class HostProcessTest : public ::testing::Test {
protected:
    std::string runtimeDir() const { return dir_.path() + "/run"; }
    std::string socketPath() const { return socketPathIn(runtimeDir()); }
    std::string stateDir() const { return dir_.path() + "/state"; }

    testing::TempDir dir_;
};

TEST_F(HostProcessTest, ServesAClientUntilSignalled) {
    struct Case {
        const char* name;
        int signal;
    };
    constexpr Case kCases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        HostProcess host(runtimeDir(), stateDir());
        ASSERT_TRUE(host.started());
        const std::string line = host.waitForLine("velmowdm: serving ");
        EXPECT_EQ(line, "velmowdm: serving " + socketPath() +
                            "; plugged the simulated device 'default' as USB\\DEVICE\\0000 (Topology, Wave, Midi)")
            << host.errors();

        HostLink client(socketPath(), kWaitMs);
        {
            LinkScope scope(client);
            const std::optional<std::string> path = findTopologyPath("VELMODRV");
            ASSERT_TRUE(path);
            HANDLE file = openPath(*path);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            const velmo::testing::StatusReply reply = getStatus(file);
            EXPECT_TRUE(reply.ok) << reply.error;
            EXPECT_EQ(reply.block.rate, 44100u);
            EXPECT_TRUE(CloseHandle(file));
        }

        host.signal(c.signal);
        EXPECT_EQ(host.waitForExit(), 0) << host.errors();
        EXPECT_EQ(host.waitForLine("velmowdm: stopping"), std::string("velmowdm: stopping (") + c.name + ")");
        EXPECT_FALSE(exists(socketPath())) << "the socket goes with the host";
        EXPECT_EQ(host.errors(), "");
    }
}

TEST_F(HostProcessTest, AClientsRequestsFailOnceTheHostStops) {
    HostProcess host(runtimeDir(), stateDir());
    ASSERT_NE(host.waitForLine("velmowdm: serving "), "") << host.errors();
    HostLink client(socketPath(), kWaitMs);
    LinkScope scope(client);
    HANDLE file = openPath(*findTopologyPath("VELMODRV"));
    ASSERT_NE(file, INVALID_HANDLE_VALUE);

    host.signal(SIGTERM);
    EXPECT_EQ(host.waitForExit(), 0) << host.errors();
    const velmo::testing::StatusReply reply = getStatus(file);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(findTopologyPath("VELMODRV"), std::nullopt);
}

TEST_F(HostProcessTest, OneHostPerRuntimeDirAndACrashedOneIsReplaced) {
    HostProcess first(runtimeDir(), stateDir());
    ASSERT_NE(first.waitForLine("velmowdm: serving "), "") << first.errors();

    HostProcess second(runtimeDir(), stateDir());
    EXPECT_EQ(second.waitForExit(), 1);
    EXPECT_EQ(second.errors(), "velmowdm: another velmowdm is already serving " + socketPath() + "\n");
    HostLink client(socketPath(), kWaitMs);
    std::vector<win::PublishedInterface> interfaces;
    EXPECT_EQ(client.listInterfaces(nullptr, interfaces), STATUS_SUCCESS) << "the first host serves on";

    first.signal(SIGKILL);
    EXPECT_EQ(first.waitForExit(), 128 + SIGKILL);
    ASSERT_TRUE(exists(socketPath())) << "a crash leaves the socket file behind";
    EXPECT_EQ(client.listInterfaces(nullptr, interfaces), STATUS_DEVICE_NOT_CONNECTED);

    HostProcess third(runtimeDir(), stateDir());
    ASSERT_NE(third.waitForLine("velmowdm: serving "), "") << third.errors();
    EXPECT_EQ(client.listInterfaces(&KSCATEGORY_TOPOLOGY, interfaces), STATUS_SUCCESS);
    EXPECT_EQ(interfaces.size(), 1u);
    third.signal(SIGTERM);
    EXPECT_EQ(third.waitForExit(), 0) << third.errors();
}

// A firmware update's first step makes the device leave the bus and come
// back firmware-update-only: the host says so, and clients find the new
// device by enumerating again.
TEST_F(HostProcessTest, TheHostFollowsADeviceThatReenumerates) {
    HostProcess host(runtimeDir(), stateDir());
    ASSERT_NE(host.waitForLine("velmowdm: serving "), "") << host.errors();
    HostLink client(socketPath(), kWaitMs);
    LinkScope scope(client);
    const std::string before = *findTopologyPath("VELMODRV");
    HANDLE file = openPath(before);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);

    const KSPROPERTY detach{KSPROPSETID_DeviceControl, velmo::kPropDfuDetach, KSPROPERTY_TYPE_SET};
    velmo::DfuRecord record{};
    record.id = velmo::kPropDfuDetach;
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(file, IOCTL_KS_PROPERTY, const_cast<KSPROPERTY*>(&detach), sizeof detach, &record,
                                sizeof record, &bytes, nullptr))
        << GetLastError();
    EXPECT_EQ(host.waitForLine("velmowdm: device left"), "velmowdm: device left: USB\\DEVICE\\0000");
    EXPECT_EQ(host.waitForLine("velmowdm: device arrived"),
              "velmowdm: device arrived: USB\\DEVICE\\0001 (Topology, Wave)");

    EXPECT_EQ(getStatus(file).error, ERROR_DEVICE_NOT_CONNECTED) << "the handle was on the device that left";
    EXPECT_TRUE(CloseHandle(file));
    const std::optional<std::string> after = findTopologyPath("VELMODRV");
    ASSERT_TRUE(after);
    EXPECT_NE(*after, before);
    HANDLE fresh = openPath(*after);
    ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(getStatus(fresh).ok);
    EXPECT_TRUE(CloseHandle(fresh));
    host.signal(SIGTERM);
    EXPECT_EQ(host.waitForExit(), 0) << host.errors();
}

TEST_F(HostProcessTest, ADeviceThatCannotStartEndsTheHost) {
    HostProcess host(runtimeDir(), stateDir(), {"--sim", "foreign-ids"});
    EXPECT_EQ(host.waitForExit(), 1);
    EXPECT_EQ(host.errors(), "velmowdm: device start failed: STATUS_UNSUCCESSFUL\n");
    EXPECT_FALSE(exists(socketPath()));
}

}  // namespace
}  // namespace ipc
