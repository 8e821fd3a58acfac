// The firmware-update commands; see dfu_commands.h.
#include "tools/velmo/dfu_commands.h"

#include <vector>

#include "devclient/device_interface.h"
#include "tools/velmo/dfu_names.h"
#include "tools/velmo/image_file.h"
#include "tools/velmo/session.h"

namespace velmo::cli {

namespace {

// Carries out the firmware-update commands, each opening the device for itself and leaving the
// block-by-block transfer to DfuTransfer. The state and status commands only query; upload and
// download first do their local file work, then open the device, enter update mode and move the
// image through memory. File trouble found before the device is opened returns kExitUsage, later
// failures return kExitFailed, and a failed open returns the code openDevice gave.
const char* modeName(ULONG dfu) { return dfu != 0 ? "firmware-update-only" : "normal"; }

// A failed transfer leaves the device where it stopped; say where to look.
int transferFailed(Environment& env, const char* command, const DfuTransfer& transfer, CDeviceInterface& device) {
    // The tests run left to right and stop at the first false: the mode is asked for only if the
    // error text does not already tell it and the device is still open. If the query itself fails,
    // the hint is left out and the transfer's error stands alone.
    ULONG dfu = 0;
    const bool updateOnly =
        !transfer.errorSaysWhereTheDeviceIs() && device.IsOpen() && device.IsDfuMode(&dfu) && dfu != 0;
    return fail(env, kExitFailed,
                std::string(command) + ": " + transfer.error() +
                    (updateOnly ? "; the device stays firmware-update-only ('velmo dfu status' shows it)" : ""));
}

}  // namespace

int runDfuState(Environment& env, const Command&) {
    CDeviceInterface device;
    if (const int opened = openDevice(env, device); opened != kExitOk) return opened;
    ULONG state = 0;
    if (!device.DfuGetState(&state)) return fail(env, kExitFailed, "the device refused DFU_GETSTATE");
    env.out() << "dfu state: " << dfuStateName(state) << "\n";
    return kExitOk;
}

int runDfuStatus(Environment& env, const Command&) {
    CDeviceInterface device;
    if (const int opened = openDevice(env, device); opened != kExitOk) return opened;
    ULONG dfu = 0;
    DfuTransfer transfer(env, device);
    DfuReport report;
    // Both answers are needed before anything is printed, so a failure of either leaves out()
    // without a partial report.
    if (!device.IsDfuMode(&dfu) || !transfer.readStatus(report))
        return fail(env, kExitFailed, "the device refused DFU_GETSTATUS");
    env.out() << "dfu status: " << dfuStatusName(report.status) << "\n"
              << "dfu state: " << dfuStateName(report.state) << "\n"
              << "poll timeout: " << report.pollMs << " ms\n"
              << "string index: " << report.stringIndex << "\n"
              << "mode: " << modeName(dfu) << "\n";
    return kExitOk;
}

int runDfuDownload(Environment& env, const Command& command, const DfuLimits& limits) {
    const std::string& path = *command.argument;
    std::vector<uint8_t> image;
    std::string error;
    // The whole image is in memory before the device is opened, so an unreadable path cannot leave
    // an update half begun.
    if (!readWholeFile(path, image, error)) return fail(env, kExitUsage, "dfu download: " + error);
    if (image.empty()) return fail(env, kExitUsage, "dfu download: " + path + " is empty: there is no image to write");

    CDeviceInterface device;
    if (const int opened = openDevice(env, device); opened != kExitOk) return opened;
    DfuTransfer transfer(env, device, limits);
    // The || starts the download only after update mode was entered; whichever step fails, its
    // reason is in transfer.error().
    if (!transfer.enterUpdateMode() || !transfer.download(image))
        return transferFailed(env, "dfu download", transfer, device);
    env.out() << "downloaded " << image.size() << " bytes in " << transfer.blocks() << " blocks from " << path
              << "; the device restarted in normal mode, release " << hex16(transfer.release()) << "\n";
    return kExitOk;
}

int runDfuUpload(Environment& env, const Command& command, const DfuLimits& limits) {
    const std::string& path = *command.argument;
    ReplacementFile file;
    std::string error;
    // The target is opened before the device, so a path that cannot be written is found while the
    // device is still in its normal mode.
    if (!file.open(path, error)) return fail(env, kExitUsage, "dfu upload: " + error);
    noteRemovedLeftovers(env, file.removedLeftovers());

    CDeviceInterface device;
    if (const int opened = openDevice(env, device); opened != kExitOk) return opened;
    DfuTransfer transfer(env, device, limits);
    std::vector<uint8_t> image;
    if (!transfer.enterUpdateMode() || !transfer.upload(image))
        return transferFailed(env, "dfu upload", transfer, device);
    // The file is committed before the restart, so the image is already kept if the restart then
    // fails. A failed transfer has returned above and commits nothing.
    if (!file.commit(image, error)) return fail(env, kExitFailed, "dfu upload: " + error);
    // A device we took out of normal mode goes back; one found waiting in its
    // loader stays there.
    std::string after = "the device stays firmware-update-only";
    if (transfer.detached()) {
        if (!transfer.restartNormal()) {
            // The upload itself succeeded, so its size and path are still reported on out(); the
            // exit code and the error line speak for the failed restart.
            env.out() << "uploaded " << image.size() << " bytes in " << transfer.blocks() << " blocks to " << path
                      << "\n";
            return transferFailed(env, "dfu upload", transfer, device);
        }
        after = "the device restarted in normal mode";
    }
    env.out() << "uploaded " << image.size() << " bytes in " << transfer.blocks() << " blocks to " << path << "; "
              << after << "\n";
    return kExitOk;
}

}  // namespace velmo::cli
