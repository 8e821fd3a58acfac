// One host, a thousand connections opened and abandoned in every state (idle,
// half a header, a header that announces a 1 MiB payload), while velmo status
// runs in a loop: every status is answered, promptly, and once the
// connections are gone the host's memory is back where it started (read from
// /proc, so the host is measured as the system sees it).
//
// On the real clock: skipped in sanitized builds, and run alone. A status is
// held to answer within a second; the bound here is three times that (a
// status is a process start and a few round trips, tens of milliseconds on
// an idle machine, a few hundred on a two-core one with eight busy loops
// beside it), so that a loaded machine does not fail it. The longest one
// seen is printed for the record.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostile/hostile_support.h"
#include "tests/support/real_time.h"
#include "tests/support/scratch_dir.h"

namespace hostile {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnections = 1000;
// Kept open at once; more than the host takes, so that some are turned
// away or make room while others are still open.
constexpr size_t kOpenAtOnce = 200;
constexpr std::chrono::milliseconds kStatusBound = 3000ms;

// The resident set of `pid` in KiB, from /proc/<pid>/status.
long residentKiB(pid_t pid) {
    const std::string text = readText("/proc/" + std::to_string(pid) + "/status");
    const size_t at = text.find("VmRSS:");
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + 6, nullptr, 10);
}

TEST(HostUnderLoad, EveryStatusIsAnsweredAndTheMemoryComesBack) {
    VELMO_SKIP_IF_REAL_TIME_CANNOT_HOLD();
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    setrlimit(RLIMIT_NOFILE, &files);

    velmo::testing::ScratchDir scratch{"hostile"};
    ::mkdir(scratch.file("run").c_str(), 0700);
    ::mkdir(scratch.file("state").c_str(), 0700);
    const std::vector<std::string> env =
        environment({{"VELMO_RUNTIME_DIR", scratch.file("run")}, {"VELMO_STATE_DIR", scratch.file("state")}});
    const std::string socket = scratch.file("run") + "/velmowdm.sock";
    Host host(env, scratch.path());
    ASSERT_TRUE(host.serving()) << host.err();

    // Warm: the host's first clients and the allocator's first arenas.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(run(velmoProgram(), {"status"}, env, scratch.path()).code, 0);
    const long before = residentKiB(host.pid());
    ASSERT_GT(before, 0);

    std::atomic<bool> loading{true};
    std::vector<Result> statuses;
    std::thread statusLoop([&] {
        while (loading.load()) statuses.push_back(run(velmoProgram(), {"status"}, env, scratch.path()));
    });

    const std::vector<uint8_t> header = listHeader(1u << 20);
    std::deque<int> open;
    int refusedConnects = 0;
    long peak = before;
    for (int i = 0; i < kConnections; ++i) {
        const int fd = connectTo(socket);
        if (fd < 0) {
            ++refusedConnects;
            continue;
        }
        switch (i % 3) {
            case 0:  // idle
                break;
            case 1:  // half a header
                sendAll(fd, std::vector<uint8_t>(header.begin(), header.begin() + 12));
                break;
            case 2:  // a header announcing 1 MiB, and a little of it
                sendAll(fd, header);
                sendAll(fd, std::vector<uint8_t>(100, 0x55));
                break;
        }
        open.push_back(fd);
        if (open.size() > kOpenAtOnce) {
            ::close(open.front());
            open.pop_front();
        }
        if (i % 50 == 0) peak = std::max(peak, residentKiB(host.pid()));
    }
    // Let the status loop run beside the connections still open, then drop them all.
    const auto spell = Clock::now() + 2s;
    while (Clock::now() < spell) std::this_thread::sleep_for(50ms);
    for (int fd : open) ::close(fd);
    open.clear();
    loading.store(false);
    statusLoop.join();

    ASSERT_FALSE(statuses.empty());
    std::chrono::milliseconds longest{0};
    for (const Result& status : statuses) {
        EXPECT_EQ(status.code, 0) << status.err;
        longest = std::max(longest, status.took);
    }
    std::printf(
        "%zu statuses beside %d connections (%d connects refused); longest %lld ms; host memory %ld KiB "
        "before, %ld KiB at most during\n",
        statuses.size(), kConnections, refusedConnects, static_cast<long long>(longest.count()), before, peak);
    EXPECT_LE(longest, kStatusBound);

    // Once the host has seen every hang-up (a status answered after them
    // shows its loop went round), its memory settles back.
    ASSERT_EQ(run(velmoProgram(), {"status"}, env, scratch.path()).code, 0);
    long after = residentKiB(host.pid());
    const auto deadline = Clock::now() + 20s;
    while (after > before + before / 10 && Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        after = residentKiB(host.pid());
    }
    std::printf("host memory %ld KiB once they were gone\n", after);
    EXPECT_LE(after, before + before / 10) << "before: " << before << " KiB";
}

}  // namespace
}  // namespace hostile
