// velmowdm as its own process: what it says when it starts, serving a
// client in this process across the socket (device files and audio
// streams), stopping on a signal, one host per runtime directory, and
// taking over after a host that crashed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "device/variants.h"
#include "platform/ipc/host_audio_link.h"
#include "platform/ipc/host_link.h"
#include "platform/ipc/runtime_dir.h"
#include "platform/km/thread_priority.h"
#include "tests/ipc/ipc_test_support.h"
#include "tests/support/real_time.h"
#include "tests/support/client_sequence.h"
#include "tests/support/fake_kernel_link.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/signals.h"

namespace ipc {
namespace {

using testing::exists;
using testing::HostProcess;
using testing::kWaitMs;
using velmo::testing::findTopologyPath;
using velmo::testing::getStatus;
using velmo::testing::LinkScope;
using velmo::testing::openPath;

// The scheduling of each thread of a process, from /proc.
struct ThreadScheduling {
    int nice = 0;
    int realTimePriority = 0;
    int policy = SCHED_OTHER;
};

std::vector<ThreadScheduling> threadsOf(pid_t pid) {
    std::vector<ThreadScheduling> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return threads;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream file(tasks + "/" + entry->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const size_t name = stat.rfind(')');
        if (name == std::string::npos) continue;
        // Fields from the state on (the third): nice is the 19th, the
        // real-time priority the 40th, the policy the 41st.
        std::istringstream fields(stat.substr(name + 1));
        std::vector<std::string> field;
        for (std::string f; fields >> f;) field.push_back(f);
        if (field.size() < 39) continue;
        threads.push_back({std::stoi(field[16]), std::stoi(field[37]), std::stoi(field[38])});
    }
    closedir(dir);
    return threads;
}

class HostProcessTest : public ::testing::Test {
protected:
    std::string runtimeDir() const { return dir_.path() + "/run"; }
    std::string socketPath() const { return socketPathIn(runtimeDir()); }
    std::string stateDir() const { return dir_.path() + "/state"; }

    velmo::testing::ScratchDir dir_;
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

// What the host says of its completion threads is what this process, with
// the same privileges, is granted, and what its threads (the clock's and
// the bus's completion lane at least) run at.
TEST_F(HostProcessTest, SaysWhichPriorityItsCompletionThreadsGot) {
    const km::ThreadPriority granted = km::probePriority(km::systemSchedulingCalls());
    HostProcess host(runtimeDir(), stateDir());
    EXPECT_EQ(host.waitForLine("velmowdm: completion threads run at "),
              "velmowdm: completion threads run at " + km::describe(granted))
        << host.errors();
    ASSERT_NE(host.waitForLine("velmowdm: serving "), "") << host.errors();

    const std::vector<ThreadScheduling> threads = threadsOf(host.pid());
    const auto raised = std::count_if(threads.begin(), threads.end(), [&](const ThreadScheduling& t) {
        switch (granted.kind) {
            case km::PriorityKind::RealTime: return t.policy == SCHED_FIFO && t.realTimePriority == granted.level;
            case km::PriorityKind::Raised: return t.policy == SCHED_OTHER && t.nice == granted.level;
            case km::PriorityKind::Normal: return t.policy != SCHED_OTHER || t.nice < 0;
        }
        return false;
    });
    if (granted.kind == km::PriorityKind::Normal)
        EXPECT_EQ(raised, 0) << "a thread was raised although nothing was granted";
    else
        EXPECT_GE(raised, 2) << "of " << threads.size() << " threads";
    // The rest - the main thread, the socket's threads - stay as they were.
    EXPECT_LT(size_t(raised), threads.size());

    host.signal(SIGTERM);
    EXPECT_EQ(host.waitForExit(), 0) << host.errors();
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
    EXPECT_EQ(host.waitForLine("velmowdm: device left"), "velmowdm: device left: USB\\DEVICE\\0000") << host.errors();
    EXPECT_EQ(host.waitForLine("velmowdm: device arrived"),
              "velmowdm: device arrived: USB\\DEVICE\\0001 (Topology, Wave)")
        << host.errors();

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

// One run on the loopback device through the host: a render and a capture
// stream opened, the signal queued whole before the start (so no stall of
// this process can leave a gap in what is played), capture read until the
// signal and some silence behind it are in, both streams closed. "" when
// the signal came back sample for sample after the converters' delay, else
// what went wrong.
std::string playBack(audio::AudioLink& link, const audio::Format& format, uint32_t seed) {
    // Closed on every way out, so that a failed run leaves the pins free for the next.
    struct Opened {
        audio::AudioLink& link;
        uint64_t id = 0;
        ~Opened() {
            if (id) link.close(id);
        }
    };
    const uint32_t frameBytes = format.frameBytes();
    Opened capturing{link}, rendering{link};
    audio::StreamInfo renderInfo, captureInfo;
    NTSTATUS status = link.open(audio::Direction::Capture, format, capturing.id, captureInfo);
    if (!NT_SUCCESS(status)) return std::string("capture open: ") + km::statusName(status);
    status = link.open(audio::Direction::Render, format, rendering.id, renderInfo);
    if (!NT_SUCCESS(status)) return std::string("render open: ") + km::statusName(status);
    const uint64_t capture = capturing.id, render = rendering.id;

    const uint32_t signalFrames = std::min(format.rate / 10, renderInfo.queueFrames);
    const std::vector<uint8_t> signal = velmo::testing::noiseFrames(signalFrames, frameBytes, seed);
    uint32_t accepted = 0;
    if (link.write(render, signal, accepted, 0) != STATUS_SUCCESS || accepted != signal.size())
        return "the signal did not go into the queue whole";
    if (link.start(capture) != STATUS_SUCCESS || link.start(render) != STATUS_SUCCESS) return "start";

    std::vector<uint8_t> recording;
    const size_t wanted = size_t(signalFrames + format.rate / 5) * frameBytes;
    std::vector<uint8_t> block(size_t(captureInfo.framesPerPeriod) * frameBytes);
    for (int reads = 0; recording.size() < wanted && reads < 1000; ++reads) {
        uint32_t got = 0;
        status = link.read(capture, block, got, 500);
        if (status != STATUS_SUCCESS && status != STATUS_TIMEOUT) return std::string("read: ") + km::statusName(status);
        recording.insert(recording.end(), block.begin(), block.begin() + got);
    }
    // Longer than one message's wait: asked for again across the socket.
    status = link.drain(render, 5000);
    if (status != STATUS_SUCCESS) return std::string("drain: ") + km::statusName(status);
    audio::StreamCounters played, recorded;
    link.counters(render, played);
    link.counters(capture, recorded);
    if (recording.size() < wanted) return "capture stopped short";
    if (played.frames != signalFrames) return "played " + std::to_string(played.frames) + " frames";
    if (recorded.gapFrames != 0) return "capture lost " + std::to_string(recorded.gapFrames) + " frames";

    const auto first = std::find_if(recording.begin(), recording.end(), [](uint8_t b) { return b != 0; });
    const size_t offset = size_t(first - recording.begin()) / frameBytes;
    if (offset < device::kLoopbackVariantDelayFrames) return "sound before the converters' delay";
    if (recording.size() < (offset + signalFrames) * frameBytes) return "the signal came back cut short";
    for (uint32_t frame = 0; frame < signalFrames; ++frame) {
        if (!std::equal(signal.begin() + ptrdiff_t(frame * frameBytes),
                        signal.begin() + ptrdiff_t((frame + 1) * frameBytes),
                        recording.begin() + ptrdiff_t((offset + frame) * frameBytes)))
            return "frame " + std::to_string(frame) + " of the signal differs, " + std::to_string(offset) +
                   " frames in";
    }
    return "";
}

// The loopback device carries playback back into capture after its
// converters' delay: a signal played through the host comes back sample for
// sample. The host's device path runs on the real clock, and a machine that
// starves it of the processor can lose audio below the streams, so a run
// may be repeated; a fault of the socket path fails every run.
TEST_F(HostProcessTest, PlayedAudioComesBackThroughTheLoopbackDevice) {
    VELMO_SKIP_IF_REAL_TIME_CANNOT_HOLD();
    HostProcess host(runtimeDir(), stateDir(), {"--sim", "loopback"});
    ASSERT_NE(host.waitForLine("velmowdm: serving "), "") << host.errors();
    HostAudioLink client(socketPath(), kWaitMs);
    std::string failures;
    bool exact = false;
    for (uint32_t run = 1; run <= 3 && !exact; ++run) {
        const std::string failure = playBack(client, {44100, 2, 16}, run);
        exact = failure.empty();
        if (!exact) failures += "run " + std::to_string(run) + ": " + failure + "\n";
    }
    EXPECT_TRUE(exact) << failures;
    EXPECT_EQ(client.openStreams(), 0u);
    host.signal(SIGTERM);
    EXPECT_EQ(host.waitForExit(), 0) << host.errors();
    EXPECT_EQ(host.errors(), "");
}

TEST_F(HostProcessTest, ADeviceThatCannotStartEndsTheHost) {
    HostProcess host(runtimeDir(), stateDir(), {"--sim", "foreign-ids"});
    EXPECT_EQ(host.waitForExit(), 1);
    EXPECT_EQ(host.errors(), "velmowdm: device start failed: STATUS_UNSUCCESSFUL\n");
    EXPECT_FALSE(exists(socketPath()));
}

}  // namespace
}  // namespace ipc
