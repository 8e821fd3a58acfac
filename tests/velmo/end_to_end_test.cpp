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
#include "tests/velmo/programs.h"
#include "tests/velmo/velmo_rig.h"

namespace velmo::testing {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The order of the members matters: `velmo_` is built from `dir_`, so the directory must be
// declared first, and it is then destroyed last. A test's Host is a local variable and so is gone
// before either of them.
class EndToEnd : public ::testing::Test {
protected:
    ScratchDir dir_;
    Velmo velmo_{dir_};
};

TEST_F(EndToEnd, WithoutAHostEveryCommandSaysSoInOneLineAndExitsThree) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"}, {"rate", "48000"}, {"dfu", "download", "/nonexistent/image.bin"}}) {
        const RunResult r = velmo_.run(args);
        // The image path does not exist, and that is reported before the lack of a host, hence
        // code 2 here and not the 3 of the other commands.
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
    // JSON carries these in decimal: release 260 is the 0x0104 that the dfu commands print, vendor
    // 16151 is 0x3F17 and product 2561 is 0x0A01.
    for (const char* key : {"\"rate\": 44100", "\"latency_code\": ", "\"frames_per_half\": ", "\"status_words\": {",
                            "\"vendor_id\": 16151", "\"product_id\": 2561", "\"release\": 260", "\"dfu_only\": false"})
        EXPECT_THAT(r.out, HasSubstr(key));

    r = velmo_.run({"rate", "96000"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The old rate in brackets is the 44100 that the status above reported, so this line depends
    // on the host's starting rate.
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
    // Mixing in the high byte keeps the pattern from repeating every 256 bytes: byte 0 is 0 but
    // byte 256 is 1, so a block written at the wrong place changes the image.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i ^ (i >> 8));
    const std::vector<uint8_t> image = device::makeFirmwareImage(payload);
    writeFile(dir_.file("in.bin"), image);

    RunResult r = velmo_.run({"dfu", "download", dir_.file("in.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    // The image is the 3000 payload bytes plus 4 that makeFirmwareImage adds. At 64 bytes a block,
    // 46 blocks carry 2944 and a 47th the last 60.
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
    // Blocks count from 0, so block 4 starts at byte 4 * 64 = 256, well inside the 1004-byte
    // image.
    EXPECT_THAT(r.err, HasSubstr("velmo: dfu download: block 4 (bytes 256 to 319) was refused: the device reports "
                                 "dfuERROR, errSTALLEDPKT"));
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;

    // This is a new velmo process, so the error it shows must have been kept on the host's side
    // after the failed download ended.
    r = velmo_.run({"dfu", "status"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("dfu status: errSTALLEDPKT\ndfu state: dfuERROR\n"));
    EXPECT_THAT(r.out, HasSubstr("mode: firmware-update-only\n"));
}

}  // namespace
}  // namespace velmo::testing
