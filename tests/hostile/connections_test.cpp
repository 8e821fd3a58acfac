// Clients against a host that others are trying to wear out or shut out:
// connections that say nothing or stop halfway must not keep anyone out, a
// host that is full says it is busy, and a client the socket's permissions
// or the host's peer check refuse hears which, never "no host" or "no
// device". The built host and velmo, each case with directories of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostile/hostile_support.h"
#include "tests/support/scratch_dir.h"

namespace hostile {
namespace {

class Connections : public ::testing::Test {
protected:
    Connections() {
        ::mkdir(run().c_str(), 0700);
        ::mkdir(scratch_.file("state").c_str(), 0700);
    }
    ~Connections() override {
        for (int fd : held_) ::close(fd);
    }
    std::string run() const { return scratch_.file("run"); }
    std::string socket() const { return run() + "/velmowdm.sock"; }
    std::vector<std::string> env() const {
        return environment({{"VELMO_RUNTIME_DIR", run()}, {"VELMO_STATE_DIR", scratch_.file("state")}});
    }
    Result velmo(const std::vector<std::string>& args, uid_t asUser = uid_t(-1)) {
        return hostile::run(velmoProgram(), args, env(), scratch_.path(), 60s, asUser);
    }
    // A connection kept open until the test ends; false if it could not be
    // made. Past the host's limit the host may refuse it and hang up before
    // the bytes go (a test thread held up between connect and send): that
    // is the host doing its job, not a failure to reach it.
    bool hold(const std::vector<uint8_t>& sent) {
        const int fd = connectTo(socket());
        if (fd < 0) return false;
        held_.push_back(fd);
        return sent.empty() || sendAll(fd, sent) || errno == EPIPE || errno == ECONNRESET;
    }

    velmo::testing::ScratchDir scratch_{"hostile"};
    std::vector<int> held_;
};

TEST_F(Connections, ConnectionsThatSayNothingOrStopHalfwayShutNobodyOut) {
    Host host(env(), scratch_.path());
    ASSERT_TRUE(host.serving()) << host.err();
    const std::vector<uint8_t> header = listHeader(1u << 20);
    struct Kind {
        const char* what;
        std::vector<uint8_t> sent;
    };
    const Kind kKinds[] = {
        {"idle", {}},
        {"half a header", std::vector<uint8_t>(header.begin(), header.begin() + 11)},
        {"a header that announces 1 MiB", header},
    };
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.what);
        // More than the host takes at once.
        for (int i = 0; i < 150; ++i) ASSERT_TRUE(hold(kind.sent)) << "connection " << i;
        const Result status = velmo({"status"});
        EXPECT_EQ(status.code, 0) << status.err;
        EXPECT_NE(status.out.find("rate: "), std::string::npos);
    }
}

TEST_F(Connections, AHostFullOfClientsSaysItIsBusy) {
    Host host(env(), scratch_.path());
    ASSERT_TRUE(host.serving()) << host.err();
    // Clients that have been served hold their places.
    for (int i = 0; i < 128; ++i) {
        ASSERT_TRUE(hold({})) << "connection " << i;
        ASSERT_TRUE(listOnce(held_.back())) << "connection " << i << " is served";
    }
    const Result busy = velmo({"status"});
    EXPECT_EQ(busy.code, 3);
    ASSERT_EQ(linesOf(busy.err).size(), 1u) << busy.err;
    EXPECT_NE(busy.err.find("is busy"), std::string::npos) << busy.err;
    EXPECT_EQ(busy.err.find("no velmowdm host"), std::string::npos) << busy.err;

    for (int fd : held_) ::close(fd);
    held_.clear();
    // Once they are gone, clients are served again (the host notices the
    // hang-ups on its next round, so allow a few tries).
    Result again;
    for (int attempt = 0; attempt < 50; ++attempt) {
        again = velmo({"status"});
        if (again.code == 0) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(again.code, 0) << again.err;
}

TEST_F(Connections, AClientOfAnotherUserHearsWhatRefusedIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run velmo as another user";
    constexpr uid_t kNobody = 65534;
    Host host(env(), scratch_.path());
    ASSERT_TRUE(host.serving()) << host.err();

    struct Case {
        const char* what;
        mode_t scratchMode, runMode, socketMode;
        const char* said;
    };
    constexpr Case kCases[] = {
        {"the runtime directory", 0711, 0700, 0600, "permission denied on the runtime directory"},
        {"the socket", 0711, 0711, 0600, "permission denied on the host's socket"},
        {"the host's peer check", 0711, 0711, 0666, "refused by the velmowdm host"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod(scratch_.path().c_str(), c.scratchMode), 0);
        ASSERT_EQ(::chmod(run().c_str(), c.runMode), 0);
        ASSERT_EQ(::chmod(socket().c_str(), c.socketMode), 0);
        const Result r = velmo({"status"}, kNobody);
        EXPECT_EQ(r.code, 3) << r.err;
        ASSERT_EQ(linesOf(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("plugged in"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("no velmowdm host"), std::string::npos) << r.err;
    }
    ASSERT_EQ(::chmod(socket().c_str(), 0600), 0);
    EXPECT_EQ(velmo({"status"}).code, 0) << "the host's own user is served throughout";
}

}  // namespace
}  // namespace hostile
