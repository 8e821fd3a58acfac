// The shared pool and the event across real processes: a velmowdm host on the
// loop-back device and asio_client processes that stream through it. The
// pool reaches the client as a memory file and the event as an eventfd; the
// host's file closes release both when a client ends, is killed, or its
// device goes. Real clock: every wait is bounded and generous, and what
// happens after a kill is waited for, not assumed to be done at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/scratch_dir.h"
#include "tests/velmo/programs.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

class AcrossProcesses : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host_.ready(velmo_)); }

    using Run = RunResult;
    pid_t startClient(const std::string& mode, const std::string& name) {
        return spawn(ASIO_CLIENT_PROGRAM, {mode}, velmo_.env(), dir_.file(name + ".out"), dir_.file(name + ".err"));
    }
    Run finish(pid_t pid, const std::string& name, std::chrono::milliseconds limit = 60s) {
        Run run;
        run.code = waitFor(pid, limit);
        run.out = text(dir_.file(name + ".out"));
        run.err = text(dir_.file(name + ".err"));
        return run;
    }
    // A whole streaming client; one that finds the pool still held by a
    // client that just ended is run again, for a while, since the host ends
    // a connection a moment after its peer goes.
    Run streamingClient(const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (int attempt = 0;; ++attempt) {
            const std::string label = name + std::to_string(attempt);
            Run run = finish(startClient("stream", label), label);
            const bool held = run.err.find("map request was refused") != std::string::npos;
            if (!held || std::chrono::steady_clock::now() >= deadline) return run;
            std::this_thread::sleep_for(100ms);
        }
    }
    bool waitForLine(const std::string& name, const std::string& line, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (text(dir_.file(name + ".out")).find(line) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    static void expectStreamed(const Run& run) {
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("event registered before: 0"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("views held 1"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("capture heard the output"), std::string::npos) << run.out;
    }

    ScratchDir dir_;
    Velmo velmo_{dir_};
    Host host_{dir_, velmo_.env(), "loopback"};
};

TEST_F(AcrossProcesses, AClientStreamsThroughItsViewAndLeavesNothingBehind) {
    const Run run = streamingClient("client");
    expectStreamed(run);
    EXPECT_NE(run.out.find("unmapped, views held 0"), std::string::npos) << run.out;
    // The next client finds the pool and the slot free.
    expectStreamed(streamingClient("next"));
}

TEST_F(AcrossProcesses, AKilledClientsMappingAndEventAreReleased) {
    const pid_t held = startClient("hold", "killed");
    ASSERT_NE(held, 0);
    ASSERT_TRUE(waitForLine("killed", "ready", 60s)) << text(dir_.file("killed.err"));
    ::kill(held, SIGKILL);
    EXPECT_EQ(finish(held, "killed").code, 128 + SIGKILL);
    expectStreamed(streamingClient("after"));
}

TEST_F(AcrossProcesses, ARemovedDeviceReleasesBothAndTheClientsWaitsEnd) {
    const pid_t held = startClient("hold", "holder");
    ASSERT_NE(held, 0);
    ASSERT_TRUE(waitForLine("holder", "ready", 60s)) << text(dir_.file("holder.err"));
    const RunResult unplug = velmo_.run({"sim", "unplug"});
    EXPECT_EQ(unplug.code, 0) << unplug.out << unplug.err << "the host said:\n" << text(dir_.file("host.err"));
    const Run holder = finish(held, "holder");
    EXPECT_EQ(holder.code, 0) << holder.out << holder.err;
    EXPECT_NE(holder.out.find("device gone"), std::string::npos) << holder.out;
    EXPECT_NE(holder.out.find("closed, views held 0"), std::string::npos) << holder.out;

    const RunResult plug = velmo_.run({"sim", "plug", "loopback"});
    ASSERT_EQ(plug.code, 0) << plug.out << plug.err << "the host said:\n" << text(dir_.file("host.err"));
    expectStreamed(streamingClient("replugged"));
}

}  // namespace
}  // namespace velmo::testing
