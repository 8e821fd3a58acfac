// `velmo dfu` against the real driver and the simulated device's DFU 1.1
// machine in this process: the whole sequence from normal mode and back, the
// bytes that reach the flash and come back, the waits the device asks for,
// and how a stall, a bad image or a bad file ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "device/flash.h"
#include "device/variants.h"
#include "tests/velmo/velmo_rig.h"

namespace velmo::testing {
namespace {

using ::testing::HasSubstr;

std::vector<uint8_t> imageOfSize(size_t size) {
    std::vector<uint8_t> payload(size - 4);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7 + 3);
    return device::makeFirmwareImage(payload);
}

std::vector<uint8_t> bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

device::RequestMatch downloads() { return {0x21, 0x01, {}, 0x0000}; }
device::RequestMatch uploads() { return {0xA1, 0x02, {}, 0x0000}; }

class Dfu : public ::testing::Test {
protected:
    explicit Dfu(device::Config config = {}) : rig_(std::move(config)) {}
    void SetUp() override { ASSERT_EQ(rig_.client().startStatus(), STATUS_SUCCESS); }
    VelmoRig rig_;
    ScratchDir dir_;
};

TEST_F(Dfu, StateAndStatusOfTheRuntimeInterface) {
    RunResult r = rig_.run({"dfu", "state"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "dfu state: appIDLE\n");
    r = rig_.run({"dfu", "status"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "dfu status: OK\ndfu state: appIDLE\npoll timeout: 0 ms\nstring index: 0\nmode: normal\n");
}

// 1024 bytes end on a whole block, so the upload ends with an empty one;
// 1004 bytes end with a short one.
TEST_F(Dfu, DownloadWritesTheImageAndUploadGivesTheSameBytesBack) {
    for (size_t size : {size_t{1024}, size_t{1004}}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> image = imageOfSize(size);
        const std::string in = dir_.file("in.bin"), out = dir_.file("out.bin");
        writeFile(in, image);
        rig_.device().clearTranscript();
        const uint64_t sleptBefore = rig_.env().sleptMs();

        RunResult r = rig_.run({"dfu", "download", in});
        ASSERT_EQ(r.code, 0) << r.err;
        const size_t blocks = (size + 63) / 64;
        EXPECT_EQ(r.out, "downloaded " + std::to_string(size) + " bytes in " + std::to_string(blocks) +
                             " blocks from " + in + "; the device restarted in normal mode, release 0x0104\n");
        EXPECT_EQ(bytes(rig_.device().flash().image()), image);
        EXPECT_EQ(rig_.device().mode(), device::Mode::Normal);

        // Blocks numbered from 0, then the empty one that ends the image.
        const std::vector<device::TransferRecord> sent = rig_.device().transcript().filter(downloads());
        ASSERT_EQ(sent.size(), blocks + 1);
        for (size_t n = 0; n <= blocks; ++n) {
            EXPECT_EQ(sent[n].setup.wValue, n);
            EXPECT_EQ(sent[n].setup.wLength, n < blocks ? std::min<size_t>(64, size - 64 * n) : 0u);
        }
        // Each block's poll timeout and the manifestation's were waited for.
        const device::Config config;
        EXPECT_GE(rig_.env().sleptMs() - sleptBefore, blocks * config.blockPollMs + config.manifestPollMs);

        r = rig_.run({"dfu", "upload", out});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(readFile(out), image);
        EXPECT_THAT(r.out,
                    HasSubstr("uploaded " + std::to_string(size) + " bytes in " + std::to_string(blocks) + " blocks"));
        EXPECT_THAT(r.out, HasSubstr("; the device restarted in normal mode"));
        EXPECT_EQ(rig_.device().mode(), device::Mode::Normal);
    }
}

TEST_F(Dfu, AnImageThatDoesNotCheckLeavesTheDeviceInItsLoader) {
    std::vector<uint8_t> image = imageOfSize(256);
    image[10] ^= 0xFF;
    writeFile(dir_.file("bad.bin"), image);
    const RunResult r = rig_.run({"dfu", "download", dir_.file("bad.bin")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // The progress line of the finished blocks, then the error.
    const std::vector<std::string> err = lines(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_EQ(err[1],
              "velmo: dfu download: the device restarted firmware-update-only (dfuERROR, errFIRMWARE): it did not "
              "start the image ('velmo dfu status' shows its state)");
    EXPECT_EQ(rig_.device().mode(), device::Mode::UpdateOnly);
}

TEST_F(Dfu, BadFilesAreRefusedBeforeTheDeviceIsTouched) {
    writeFile(dir_.file("empty.bin"), {});
    struct Bad {
        std::initializer_list<std::string_view> args;
        std::string says;
    };
    const std::string missing = dir_.file("missing.bin"), empty = dir_.file("empty.bin"),
                      nowhere = dir_.file("no/such/dir/out.bin");
    for (const Bad& c : {Bad{{"dfu", "download", missing}, "cannot open " + missing},
                         Bad{{"dfu", "download", empty}, empty + " is empty"},
                         Bad{{"dfu", "download", dir_.path()}, "is not a regular file"},
                         Bad{{"dfu", "upload", nowhere}, "cannot create a file beside " + nowhere},
                         Bad{{"dfu", "upload", dir_.path()}, "exists and is not a regular file"}}) {
        SCOPED_TRACE(c.says);
        rig_.client().link().calls.clear();
        const RunResult r = rig_.run(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_THAT(r.err, HasSubstr(c.says));
        EXPECT_TRUE(rig_.client().link().calls.empty());
    }
    EXPECT_EQ(rig_.device().mode(), device::Mode::Normal);
}

class StallingDevice : public Dfu {
protected:
    StallingDevice() : Dfu(*device::variantByName("dfu-stall")) {}
};

// The device is left where it stopped, for `velmo dfu status` to show; the
// next download clears the error and goes through.
TEST_F(StallingDevice, AStallMidDownloadNamesTheStateAndStatusTheDeviceReports) {
    const std::vector<uint8_t> image = imageOfSize(1004);
    writeFile(dir_.file("in.bin"), image);
    const std::vector<uint8_t> before = bytes(rig_.device().flash().image());

    RunResult r = rig_.run({"dfu", "download", dir_.file("in.bin")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(
        r.err,
        "velmo: dfu download: block 4 (bytes 256 to 319) was refused: the device reports dfuERROR, errSTALLEDPKT; "
        "the device stays firmware-update-only ('velmo dfu status' shows it)\n");
    EXPECT_EQ(bytes(rig_.device().flash().image()), before);

    r = rig_.run({"dfu", "status"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "dfu status: errSTALLEDPKT\ndfu state: dfuERROR\npoll timeout: 0 ms\nstring index: 0\n"
              "mode: firmware-update-only\n");

    r = rig_.run({"dfu", "download", dir_.file("in.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(bytes(rig_.device().flash().image()), image);
    EXPECT_EQ(rig_.device().mode(), device::Mode::Normal);
}

class UploadStall : public Dfu {
protected:
    static device::Config config() {
        device::Config c;
        c.faults.push_back(device::Fault::stall(uploads()).after(2));
        return c;
    }
    UploadStall() : Dfu(config()) {}
};

TEST_F(UploadStall, AFailedUploadLeavesTheOldFileWholeAndNothingBeside) {
    const std::string out = dir_.file("image.bin");
    writeFile(out, {'o', 'l', 'd'});
    const RunResult r = rig_.run({"dfu", "upload", out});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("upload of block 2 was refused: the device reports dfuERROR, errSTALLEDPKT"));
    EXPECT_EQ(readFile(out), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"image.bin"});
}

class LoaderOnly : public Dfu {
protected:
    LoaderOnly() : Dfu(*device::variantByName("dfu-only")) {}
};

// A device found waiting in its loader is not detached; an upload leaves it
// there, a download brings it back to normal mode with the new image.
TEST_F(LoaderOnly, WorksWithoutDetachingAndOnlyADownloadRestartsTheDevice) {
    RunResult r = rig_.run({"dfu", "upload", dir_.file("factory.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("; the device stays firmware-update-only"));
    EXPECT_EQ(readFile(dir_.file("factory.bin")), bytes(rig_.device().flash().image()));
    EXPECT_EQ(rig_.device().transcript().count({0x21, 0x00, {}, {}}), 0u);  // no DFU_DETACH

    const std::vector<uint8_t> image = imageOfSize(300);
    writeFile(dir_.file("new.bin"), image);
    r = rig_.run({"dfu", "download", dir_.file("new.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(rig_.device().mode(), device::Mode::Normal);
    EXPECT_EQ(bytes(rig_.device().flash().image()), image);
}

}  // namespace
}  // namespace velmo::testing
