// The built programs as a user runs them, on the real clock: a velmowdm host
// on the loop-back device, velmoasio registered with velmo-regsvr into the
// host's registry as an installer would, and velmo-asio in processes of its
// own. Every wait is bounded; the loop-back measurement is retried when the
// machine made the host miss switches around every signal, and skipped only
// when every attempt was disturbed so.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <thread>

#include "tests/support/real_time.h"
#include "tests/support/scratch_dir.h"
#include "tests/velmo/programs.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

class VelmoAsioProgram : public ::testing::Test {
protected:
    // Runs a program to its end and gives back its exit code and both outputs. `name` picks the
    // files that the outputs go to, so runs that should stay readable side by side need different
    // names.
    RunResult program(const char* path, const std::vector<std::string>& args, const std::string& name,
                      std::chrono::milliseconds limit = 60s) {
        const pid_t pid = spawn(path, args, velmo_.env(), dir_.file(name + ".out"), dir_.file(name + ".err"));
        EXPECT_NE(pid, 0);
        RunResult run;
        // A pid of 0 means that nothing was started, so there is nothing to wait for and the code
        // becomes -1. The failure is recorded with EXPECT because ASSERT cannot be used in a
        // function that returns a value.
        run.code = pid ? waitFor(pid, limit) : -1;
        // Read after the wait, when the program has written all it will write.
        run.out = text(dir_.file(name + ".out"));
        run.err = text(dir_.file(name + ".err"));
        return run;
    }
    RunResult asio(const std::vector<std::string>& args, const std::string& name = "asio") {
        return program(VELMO_ASIO_PROGRAM, args, name);
    }
    // Needs no running host, as the test without one also uses it. Its ASSERT leaves only this
    // function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    void registerDriver() {
        const RunResult run = program(VELMO_REGSVR_PROGRAM, {VELMO_ASIO_PATH}, "regsvr");
        ASSERT_EQ(run.code, 0) << run.out << run.err;
    }

    // Declared before velmo_, which is built from it. Members are destroyed in reverse order, so
    // the directory outlives its user.
    ScratchDir dir_;
    Velmo velmo_{dir_};
};

// Adds a running loop-back host. Tests that must see the programs without one use the base fixture
// instead.
class WithHost : public VelmoAsioProgram {
protected:
    void SetUp() override {
        ASSERT_TRUE(host_.ready(velmo_));
        ASSERT_NO_FATAL_FAILURE(registerDriver());
    }
    // Members of the derived class are built after those of the base, so velmo_.env() is ready
    // here, and the host is destroyed before the directory it uses.
    Host host_{dir_, velmo_.env(), "loopback"};
};

TEST_F(WithHost, ListAndInfoShowTheRegisteredDriverAndWhatItOffers) {
    const RunResult list = asio({"list"}, "list");
    ASSERT_EQ(list.code, 0) << list.err;
    // Name and class id are matched as one text across the line break, which proves that the id
    // belongs to this name and not to some other entry.
    EXPECT_NE(list.out.find("ASIO 2.2 - Orvane Audio\n  CLSID {837470CC-78F3-4140-9096-0A55F2035116}"),
              std::string::npos)
        << list.out;
    const RunResult info = asio({"info"}, "info");
    ASSERT_EQ(info.code, 0) << info.err;
    for (const char* line :
         {"name VELMO\n", "channels 2 in, 2 out\n", "rates 44100 48000 88200 96000 176400 192000 Hz\n",
          "input 0 VELMO Audio 1 1/2, Int32LSB", "output 1 VELMO Audio 2 1/2, Int32LSB"})
        EXPECT_NE(info.out.find(line), std::string::npos) << line << " in\n" << info.out;
    // The notice of which driver is in use goes to the error output, which leaves the standard
    // output to the facts asked for.
    EXPECT_NE(info.err.find("using the ASIO driver \"ASIO 2.2 - Orvane Audio\""), std::string::npos) << info.err;
}

TEST_F(WithHost, LoopbackFindsItsSignalAndPrintsItBesideTheReportedLatency) {
    if (kSanitizedBuild) GTEST_SKIP() << "a sanitized host cannot keep the device's deadlines";
    const std::regex measured(R"(round trip measured (\d+) frames)");
    // Takes the number after the first "=" that is followed by "frames": the total of the reported
    // latency, not one of its parts.
    const std::regex reported(R"(= (\d+) frames)");
    std::string last;
    // Only the "too busy" message leads to another attempt. Any other failure ends the test at
    // once, so a real fault is not hidden by trying again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const RunResult run = asio({"loopback", "--seconds", "2", "--rate", "48000"}, "loopback");
        last = run.out + run.err;
        if (run.err.find("too busy to measure") != std::string::npos) continue;
        ASSERT_EQ(run.code, 0) << last;
        std::smatch trip, paper;
        ASSERT_TRUE(std::regex_search(run.out, trip, measured)) << run.out;
        ASSERT_TRUE(std::regex_search(run.out, paper, reported)) << run.out;
        // Out and back through the driver's halves cannot be quicker than one
        // of them each way, and the search window is a tenth of a second.
        EXPECT_GE(std::stol(trip[1]), 2 * 64) << run.out;
        // A tenth of a second at 48000 Hz is 4800 frames.
        EXPECT_LT(std::stol(trip[1]), 4800) << run.out;
        EXPECT_GT(std::stol(paper[1]), 0) << run.out;
        // The period follows from 256 frames at 48000 Hz: 256 / 48000 s is 5333.3 us.
        EXPECT_NE(run.out.find("buffer switches: period 5333.3 us"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("99th percentile"), std::string::npos) << run.out;
        return;
    }
    GTEST_SKIP() << "every attempt missed switches around every signal; the last said:\n" << last;
}

TEST_F(WithHost, ARecordingWhoseDeviceIsUnpluggedSaysSoKeepsWhatItHadAndTheNextHostAttachesAfterThePlug) {
    const std::string file = dir_.file("take.wav");
    // Started without waiting, since the device has to go while the program runs. The 30 seconds
    // asked for are far longer than the test needs, so the recording cannot end by itself first.
    const pid_t pid = spawn(VELMO_ASIO_PROGRAM, {"record", file, "--seconds", "30"}, velmo_.env(),
                            dir_.file("record.out"), dir_.file("record.err"));
    ASSERT_NE(pid, 0);
    // Unplug once the driver came up and the recording is under way (its
    // progress line is drawn only at the end into a file).
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // If the text does not appear within 20 seconds the loop just ends, and the checks further
    // down report the failure with the program's error output.
    while (text(dir_.file("record.err")).find("using the ASIO driver") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // The driver is named before any audio is kept, so half a second more gives the file something
    // to hold.
    std::this_thread::sleep_for(500ms);
    const RunResult unplug = velmo_.run({"sim", "unplug"});
    ASSERT_EQ(unplug.code, 0) << unplug.err;
    const int code = waitFor(pid, 30s);
    const std::string err = text(dir_.file("record.err"));
    // Losing the device is a failed run, code 1, even though the file is kept. Code 3 is what the
    // other tests expect when no driver can be used at all.
    EXPECT_EQ(code, 1) << err;
    EXPECT_NE(err.find("the driver asked for a reset"), std::string::npos) << err;
    EXPECT_NE(err.find("record: the device went away"), std::string::npos) << err;
    EXPECT_NE(err.find("kept "), std::string::npos) << err;
    EXPECT_FALSE(text(file).empty()) << "what was recorded before the removal is the user's";

    ASSERT_EQ(velmo_.run({"sim", "plug"}).code, 0);
    RunResult info;
    // The device need not be back the moment the plug command returns, so info is tried up to 50
    // times with 100 ms between. Only the last result is judged.
    for (int attempt = 0; attempt < 50; ++attempt) {
        info = asio({"info"}, "after");
        if (info.code == 0) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(info.code, 0) << info.err;
}

TEST_F(WithHost, ASecondHostIsRefusedWhileOneStreamsAndANewOneAttachesOnceTheFirstIsKilled) {
    // 60 seconds keep the first program streaming while the second one is refused.
    const pid_t pid = spawn(VELMO_ASIO_PROGRAM, {"record", dir_.file("held.wav"), "--seconds", "60"}, velmo_.env(),
                            dir_.file("held.out"), dir_.file("held.err"));
    ASSERT_NE(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (text(dir_.file("held.err")).find("using the ASIO driver") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const RunResult second = asio({"info"}, "second");
    EXPECT_EQ(second.code, 3) << second.out << second.err;
    EXPECT_NE(second.err.find("is not active: VELMOASIO Open Fail"), std::string::npos) << second.err;

    // SIGKILL leaves the program no chance to close anything, so the device can become free only
    // by the host noticing that its client is gone.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The wait also collects the killed child. Its result must not be 0, the code of a recording
    // that ended well.
    EXPECT_NE(waitFor(pid, 10s), 0);
    // The host lets the killed process's files go a moment after its connections end.
    RunResult next;
    for (int attempt = 0; attempt < 50; ++attempt) {
        next = asio({"info"}, "next");
        if (next.code == 0) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_NE(next.out.find("channels 2 in, 2 out"), std::string::npos) << next.out;
}

TEST_F(VelmoAsioProgram, WithoutAHostTheDriverIsNotActiveAndInfoSaysWhyInOneLine) {
    ASSERT_NO_FATAL_FAILURE(registerDriver());
    const RunResult info = asio({"info"});
    EXPECT_EQ(info.code, 3) << info.out << info.err;
    EXPECT_EQ(info.out, "");
    EXPECT_NE(info.err.find("is not active: VELMOASIO Open Fail"), std::string::npos) << info.err;
    // Counting line breaks holds the message to one line: exactly one '\n', at its end.
    EXPECT_EQ(std::count(info.err.begin(), info.err.end(), '\n'), 1) << info.err;
}

TEST_F(VelmoAsioProgram, WhatCannotBeDoneIsRefusedInOneLineBeforeAnyDriverIsLoaded) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    // No driver is registered in this test. The rows with code 2 therefore show that the command
    // line and the file are checked first, or they would end in 3 like the last row. 0.2 seconds
    // lies under the 0.5 that loopback needs.
    const Case cases[] = {
        {{"play"}, 2, "play: no file given"},
        {{"play", dir_.file("absent.wav")}, 2, "play: cannot open"},
        {{"record", "x.wav"}, 2, "record: give the length with --seconds N"},
        {{"record", "x.wav", "--seconds", "0"}, 2, "record:"},
        {{"loopback", "--seconds", "0.2"}, 2, "at least --seconds 0.5"},
        {{"loopback", "--rate", "22050"}, 2, "loopback:"},
        {{"dance"}, 2, "unknown command \"dance\""},
        {{"info", "--rate"}, 2, "--rate needs a value"},
        {{"play", "x.wav", "--record"}, 2, "--record needs a value"},
        {{"record", "x.wav", "--seconds", "1", "--record", "y.wav"}, 2, "--record goes with play"},
        {{"info", "--driver", "none such"}, 3, "no ASIO driver is registered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const RunResult run = asio(c.args);
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

TEST_F(VelmoAsioProgram, WithNothingRegisteredListSaysSoAndInfoFails) {
    const RunResult list = asio({"list"}, "list");
    // An empty list is a valid answer, code 0 on the standard output. Info needs a driver, so the
    // same state is an error there, code 3.
    EXPECT_EQ(list.code, 0);
    EXPECT_NE(list.out.find("no ASIO driver is registered"), std::string::npos) << list.out;
    const RunResult info = asio({"info"}, "info");
    EXPECT_EQ(info.code, 3);
    EXPECT_NE(info.err.find("no ASIO driver is registered"), std::string::npos) << info.err;
}

}  // namespace
}  // namespace velmo::testing
