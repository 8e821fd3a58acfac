// velmowdm's directories and registry file as an adversary or a crash leaves
// them: a shared directory others can write to, a second host on the same
// state directory, a FIFO or garbage in place of the registry, a lock path
// that is a directory, a settings block of 0xFF bytes. Each case runs the
// built host with directories of its own, and velmo against it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/hostile/hostile_support.h"
#include "tests/support/scratch_dir.h"

namespace hostile {
namespace {

// Runs the built host against directories and registry files that were tampered with first, then
// judges it by its exit code, its output, what is left on disk and what velmo prints. The fixture
// makes a private run and state directory, and env() and velmo() name the same pair, which is how
// the client finds the host under test. An obstacle has to be in place before Host is constructed,
// because the constructor launches the process at once. Tests that expect service wait for
// serving() before they call velmo; refusals are awaited with exitWithin().
class HostFiles : public ::testing::Test {
protected:
    HostFiles() {
        ::mkdir(scratch_.file("run").c_str(), 0700);
        ::mkdir(scratch_.file("state").c_str(), 0700);
    }
    std::string run() const { return scratch_.file("run"); }
    std::string state() const { return scratch_.file("state"); }
    // Lets a test swap one directory and keep the other good, so that a refusal can only come from
    // the one swapped.
    std::vector<std::string> env(const std::string& runtimeDir, const std::string& stateDir) const {
        return environment({{"VELMO_RUNTIME_DIR", runtimeDir}, {"VELMO_STATE_DIR", stateDir}});
    }
    std::vector<std::string> env() const { return env(run(), state()); }
    Result velmo(const std::vector<std::string>& args) {
        return hostile::run(velmoProgram(), args, env(), scratch_.path());
    }

    velmo::testing::ScratchDir scratch_{"hostile"};
};

// A settings block as the driver stores it, under the key of the first device.
std::string registryWithMixer0(const std::string& hexBytes) {
    // If the host could not read this text it would fall back to factory settings, and most checks
    // on it would pass for the wrong reason. Only words expected to keep their stored value prove
    // that the block was read.
    return "velmo-registry 1\n"
           "[HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000\\Settings]\n"
           "\"Mixer0\" = binary hex " +
           hexBytes + "\n";
}

TEST_F(HostFiles, ADirectoryOthersCanWriteToIsRefusedAndLeftAsItWas) {
    struct Case {
        const char* what;
        const char* variable;  // which directory it is given as
        mode_t mode;
    };
    // The sticky bit in 01777 stops users from deleting each other's files but still lets them
    // create names, so it does not excuse a directory. The 0770 and 0775 rows show that write
    // access for the group alone is enough to be refused.
    constexpr Case kCases[] = {
        {"shared runtime directory (like /dev/shm)", "VELMO_RUNTIME_DIR", 01777},
        {"runtime directory open to all", "VELMO_RUNTIME_DIR", 0777},
        {"runtime directory the group can write", "VELMO_RUNTIME_DIR", 0770},
        {"shared state directory", "VELMO_STATE_DIR", 01777},
        {"state directory the group can write", "VELMO_STATE_DIR", 0775},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // The mode is printed in decimal, so 01777 gives "shared-1023VELMO_RUNTIME_DIR". The
        // variable is part of the name because 01777 occurs in two rows, and the second mkdir
        // would fail on a name already taken.
        const std::string shared = scratch_.file(std::string("shared-") + std::to_string(c.mode) + c.variable);
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        // mkdir's mode is cut down by the umask (0777 becomes 0755 under 022), so the exact mode
        // has to be set separately.
        ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
        const bool runtime = std::string(c.variable) == "VELMO_RUNTIME_DIR";
        Host host(env(runtime ? shared : run(), runtime ? state() : shared), scratch_.path());
        EXPECT_EQ(host.exitWithin(20s), 1) << host.out();
        const std::vector<std::string> lines = linesOf(host.err());
        ASSERT_EQ(lines.size(), 1u) << host.err();
        EXPECT_NE(lines[0].find(shared), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("other users"), std::string::npos) << "says why: " << lines[0];
        if (runtime) {
            EXPECT_NE(lines[0].find("VELMO_RUNTIME_DIR"), std::string::npos) << "says what to use: " << lines[0];
        }
        EXPECT_EQ(modeOf(shared), c.mode) << "a directory the host did not make keeps its mode";
        EXPECT_FALSE(exists(shared + "/registry.txt"));
    }
}

TEST_F(HostFiles, ASecondHostOnTheSameStateDirectoryRefusesInOneLine) {
    Host first(env(), scratch_.path(), "first");
    ASSERT_TRUE(first.serving()) << first.err();
    ::mkdir(scratch_.file("run2").c_str(), 0700);
    // With a runtime directory of its own the second host has no socket in common with the first,
    // so the state directory is all they contend for. The names "first" and "second" keep their
    // output files apart.
    Host second(env(scratch_.file("run2"), state()), scratch_.path(), "second");
    EXPECT_EQ(second.exitWithin(20s), 1) << second.out();
    EXPECT_EQ(second.out().find("serving"), std::string::npos) << second.out();
    const std::vector<std::string> lines = linesOf(second.err());
    ASSERT_EQ(lines.size(), 1u) << second.err();
    EXPECT_NE(lines[0].find("another velmowdm already uses the state directory " + state()), std::string::npos)
        << lines[0];
    EXPECT_EQ(velmo({"status"}).code, 0) << "the first host serves on";
}

TEST_F(HostFiles, AFifoInPlaceOfTheRegistryNeitherBlocksNorIsLost) {
    // Opening a FIFO to read normally blocks until a writer appears, and here none ever does. A
    // host that opened it that way would never print its serving line, and serving() would give up
    // after 20 s.
    ASSERT_EQ(::mkfifo((state() + "/registry.txt").c_str(), 0600), 0);
    Host host(env(), scratch_.path());
    ASSERT_TRUE(host.serving()) << "the host must not wait on a FIFO; stderr: " << host.err();
    const Result status = velmo({"status"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_NE(host.err().find("could not be read"), std::string::npos) << host.err();
    struct stat kept {};
    ASSERT_EQ(::lstat((state() + "/registry.txt.unreadable").c_str(), &kept), 0);
    EXPECT_TRUE(S_ISFIFO(kept.st_mode)) << "the FIFO is kept aside, not opened";
    EXPECT_EQ(host.stop(), 0) << host.err();
}

TEST_F(HostFiles, SigtermEndsTheHostWhileItWaitsAtStartUp) {
    // Another process holds the registry's lock, so the host waits for it.
    const int lock = ::open((state() + "/registry.txt.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // A flock belongs to the open file description, so the host's own open of this path conflicts
    // with it. O_CLOEXEC keeps the descriptor out of the host, where a copy would hold the lock
    // even after the close below.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    Host host(env(), scratch_.path());
    // The socket comes before the registry: once it is there, the host is
    // in its wait for the lock (ten seconds of it).
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // serving() is no use here: its line does not come while the lock is held. The socket file is
    // the only sign that the signal will arrive during the wait.
    while (!exists(run() + "/velmowdm.sock") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(exists(run() + "/velmowdm.sock")) << host.err();
    // The limit is longer than the host's ten-second wait, so -1 means it had to be killed, not
    // that it was merely slow. The lock is released only afterwards, so that the host cannot
    // finish starting up in the meantime.
    const int code = host.stop(SIGTERM, 30s);
    ::close(lock);
    EXPECT_NE(code, -1) << "SIGTERM must end the host";
    EXPECT_EQ(host.out().find("serving"), std::string::npos) << "stopped during start-up, not after it: " << host.out();
    EXPECT_NE(host.out().find("stopping (SIGTERM) during start-up"), std::string::npos) << host.out();
}

TEST_F(HostFiles, AnUnreadableRegistryIsSaidOnceKeptAsItWasAndNeverOverwritten) {
    const std::string garbage = "this is not a registry\n\xff\xfe\n";
    writeText(state() + "/registry.txt", garbage);
    {
        // The inner scope ends this host before the files are compared and before the next one
        // starts, since two hosts may not share a state directory.
        Host host(env(), scratch_.path());
        ASSERT_TRUE(host.serving()) << host.err();
        const std::vector<std::string> lines = linesOf(host.err());
        ASSERT_EQ(lines.size(), 1u) << host.err();
        EXPECT_NE(lines[0].find("could not be read"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("factory settings"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(state() + "/registry.txt.unreadable"), std::string::npos) << lines[0];

        EXPECT_EQ(velmo({"volume", "-6"}).code, 0);
        const Result saved = velmo({"save"});
        EXPECT_EQ(saved.code, 0) << saved.err;
        EXPECT_EQ(host.stop(), 0);
    }
    EXPECT_EQ(readText(state() + "/registry.txt.unreadable"), garbage) << "kept byte for byte";
    EXPECT_NE(readText(state() + "/registry.txt").find("\"Mixer0\""), std::string::npos) << "a new file was saved";

    // A separate output name leaves only this run's messages in err(), so the empty string
    // expected below really speaks for the second start.
    Host again(env(), scratch_.path(), "again");
    ASSERT_TRUE(again.serving()) << again.err();
    EXPECT_EQ(again.err(), "") << "said once: the new file reads";
    EXPECT_EQ(velmo({"volume"}).out, "output level: -6 dB\n") << "the saved settings came back";
}

TEST_F(HostFiles, ALinkPlantedAtTheTemporaryNameIsNeverWrittenThrough) {
    const std::string precious = scratch_.file("precious.txt");
    writeText(precious, "keep me\n");
    // An ordinary create-and-truncate open would follow this link and wipe the target, which is
    // why the target's text is compared after the save.
    ASSERT_EQ(::symlink(precious.c_str(), (state() + "/registry.txt.tmp").c_str()), 0);
    Host host(env(), scratch_.path());
    ASSERT_TRUE(host.serving()) << host.err();
    ASSERT_EQ(velmo({"volume", "-3"}).code, 0);
    const Result saved = velmo({"save"});
    EXPECT_EQ(saved.code, 0) << saved.err;
    EXPECT_EQ(readText(precious), "keep me\n") << "the link's target is untouched";
    struct stat info {};
    // lstat looks at the name itself. stat would follow a link that had been renamed into place
    // and report a regular file all the same.
    ASSERT_EQ(::lstat((state() + "/registry.txt").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "the registry is a file of its own, not the planted link";
    EXPECT_NE(readText(state() + "/registry.txt").find("\"Mixer0\""), std::string::npos);
}

TEST_F(HostFiles, ASaveThatStoresNothingFails) {
    // The store's lock cannot be taken: nothing can be written.
    ASSERT_EQ(::mkdir((state() + "/registry.txt.lock").c_str(), 0700), 0);
    // A directory cannot be opened for writing, so the lock fails for good, yet the host is still
    // expected to serve; only the save has to report the trouble.
    Host host(env(), scratch_.path());
    ASSERT_TRUE(host.serving()) << host.err();
    const Result saved = velmo({"save"});
    EXPECT_EQ(saved.code, 1) << saved.out;
    EXPECT_EQ(saved.out, "");
    ASSERT_EQ(linesOf(saved.err).size(), 1u) << saved.err;
    EXPECT_NE(saved.err.find("not saved"), std::string::npos) << saved.err;
    EXPECT_FALSE(exists(state() + "/registry.txt"));
}

TEST_F(HostFiles, StoredWordsOutOfRangeTakeTheirFactoryValues) {
    std::string ff;
    // Builds 104 pairs with single spaces between them and none at either end. Four such bytes
    // make 4294967295, the value the untouched words must show.
    for (int i = 0; i < 104; ++i) ff += i ? " ff" : "ff";
    writeText(state() + "/registry.txt", registryWithMixer0(ff));
    Host host(env(), scratch_.path());
    ASSERT_TRUE(host.serving()) << host.err();

    EXPECT_EQ(velmo({"volume"}).out, "output level: 0 dB\n");
    EXPECT_EQ(velmo({"mute"}).out, "output mute: off\n");
    EXPECT_EQ(velmo({"rate"}).out, "rate: 44100 Hz\n");
    const std::string json = velmo({"settings", "--json"}).out;
    struct Word {
        const char* key;
        const char* value;
    };
    constexpr Word kWords[] = {
        {"mute_out_1", "0"},
        {"attenuation_out_1", "0"},
        {"attenuation_out_2", "0"},
        {"mute_in_2", "0"},
        {"attenuation_in_1", "0"},
        {"rate", "44100"},
        {"panel_latency", "6"},
        {"fixed_rate", "0"},
        {"capture_enable", "1"},
        {"wave_loopback", "0"},
        {"asio_loopback", "0"},
        // Words only stored are kept as they were.
        {"word_16", "4294967295"},
        {"word_100", "4294967295"},
    };
    for (const Word& w : kWords) {
        const std::string field = "\"" + std::string(w.key) + "\": " + w.value;
        const size_t at = json.find(field);
        // The character after the match must end the value, or "rate": 44100 would also accept
        // 441000. The opening quote in the field likewise keeps "rate" from matching inside
        // "fixed_rate".
        EXPECT_TRUE(at != std::string::npos && (json[at + field.size()] == ',' || json[at + field.size()] == '\n'))
            << w.key << " should be " << w.value << "\n"
            << json;
    }
}

}  // namespace
}  // namespace hostile
