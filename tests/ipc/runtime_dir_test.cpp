// Where host and clients meet, and who may: the runtime directory's
// location and preparation, the instance lock, the peer check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/ipc/runtime_dir.h"
#include "tests/ipc/ipc_test_support.h"
#include "tests/support/scratch_dir.h"

namespace ipc {
namespace {

using testing::modeOf;

// A set and non-empty first argument wins and is used as it is, less a trailing slash: "/run/v/"
// gives "/run/v". Next comes the second argument with "/velmo" appended, but just when it is
// absolute: "/run/user/7/" gives "/run/user/7/velmo", while "relative/dir" is passed over. The
// last resort is "/tmp/velmo-" and the number passed in, here 7. An empty string counts as unset
// in both places.
TEST(RuntimeDir, LocationFollowsTheEnvironment) {
    struct Case {
        const char* velmo;
        const char* xdg;
        const char* want;
    };
    constexpr Case kCases[] = {
        {"/run/v", "/run/user/7", "/run/v"},       {"/run/v/", nullptr, "/run/v"},
        {"", "/run/user/7", "/run/user/7/velmo"},  {nullptr, "/run/user/7/", "/run/user/7/velmo"},
        {nullptr, "relative/dir", "/tmp/velmo-7"}, {nullptr, "", "/tmp/velmo-7"},
        {nullptr, nullptr, "/tmp/velmo-7"},
    };
    for (const Case& c : kCases) {
        // A std::string cannot be made from a null pointer, and "(unset)" keeps a null apart from
        // an empty string in the trace.
        SCOPED_TRACE(std::string(c.velmo ? c.velmo : "(unset)") + " " + (c.xdg ? c.xdg : "(unset)"));
        EXPECT_EQ(runtimeDirFrom(c.velmo, c.xdg, 7), c.want);
    }
    EXPECT_EQ(socketPathIn("/run/v"), "/run/v/velmowdm.sock");
}

// Takes one directory that has to be made, one that exists and may be used, and then those that
// must be refused. The modes are read back each time, because leaving an existing directory
// unchanged is as much part of the contract as the result.
TEST(RuntimeDir, PreparedPrivateAndOwned) {
    velmo::testing::ScratchDir temp;
    const std::string nested = temp.path() + "/a/b/run";
    std::string error;
    ASSERT_TRUE(prepareRuntimeDir(nested, error)) << error;
    EXPECT_EQ(modeOf(nested), 0700u);
    EXPECT_EQ(modeOf(temp.path() + "/a"), 0700u) << "parents made on the way are private too";

    // Readable by others is no danger (the socket is 0600): used as it is.
    const std::string readable = temp.path() + "/readable";
    ASSERT_EQ(mkdir(readable.c_str(), 0755), 0);
    // mkdir's mode is cut by the umask, chmod's is not. Under a umask of 077 mkdir alone would
    // leave 0700, and the case would no longer be about a readable directory.
    ASSERT_EQ(chmod(readable.c_str(), 0755), 0);
    ASSERT_TRUE(prepareRuntimeDir(readable, error)) << error;
    EXPECT_EQ(modeOf(readable), 0755u) << "a directory the host did not make keeps its mode";

    // Writable by others is a shared directory: refused, and left as it was.
    for (const mode_t mode : {mode_t(01777), mode_t(0777), mode_t(0770), mode_t(0702)}) {
        SCOPED_TRACE(mode);
        // The name carries the mode in decimal, so 01777 becomes "open1023" and every mode gets a
        // directory of its own. 0770 is open to the group alone, 0702 to others alone, and the
        // sticky bit of 01777 does not redeem it.
        const std::string open = temp.path() + "/open" + std::to_string(mode);
        ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
        ASSERT_EQ(chmod(open.c_str(), mode), 0);
        // Emptied first, so that the searches below cannot be satisfied by the message of the mode
        // before.
        error.clear();
        EXPECT_FALSE(prepareRuntimeDir(open, error));
        EXPECT_NE(error.find("can be written by other users"), std::string::npos) << error;
        EXPECT_NE(error.find("VELMO_RUNTIME_DIR"), std::string::npos) << "says what to use: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
        EXPECT_EQ(modeOf(open), mode) << "never changed";
    }

    struct Refusal {
        const char* what;
        std::string path;
    };
    const std::string file = temp.path() + "/file";
    const std::string link = temp.path() + "/link";
    std::filesystem::create_directory(temp.path() + "/target");
    // The link leads to a directory that exists, so a check that followed it would find a
    // directory and miss the link.
    ASSERT_EQ(symlink((temp.path() + "/target").c_str(), link.c_str()), 0);
    { std::ofstream(file) << "x"; }
    const Refusal kRefusals[] = {{"a file", file}, {"a symbolic link", link}, {"empty", ""}};
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.what);
        error.clear();
        EXPECT_FALSE(prepareRuntimeDir(r.path, error));
        EXPECT_FALSE(error.empty());
    }
}

// The mode stays at 0700, which leaves the foreign owner as the reason to refuse.
TEST(RuntimeDir, OwnedByAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    velmo::testing::ScratchDir temp;
    const std::string theirs = temp.path() + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    std::string error;
    EXPECT_FALSE(prepareRuntimeDir(theirs, error));
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
}

// Both locks live in one process, so the exclusion has to work between two objects and not just
// between processes; record locks taken with fcntl, for one, would let the second in.
TEST(InstanceLock, OneHolderAtATime) {
    velmo::testing::ScratchDir temp;
    const std::string path = lockPathIn(temp.path());
    std::string error;
    InstanceLock first, second;
    ASSERT_EQ(first.acquire(path, error), InstanceLock::Result::Acquired) << error;
    EXPECT_EQ(second.acquire(path, error), InstanceLock::Result::HeldElsewhere);
    first.release();
    EXPECT_EQ(second.acquire(path, error), InstanceLock::Result::Acquired) << "a released lock is free again";
    EXPECT_EQ(modeOf(path), 0600u);
}

// The last case is the one easily got wrong: root may talk to a host of user 1000, but a host run
// by root does not let user 1000 in.
TEST(PeerCheck, OnlyTheHostsUserAndRoot) {
    struct Case {
        uid_t peer;
        uid_t host;
        bool allowed;
    };
    constexpr Case kCases[] = {
        {1000, 1000, true}, {0, 1000, true}, {1001, 1000, false}, {65534, 1000, false}, {0, 0, true}, {1000, 0, false},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(peerAllowed(c.peer, c.host), c.allowed) << "peer " << c.peer << ", host " << c.host;
}

}  // namespace
}  // namespace ipc
