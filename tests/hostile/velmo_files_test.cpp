// velmo's files as a crash or another process leaves them: a FIFO given to
// play or to a firmware download must be refused at once, and the hidden
// temporary files of a killed record or upload are cleaned up by the next
// run beside the same file, and named, while a live writer's stays.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/hostile/hostile_support.h"
#include "tools/velmo/image_file.h"
#include "tests/support/scratch_dir.h"

namespace hostile {
namespace {

class VelmoFiles : public ::testing::Test {
protected:
    VelmoFiles() {
        ::mkdir(scratch_.file("run").c_str(), 0700);
        ::mkdir(scratch_.file("state").c_str(), 0700);
    }
    Result velmo(const std::vector<std::string>& args) {
        return hostile::run(
            velmoProgram(), args,
            environment({{"VELMO_RUNTIME_DIR", scratch_.file("run")}, {"VELMO_STATE_DIR", scratch_.file("state")}}),
            scratch_.path(), 20s);
    }
    velmo::testing::ScratchDir scratch_{"hostile"};
};

TEST_F(VelmoFiles, AFifoIsRefusedBeforeAnythingWaitsOnIt) {
    const std::string fifo = scratch_.file("sound.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = scratch_.file("sound.wav");
    ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"play", fifo}, {"play", link}, {"dfu", "download", fifo}}) {
        SCOPED_TRACE(args[0] + " " + args.back());
        const Result r = velmo(args);
        ASSERT_NE(r.code, -1) << "velmo waited on the FIFO";
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(linesOf(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find("is not a regular file"), std::string::npos) << r.err;
    }
}

TEST_F(VelmoFiles, ATemporaryFileOfAKilledRunIsRemovedAndNamed) {
    const std::string target = scratch_.file("take.wav");
    const std::string leftover = scratch_.file(".take.wav.velmo-Ab3dE9");
    const std::string live = scratch_.file(".take.wav.velmo-Zz9yY8");
    const std::string notOurs = scratch_.file(".take.wav.velmo-short");  // five characters: not mkstemp's
    const std::string otherTarget = scratch_.file(".other.wav.velmo-Qq1wW2");
    for (const std::string& name : {leftover, live, notOurs, otherTarget}) writeText(name, "RIFF half a recording");
    // A writer still at work holds its file's lock.
    const int writer = ::open(live.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);

    // No host runs: the recording fails after the file's place was prepared.
    const Result r = velmo({"record", target, "--seconds", "1"});
    ::close(writer);
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("velmo: removed " + leftover + ", a temporary file left by an earlier run"), std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(leftover));
    EXPECT_TRUE(exists(live)) << "a file whose writer is alive stays";
    EXPECT_TRUE(exists(notOurs));
    EXPECT_TRUE(exists(otherTarget)) << "only what was left beside this target";
    EXPECT_FALSE(exists(target));
    EXPECT_EQ(r.err.find(live), std::string::npos) << r.err;
}

TEST_F(VelmoFiles, ARecordKilledMidwayIsCleanedUpByTheNextOne) {
    const std::vector<std::string> env =
        environment({{"VELMO_RUNTIME_DIR", scratch_.file("run")}, {"VELMO_STATE_DIR", scratch_.file("state")}});
    Host host(env, scratch_.path());
    ASSERT_TRUE(host.serving()) << host.err();
    const std::string target = scratch_.file("take.wav");
    const pid_t killed =
        startProgram(velmoProgram(), {"record", target, "--seconds", "60"}, env, scratch_.path(), "killed");
    ASSERT_NE(killed, 0);
    // Its temporary file is made before anything else; then it records.
    auto leftovers = [&] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(scratch_.path()))
            if (entry.path().filename().string().rfind(".take.wav.velmo-", 0) == 0) found.push_back(entry.path());
        return found;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (leftovers().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(endProgram(killed, SIGKILL), 128 + SIGKILL);
    const std::vector<std::string> left = leftovers();
    ASSERT_EQ(left.size(), 1u) << "a killed record leaves its temporary file";
    EXPECT_FALSE(exists(target));

    // Whether this short recording keeps up with the real clock is not the
    // question here: the clean-up comes first, and it ends in a file or in
    // nothing beside it.
    const Result next = hostile::run(velmoProgram(), {"record", target, "--seconds", "0.2"}, env, scratch_.path());
    EXPECT_NE(next.err.find("velmo: removed " + left[0]), std::string::npos) << next.err;
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(exists(target), next.code == 0) << next.err;
}

TEST_F(VelmoFiles, AReplacementHoldsItsTemporaryFileUntilItIsInPlace) {
    const std::string target = scratch_.file("image.bin");
    velmo::cli::ReplacementFile file;
    std::string error;
    ASSERT_TRUE(file.open(target, error)) << error;
    EXPECT_TRUE(velmo::cli::removeLeftoversBeside(target).empty()) << "an open replacement is no leftover";
    EXPECT_TRUE(exists(file.temporaryPath()));
    const std::vector<uint8_t> bytes{1, 2, 3};
    ASSERT_TRUE(file.commit(bytes, error)) << error;
    EXPECT_EQ(readText(target), std::string("\x01\x02\x03", 3));
}

}  // namespace
}  // namespace hostile
