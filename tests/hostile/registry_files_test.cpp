// The store's file handling against what another process or a crash may
// leave in its folder: a link at the temporary name, links, FIFOs and
// directories at the registry's and the lock's names, a folder others can
// write to, and an unreadable file to set aside. Nothing here may be
// followed, waited on, or written through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/registry/store.h"
#include "platform/registry/text_format.h"
#include "tests/hostile/hostile_support.h"
#include "tests/support/scratch_dir.h"

namespace registry {
// GoogleTest finds PrintTo through the namespace of its argument, so this has to sit in registry
// beside Status. A failed comparison then shows the text from toString instead of a bare number.
inline void PrintTo(Status status, std::ostream* out) { *out << toString(status); }
}  // namespace registry

namespace hostile {
namespace {

using registry::Status;
using registry::Store;
using registry::Value;

// Runs `call` in a child, so that a call that blocks for ever fails the test
// instead of hanging it: the child's exit code, or -1 if it had to be killed.
int inChild(const std::function<int()>& call, std::chrono::milliseconds limit = 20s) {
    // The child works on a copy of the parent's memory: lambdas may capture by reference, but
    // whatever they change is lost when it ends. The exit code is the only result that comes back,
    // so callers pack their findings into it.
    const pid_t pid = fork();
    // _exit ends the child on the spot. It skips exit handlers and the flushing of stdio buffers
    // copied from the parent, and keeps the child from running on into the rest of the test.
    if (pid == 0) _exit(call());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child still runs, which leaves the loop free to
        // watch the deadline. A child ended by a signal is reported as 100, a code none of the
        // callbacks here return, so a crash is not taken for an answer or for a timeout.
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // This wait may block, since SIGKILL cannot be ignored. It reaps the child so that no
            // zombie is left.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
}

class RegistryFiles : public ::testing::Test {
protected:
    std::string path() const { return scratch_.file("registry.txt"); }
    velmo::testing::ScratchDir scratch_{"hostile"};
};

// A writer that simply opened the temporary name would follow the link and overwrite the file
// behind it. The test looks at both ends: the target keeps its text, and the registry is still
// written properly under its own name.
TEST_F(RegistryFiles, ALinkAtTheTemporaryNameIsNeverWrittenThrough) {
    const std::string precious = scratch_.file("precious.txt");
    writeText(precious, "keep me\n");
    ASSERT_EQ(::symlink(precious.c_str(), (path() + ".tmp").c_str()), 0);

    Store store(path());
    ASSERT_EQ(store.createKey("HKLM\\Written"), Status::Ok) << store.lastError();
    EXPECT_EQ(readText(precious), "keep me\n") << "the link's target is untouched";
    struct stat info {};
    // lstat describes the name itself. stat would follow a link and report the regular file behind
    // it, so a planted link moved into the registry's place would go unnoticed.
    ASSERT_EQ(::lstat(path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "the registry is a file of its own, not the planted link";
    EXPECT_FALSE(exists(path() + ".tmp")) << "what stood at the old temporary name is cleared away";
    bool found = false;
    // A second Store on the same path has to get the key from the file, so this shows that the
    // write reached the disk and not just the first object.
    ASSERT_EQ(Store(path()).keyExists("HKLM\\Written", found), Status::Ok);
    EXPECT_TRUE(found);
    EXPECT_EQ(modeOf(path()), 0600u);
}

// Each row plants one obstacle at the registry's name or the lock's, then tries a read and a
// write. Both must fail with IoError, and after the read lastError() must name the kind of
// obstacle. A plain open of a FIFO with nobody at its other end would block, hence the child
// process.
TEST_F(RegistryFiles, WhatStandsAtTheRegistrysNamesIsRefusedWithoutWaiting) {
    struct Case {
        const char* what;
        std::function<void(const std::string& registry)> plant;
        const char* reason;  // in lastError()
    };
    // This lives in the fixture's folder, not in a row's own, because both link rows point at it
    // and it must last until the check after the loop.
    const std::string outside = scratch_.file("outside.txt");
    const Case kCases[] = {
        {"a FIFO as the registry", [](const std::string& r) { ::mkfifo(r.c_str(), 0600); }, "FIFO"},
        {"a directory as the registry", [](const std::string& r) { ::mkdir(r.c_str(), 0700); }, "directory"},
        {"a link as the registry",
         [&](const std::string& r) {
             // The target is a well-formed registry holding the key queried below, so a store that
             // followed the link would not be refused merely for bad content. The later lock row
             // links to the same file and relies on this row having written it.
             writeText(outside, "velmo-registry 1\n[HKLM\\Outside]\n");
             ::symlink(outside.c_str(), r.c_str());
         },
         "symbolic link"},
        {"a FIFO as the lock", [](const std::string& r) { ::mkfifo((r + ".lock").c_str(), 0600); }, "FIFO"},
        {"a directory as the lock", [](const std::string& r) { ::mkdir((r + ".lock").c_str(), 0700); }, "directory"},
        {"a link as the lock", [&](const std::string& r) { ::symlink(outside.c_str(), (r + ".lock").c_str()); },
         "symbolic link"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        velmo::testing::ScratchDir folder{"hostile"};
        const std::string registryPath = folder.file("registry.txt");
        c.plant(registryPath);
        const int code = inChild([&] {
            Store store(registryPath);
            Value value;
            const Status read = store.queryValue("HKLM\\Outside", "", value);
            // lastError() is read before createKey runs, as the second call may replace the text.
            const bool readRefused = read == Status::IoError && store.lastError().find(c.reason) != std::string::npos;
            const Status write = store.createKey("HKLM\\New");
            const bool writeRefused = write == Status::IoError;
            return readRefused && writeRefused ? 0 : 1;
        });
        EXPECT_EQ(code, 0) << (code == -1 ? "the store waited on what stood there" : "not refused as it should be");
        EXPECT_FALSE(exists(folder.file("registry.txt.tmp"))) << "nothing left behind";
    }
    EXPECT_EQ(readText(outside), "velmo-registry 1\n[HKLM\\Outside]\n") << "never written through a link";
}

// Whoever can write to the folder, or owns it, could swap the registry's names under the store.
// The write must be refused with an error that names the folder, and no registry file may appear
// there.
TEST_F(RegistryFiles, AFolderAnotherUserCouldChangeIsNotWrittenInto) {
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
    };
    // The sticky bit stops others from removing files they do not own, but not from creating new
    // names, so 01777 is refused as well. The last row has a private mode, which leaves its owner
    // as the sole ground for refusal.
    const Case kCases[] = {
        {"open to all", 0777, ::geteuid()},
        {"shared, sticky", 01777, ::geteuid()},
        {"group-writable", 0770, ::geteuid()},
        {"another user's", 0700, 65534},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // needs root to give a folder away
        // Mode and owner keep the rows' folders apart. The mode is printed in decimal: 0777 with
        // owner 1000 gives "f511-1000".
        const std::string folder =
            scratch_.file(std::string("f") + std::to_string(c.mode) + "-" + std::to_string(c.owner));
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        // The mode given to mkdir is cut down by the umask (0777 under 022 becomes 0755), which
        // would quietly turn a bad folder into an acceptable one. chmod sets the bits exactly.
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.owner != ::geteuid()) {
            ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
        }
        Store store(folder + "/registry.txt");
        EXPECT_EQ(store.createKey("HKLM\\X"), Status::IoError);
        EXPECT_NE(store.lastError().find(folder), std::string::npos) << store.lastError();
        EXPECT_FALSE(exists(folder + "/registry.txt"));
    }
    // A folder that is a link to a good one is refused too: the real folder is what is checked.
    const std::string real = scratch_.file("real");
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(real.c_str(), scratch_.file("linked").c_str()), 0);
    Store linked(scratch_.file("linked") + "/registry.txt");
    EXPECT_EQ(linked.createKey("HKLM\\X"), Status::IoError);
    EXPECT_FALSE(exists(real + "/registry.txt"));
}

// Two leftovers hold a registry cut off inside a key line: one at the plain temporary name, one
// with a six-character suffix. The third shares the prefix but ends in "note.txt", so matching on
// the prefix alone would delete a stranger's file.
TEST_F(RegistryFiles, LeftoversOfCrashedWritesAreClearedByTheNextWrite) {
    writeText(path() + ".tmp-a1b2c3", "velmo-registry 1\n[HKLM\\Half");
    writeText(path() + ".tmp", "velmo-registry 1\n[HKLM\\Half");
    writeText(path() + ".tmp-note.txt", "not ours: another name");
    Store store(path());
    ASSERT_EQ(store.createKey("HKLM\\Whole"), Status::Ok) << store.lastError();
    EXPECT_FALSE(exists(path() + ".tmp-a1b2c3"));
    EXPECT_FALSE(exists(path() + ".tmp"));
    EXPECT_TRUE(exists(path() + ".tmp-note.txt")) << "only names of our own pattern go";
}

// Whatever cannot be read as a registry must be moved to the ".unreadable" name, not deleted,
// while a good or absent file is left alone. The first call runs in a child because one row plants
// a FIFO.
TEST_F(RegistryFiles, AnUnreadableFileIsSetAsideAndKept) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
        bool setAside;
    };
    const Case kCases[] = {
        {"garbage", [](const std::string& p) { writeText(p, "garbage\n"); }, true},
        {"cut short", [](const std::string& p) { writeText(p, "velmo-registry 1\n[HKLM\\A]\n\"s\" = string \"ab"); },
         true},
        {"oversized",
         [](const std::string& p) {
             // The filler alone is kMaxFileBytes long. With the 18 bytes before it and the newline
             // after it, the file is 19 bytes over the limit.
             writeText(p, "velmo-registry 1\n#" + std::string(registry::kMaxFileBytes, 'x') + "\n");
         },
         true},
        {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, true},
        {"a directory", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, true},
        {"a good file", [](const std::string& p) { writeText(p, "velmo-registry 1\n[HKLM\\A]\n"); }, false},
        {"no file", [](const std::string&) {}, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        velmo::testing::ScratchDir folder{"hostile"};
        const std::string p = folder.file("registry.txt");
        c.plant(p);
        struct stat before {};
        const bool existed = ::lstat(p.c_str(), &before) == 0;
        std::string aside;
        // Exit codes: 0 when nothing was moved, 1 when a new place was reported, 2 when the call
        // failed. The path in `where` cannot leave the child, so the parent checks the expected
        // name itself.
        const int code = inChild([&] {
            Store store(p);
            std::string where;
            if (store.setAsideUnreadable(where) != Status::Ok) return 2;
            return where.empty() ? 0 : 1;
        });
        ASSERT_NE(code, -1) << "waited on what stood there";
        EXPECT_EQ(code, c.setAside ? 1 : 0);
        if (!c.setAside) {
            // This covers both untouched rows: the good file must still be there, and where there
            // was no file the call must not have made one.
            EXPECT_EQ(exists(p), existed);
            continue;
        }
        struct stat kept {};
        ASSERT_EQ(::lstat((p + ".unreadable").c_str(), &kept), 0);
        // A rename keeps the inode number while a copy gets a new one, so this holds for the FIFO
        // and the directory too.
        EXPECT_EQ(kept.st_ino, before.st_ino) << "the very file, moved";
        EXPECT_FALSE(exists(p));
        // A second unreadable file does not push the first one out.
        writeText(p, "more garbage\n");
        std::string second;
        Store store(p);
        // No child is needed this time, as a regular file stands at the name. With ".unreadable"
        // taken, the store has to pick the numbered name.
        ASSERT_EQ(store.setAsideUnreadable(second), Status::Ok);
        EXPECT_EQ(second, p + ".unreadable-1");
        EXPECT_TRUE(exists(p + ".unreadable"));
    }
}

}  // namespace
}  // namespace hostile
