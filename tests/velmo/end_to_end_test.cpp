// build/bin/velmo against a build/bin/velmowdm host started here, each on
// private runtime and state directories: exit codes and lines as a user or a
// script sees them. Every wait is bounded; the host is ended by its pid.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device/flash.h"
#include "tests/velmo/velmo_rig.h"

extern char** environ;

namespace velmo::testing {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

std::vector<std::string> environmentWith(const std::string& runtimeDir, const std::string& stateDir) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("VELMO_RUNTIME_DIR=", 0) != 0 && entry.rfind("VELMO_STATE_DIR=", 0) != 0) env.push_back(entry);
    }
    env.push_back("VELMO_RUNTIME_DIR=" + runtimeDir);
    env.push_back("VELMO_STATE_DIR=" + stateDir);
    return env;
}

// Starts `program` with its output in files; 0 when it could not start.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& outFile, const std::string& errFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : 0;
}

// The exit code, or -1 when it had to be killed after `limit`.
int waitFor(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string text(const std::string& path) {
    const std::vector<uint8_t> b = readFile(path);
    return {b.begin(), b.end()};
}

class Velmo {
public:
    explicit Velmo(const TempDir& dir) : dir_(dir) {
        ::mkdir(dir_.file("run").c_str(), 0700);
        ::mkdir(dir_.file("state").c_str(), 0700);
        env_ = environmentWith(dir_.file("run"), dir_.file("state"));
    }
    RunResult run(const std::vector<std::string>& args) {
        const pid_t pid = spawn(VELMO_PROGRAM, args, env_, dir_.file("velmo.out"), dir_.file("velmo.err"));
        EXPECT_NE(pid, 0);
        if (pid == 0) return {};
        const int code = waitFor(pid, std::chrono::seconds(60));
        return {code, text(dir_.file("velmo.out")), text(dir_.file("velmo.err"))};
    }
    const std::vector<std::string>& env() const { return env_; }

private:
    const TempDir& dir_;
    std::vector<std::string> env_;
};

// A velmowdm host serving a simulated device, for the life of the object.
class Host {
public:
    Host(const TempDir& dir, const std::vector<std::string>& env, const std::string& variant) : dir_(dir) {
        pid_ = spawn(VELMOWDM_PROGRAM, {"--sim", variant}, env, dir_.file("host.out"), dir_.file("host.err"));
    }
    ~Host() {
        if (pid_ == 0) return;
        kill(pid_, SIGTERM);
        if (waitFor(pid_, std::chrono::seconds(10)) == -1) ADD_FAILURE() << "the host did not end on SIGTERM";
    }
    // Waits until velmo gets an answer, or the host has ended, or 15 s have passed.
    bool ready(Velmo& velmo) {
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < deadline && pid_ != 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                break;
            }
            if (velmo.run({"dfu", "state"}).code == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "no host answered; its stderr:\n" << text(dir_.file("host.err"));
        return false;
    }

private:
    const TempDir& dir_;
    pid_t pid_ = 0;
};

class EndToEnd : public ::testing::Test {
protected:
    TempDir dir_;
    Velmo velmo_{dir_};
};

TEST_F(EndToEnd, WithoutAHostEveryCommandSaysSoInOneLineAndExitsThree) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"}, {"rate", "48000"}, {"dfu", "download", "/nonexistent/image.bin"}}) {
        const RunResult r = velmo_.run(args);
        if (args[0] == "dfu") {
            EXPECT_EQ(r.code, 2) << "a bad file is found out first";
            continue;
        }
        EXPECT_EQ(r.code, 3) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr("velmo: no velmowdm host is running ("));
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    }
}

TEST_F(EndToEnd, StatusRateAndTheirErrorsThroughTheHost) {
    Host host(dir_, velmo_.env(), "default");
    ASSERT_TRUE(host.ready(velmo_));

    RunResult r = velmo_.run({"status", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* key : {"\"rate\": 44100", "\"latency_code\": ", "\"frames_per_half\": ", "\"status_words\": {",
                            "\"vendor_id\": 16151", "\"product_id\": 2561", "\"release\": 260", "\"dfu_only\": false"})
        EXPECT_THAT(r.out, HasSubstr(key));

    r = velmo_.run({"rate", "96000"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "rate: 96000 Hz (was 44100 Hz)\n");
    r = velmo_.run({"status"});
    EXPECT_THAT(r.out, HasSubstr("rate: 96000 Hz\n"));

    r = velmo_.run({"rate", "1234"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(lines(r.err).size(), 1u);
    r = velmo_.run({"bogus"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "velmo: unknown command 'bogus' (see 'velmo --help')\n");
}

TEST_F(EndToEnd, DownloadedImageComesBackByteForByte) {
    Host host(dir_, velmo_.env(), "default");
    ASSERT_TRUE(host.ready(velmo_));
    std::vector<uint8_t> payload(3000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i ^ (i >> 8));
    const std::vector<uint8_t> image = device::makeFirmwareImage(payload);
    writeFile(dir_.file("in.bin"), image);

    RunResult r = velmo_.run({"dfu", "download", dir_.file("in.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("downloaded 3004 bytes in 47 blocks"));
    EXPECT_THAT(r.err, HasSubstr("download [##############################] 100%  3004/3004 bytes"));

    r = velmo_.run({"dfu", "upload", dir_.file("out.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(readFile(dir_.file("out.bin")), image);
    EXPECT_THAT(velmo_.run({"status"}).out, HasSubstr("mode: normal\n"));
}

TEST_F(EndToEnd, AStallMidDownloadEndsWithAClearErrorAndTheStateStaysVisible) {
    Host host(dir_, velmo_.env(), "dfu-stall");
    ASSERT_TRUE(host.ready(velmo_));
    writeFile(dir_.file("in.bin"), device::makeFirmwareImage(std::vector<uint8_t>(1000, 0x5A)));

    RunResult r = velmo_.run({"dfu", "download", dir_.file("in.bin")});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("velmo: dfu download: block 4 (bytes 256 to 319) was refused: the device reports "
                                 "dfuERROR, errSTALLEDPKT"));
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;

    r = velmo_.run({"dfu", "status"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("dfu status: errSTALLEDPKT\ndfu state: dfuERROR\n"));
    EXPECT_THAT(r.out, HasSubstr("mode: firmware-update-only\n"));
}

}  // namespace
}  // namespace velmo::testing
