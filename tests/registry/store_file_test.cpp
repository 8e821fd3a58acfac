// What only a file-backed store does: persistence, sharing the file between
// stores and processes, locking, refusing to write over a corrupt file, and
// creating its folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/store.h"
#include "platform/registry/text_format.h"
#include "tests/registry/registry_test_support.h"

namespace registry {
namespace {

using registry_test::readFile;
using registry_test::writeFile;

// Tests the store against a real file in a scratch folder, mostly by writing through one Store and
// then looking through another Store, the raw file text or stat. Writes are expected to take a
// lock on a neighbouring .lock file, load the current file, apply the change and swap in a new
// file only if something changed. The fixture supplies the shared path and a counter, whose
// increment is the probe for lost updates between threads and processes. Other tests damage the
// file or leave a stray .tmp beside it before the store is used.
class StoreFileTest : public ::testing::Test {
protected:
    std::string path() const { return scratch.file("registry.txt"); }

    // Adds one to HKLM\Counter "n" as a read-modify-write of its own.
    static Status increment(Store& store) {
        // Reading and writing inside one transaction is what makes the increment atomic. With
        // separate queryValue and setValue calls, two writers could both read 5 and both store 6.
        return store.transact([](Registry& r) {
            if (Status status = r.createKey("HKLM\\Counter"); status != Status::Ok) return status;
            Value value;
            // A missing value counts as 0, and so does one that cannot be read as a dword, so the
            // first increment stores 1.
            uint32_t n = r.queryValue("HKLM\\Counter", "n", value) == Status::Ok ? value.asDword().value_or(0) : 0;
            return r.setValue("HKLM\\Counter", "n", Value::dword(n + 1));
        });
    }
    static uint32_t counter(Store& store) {
        Value value;
        EXPECT_EQ(store.queryValue("HKLM\\Counter", "n", value), Status::Ok) << store.lastError();
        return value.asDword().value_or(0);
    }

    velmo::testing::ScratchDir scratch{"registry"};
};

TEST_F(StoreFileTest, EveryValueTypeSurvivesTheFile) {
    // Mixes quotes, backslashes, control characters, an inner NUL and bytes that are not valid
    // UTF-8. The array size less one is used as the length below, because a plain C string would
    // stop at the inner NUL.
    static const char kTricky[] = "q\"b\\n\nr\rt\tz\0x\x7f G\xc3\xa4t \xff\xc3";
    // Some entries do not fit their type on purpose, such as a Dword of three bytes or an unknown
    // type number. They must come back byte for byte, neither repaired nor refused.
    const std::vector<NamedValue> all = {
        {"", Value::string("default")},
        {"none", Value{ValueType::None, {}}},
        {"none with data", Value{ValueType::None, {0xde, 0xad}}},
        {"string", Value::string("Velmo USB Audio")},
        {"expand", Value::expandString("%SystemRoot%\\velmo.dll")},
        {"binary", Value::binary({0x00, 0x7f, 0x80, 0xff})},
        {"empty binary", Value::binary({})},
        {"dword", Value::dword(0xdeadbeef)},
        {"short dword", Value{ValueType::Dword, {1, 2, 3}}},
        {"qword", Value::qword(0x0123456789abcdefull)},
        {"multi", Value::multiString({"in 1", "in 2", "out"})},
        {"empty multi", Value::multiString({})},
        {"odd multi", Value{ValueType::MultiString, {'a', 0, 0, 'b'}}},
        {"unknown type", Value::raw(0xfffffffe, {9, 8, 7})},
        {"tricky", Value::string(std::string(kTricky, sizeof kTricky - 1))},
    };
    {
        Store writer(path());
        ASSERT_EQ(writer.createKey("HKLM\\T"), Status::Ok) << writer.lastError();
        for (const NamedValue& entry : all)
            ASSERT_EQ(writer.setValue("HKLM\\T", entry.name, entry.value), Status::Ok) << entry.name;
    }
    // The writer is already destroyed, so whatever this store finds must have come from the file.
    Store reader(path());
    for (const NamedValue& entry : all) {
        Value value;
        ASSERT_EQ(reader.queryValue("HKLM\\T", entry.name, value), Status::Ok) << entry.name;
        EXPECT_EQ(value, entry.value) << entry.name;
    }
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // file begins with the header line.
    EXPECT_EQ(readFile(path()).rfind(std::string(kFileHeader) + "\n", 0), 0u);
}

TEST_F(StoreFileTest, MissingFileReadsAsEmptyAndFirstWriteCreatesFolders) {
    std::string nested = scratch.file("a/b/registry.txt");
    Store store(nested);
    // Starts as true so that the check below proves the call really wrote its answer.
    bool exists = true;
    ASSERT_EQ(store.keyExists("HKLM\\X", exists), Status::Ok) << store.lastError();
    EXPECT_FALSE(exists);
    std::vector<std::string> names;
    ASSERT_EQ(store.listSubkeys("HKLM", names), Status::Ok);
    EXPECT_TRUE(names.empty());
    ASSERT_EQ(store.createKey("HKLM"), Status::Ok);  // opening a root changes nothing: no file either
    struct stat info;
    EXPECT_NE(::stat(scratch.file("a").c_str(), &info), 0) << "a read must not create folders";

    ASSERT_EQ(store.createKey("HKLM\\X"), Status::Ok) << store.lastError();
    for (const char* folder : {"a", "a/b"}) {
        ASSERT_EQ(::stat(scratch.file(folder).c_str(), &info), 0) << folder;
        // The mask drops the file type bits and leaves the permissions: new folders are open to
        // the owner alone, and the new file below likewise.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    ASSERT_EQ(::stat(nested.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(StoreFileTest, EmptyPathFailsInsteadOfFallingBackToMemory) {
    // Passing an empty string still selects the file-backed store; a Store built without arguments
    // is the one that lives in memory.
    Store store{std::string()};
    EXPECT_FALSE(store.inMemory());
    EXPECT_EQ(store.createKey("HKLM\\X"), Status::IoError);
    EXPECT_NE(store.lastError().find("no registry file path"), std::string::npos);
    bool exists = false;
    EXPECT_EQ(store.keyExists("HKLM", exists), Status::IoError);
}

TEST_F(StoreFileTest, TwoStoresOnOneFileSeeEachOthersWrites) {
    Store a(path()), b(path());
    ASSERT_EQ(a.createKey("HKCU\\Velmo"), Status::Ok);
    ASSERT_EQ(a.setValue("HKCU\\Velmo", "FromA", Value::dword(1)), Status::Ok);
    // The key exists only because a wrote it, so b has to load the file before changing it; an
    // empty tree of its own would give NotFound.
    ASSERT_EQ(b.setValue("HKCU\\Velmo", "FromB", Value::dword(2)), Status::Ok) << b.lastError();
    // The file has changed since a last wrote it. Saving from an old copy would drop FromB, and
    // the count below would be 2 instead of 3.
    ASSERT_EQ(a.setValue("HKCU\\Velmo", "AgainA", Value::dword(3)), Status::Ok);
    for (Store* store : {&a, &b}) {
        std::vector<NamedValue> values;
        ASSERT_EQ(store->listValues("HKCU\\Velmo", values), Status::Ok);
        EXPECT_EQ(values.size(), 3u);
    }
    ASSERT_EQ(b.deleteKey("HKCU\\Velmo"), Status::Ok);
    bool exists = true;
    ASSERT_EQ(a.keyExists("HKCU\\Velmo", exists), Status::Ok);
    EXPECT_FALSE(exists);
}

TEST_F(StoreFileTest, ConcurrentWritersLoseNoUpdate) {
    constexpr int kRounds = 40;
    // Threads, each with its own Store: separate lock descriptors in one process.
    {
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&] {
                Store store(path());
                for (int i = 0; i < kRounds; ++i)
                    if (increment(store) != Status::Ok) ++failures;
            });
        // Joining before the forks below matters: a child gets only the forking thread, so a mutex
        // held by another thread at that moment would stay locked in the child for good.
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(failures.load(), 0);
    }
    // Processes.
    std::vector<pid_t> children;
    for (int p = 0; p < 3; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, so it does not return into the test runner, run the
        // fixture's destructors or flush output buffered before the fork. Its exit code is the
        // only result the parent sees.
        if (pid == 0) {
            Store store(path());
            for (int i = 0; i < kRounds; ++i)
                if (increment(store) != Status::Ok) ::_exit(1);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Store store(path());
    // Three threads and three processes with 40 rounds each make 240; any overlapping
    // read-modify-write would leave a smaller number.
    EXPECT_EQ(counter(store), uint32_t(6 * kRounds));
}

TEST_F(StoreFileTest, WriterWaitsWhileAnotherProcessHoldsTheLock) {
    Store store(path());
    ASSERT_EQ(store.createKey("HKLM\\Counter"), Status::Ok);
    // Opened without O_CREAT, so the createKey above must come first: it is what brings the lock
    // file into being.
    int lock = ::open((path() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        Store other(path());
        EXPECT_EQ(increment(other), Status::Ok) << other.lastError();
        done = true;
    });
    // Gives the writer time to go wrong. On a slow machine the thread may not have reached the
    // lock yet, which weakens the check but cannot make it fail by mistake.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load()) << "wrote while another process held the lock";
    // The value name would appear in quotes once the increment was saved, so this looks at the
    // file itself and not just at the flag.
    EXPECT_EQ(readFile(path()).find("\"n\""), std::string::npos);
    ::close(lock);
    // Closing the only descriptor for that open file released its flock, so the waiting increment
    // can finish and the join returns.
    writer.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(counter(store), 1u);
}

TEST_F(StoreFileTest, CorruptFileIsReportedByLineAndNeverWrittenOver) {
    struct Case {
        const char* what;
        std::string text;
        std::string location;  // expected in lastError()
        std::string reason;
    };
    const Case cases[] = {
        {"bad hex", "velmo-registry 1\n[HKLM\\A]\n\"b\" = binary hex 01 0g\n", ":3:", "bad hex byte"},
        {"newer version", "velmo-registry 2\n[HKLM\\A]\n", ":1:", "unsupported format version '2'"},
        {"cut short", "velmo-registry 1\n[HKLM\\A]\n\"s\" = string \"abc", ":3:", "no line end"},
        {"not ours", "hello\n", ":1:", "not a registry file"},
    };
    for (const Case& c : cases) {
        writeFile(path(), c.text);
        Store store(path());
        std::vector<std::string> names;
        EXPECT_EQ(store.listSubkeys("HKLM", names), Status::Corrupt) << c.what;
        EXPECT_NE(store.lastError().find(path() + c.location), std::string::npos)
            << c.what << ": " << store.lastError();
        EXPECT_NE(store.lastError().find(c.reason), std::string::npos) << c.what << ": " << store.lastError();

        EXPECT_EQ(store.createKey("HKLM\\New"), Status::Corrupt) << c.what;
        EXPECT_EQ(store.setValue("HKLM\\A", "x", Value::dword(1)), Status::Corrupt) << c.what;
        EXPECT_EQ(store.deleteKey("HKLM\\A"), Status::Corrupt) << c.what;
        // Even a callback that changes nothing is refused, because the file has to be loaded
        // before the callback gets a tree to work on.
        EXPECT_EQ(store.transact([](Registry&) { return Status::Ok; }), Status::Corrupt) << c.what;
        EXPECT_EQ(readFile(path()), c.text) << c.what << ": the file must stay byte for byte";
        struct stat info;
        EXPECT_NE(::stat((path() + ".tmp").c_str(), &info), 0) << c.what << ": no temporary file left";
    }
    // Once someone mends the file, writes go through again.
    writeFile(path(), "velmo-registry 1\n[HKLM\\A]\n");
    Store store(path());
    EXPECT_EQ(store.createKey("HKLM\\New"), Status::Ok) << store.lastError();
}

TEST_F(StoreFileTest, OversizedFileIsCorruptAndKept) {
    // The padding sits in a comment line, so size is the only thing wrong. Header, hash sign and
    // line ends add 19 bytes to the limit.
    std::string text = "velmo-registry 1\n#" + std::string(kMaxFileBytes, 'x') + "\n";
    writeFile(path(), text);
    Store store(path());
    EXPECT_EQ(store.createKey("HKLM\\X"), Status::Corrupt);
    EXPECT_NE(store.lastError().find("larger than"), std::string::npos) << store.lastError();
    struct stat info;
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(size_t(info.st_size), text.size());
}

TEST_F(StoreFileTest, RewritesOnlyOnChangeAndKeepsTheFilesMode) {
    writeFile(path(), "velmo-registry 1\n# hand-written note\n[HKLM\\A]\n\"x\" = dword 0x1\n");
    // Differs from the 0600 a new file gets, so the last check can tell a kept mode from a default
    // one.
    ASSERT_EQ(::chmod(path().c_str(), 0640), 0);
    struct stat before, after;
    ASSERT_EQ(::stat(path().c_str(), &before), 0);

    Store store(path());
    Disposition disposition{};
    ASSERT_EQ(store.createKey("hklm\\a", &disposition), Status::Ok);
    EXPECT_EQ(disposition, Disposition::Opened);
    ASSERT_EQ(store.setValue("HKLM\\A", "x", Value::dword(1)), Status::Ok);  // same data
    ASSERT_EQ(::stat(path().c_str(), &after), 0);
    // A rewrite puts a new file in place of the old one, so an unchanged inode number shows that
    // none took place, even where the contents would be equal.
    EXPECT_EQ(after.st_ino, before.st_ino) << "a change that changes nothing must not rewrite";
    EXPECT_NE(readFile(path()).find("hand-written note"), std::string::npos);

    ASSERT_EQ(store.setValue("HKLM\\A", "x", Value::dword(2)), Status::Ok);
    ASSERT_EQ(::stat(path().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0640u);
}

TEST_F(StoreFileTest, LeftoverTemporaryFileFromACrashDoesNotMatter) {
    // This is the name the store uses for its own temporary file, filled with text that stops in
    // the middle of a key line.
    writeFile(path() + ".tmp", "velmo-registry 1\n[HKLM\\Half");
    Store store(path());
    ASSERT_EQ(store.createKey("HKLM\\Whole"), Status::Ok) << store.lastError();
    bool exists = false;
    // A new store for each question makes the answer come from the file and not from anything the
    // writer remembers.
    ASSERT_EQ(Store(path()).keyExists("HKLM\\Whole", exists), Status::Ok);
    EXPECT_TRUE(exists);
    ASSERT_EQ(Store(path()).keyExists("HKLM\\Half", exists), Status::Ok);
    EXPECT_FALSE(exists);
}

}  // namespace
}  // namespace registry
