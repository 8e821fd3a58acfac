// The DFU 1.1 host sequence; see dfu_transfer.h.
#include "tools/velmo/dfu_transfer.h"

#include <algorithm>

#include "tools/velmo/dfu_names.h"
#include "tools/velmo/progress_bar.h"

namespace velmo::cli {

namespace {

constexpr uint32_t kBlockBytes = CDeviceInterface::kDfuBlockBytes;

constexpr uint32_t kDfuOk = uint32_t(DfuStatus::Ok);

// The report keeps the state as a plain number, since a device may send one that the enum does not
// define.
bool is(const DfuReport& report, DfuState state) { return report.state == static_cast<uint32_t>(state); }

// DFU block numbers are 16 bits and wrap.
ULONG blockNumber(uint32_t n) { return n & 0xFFFFu; }

}  // namespace

std::string describe(const DfuReport& report) {
    return dfuStateName(report.state) + ", " + dfuStatusName(report.status);
}

DfuTransfer::DfuTransfer(Environment& env, CDeviceInterface& device, DfuLimits limits)
    : env_(env), device_(device), limits_(limits) {}

// Returns false in every case, so that a failing step can store its message and leave with one
// return statement.
bool DfuTransfer::failWith(std::string message) {
    error_ = std::move(message);
    return false;
}

// Called right after a request failed, while the device's status still tells why. It asks for that
// status itself, stores the message and returns false like failWith().
bool DfuTransfer::refused(const std::string& what) {
    DfuReport report;
    if (!readStatus(report)) return failWith(what + " failed, and the device does not answer DFU_GETSTATUS");
    return failWith(what + " was refused: the device reports " + describe(report));
}

void DfuTransfer::note(const std::string& text) {
    // Notes are for someone watching; a log gets only the outcome.
    if (env_.errIsTerminal()) env_.err() << text << "\n";
}

// Callers fix the deadline once and pass it in on each pass, so a device that keeps asking for
// more time cannot extend it.
bool DfuTransfer::waitUntil(uint64_t deadline, uint32_t ms) {
    const uint64_t now = env_.nowMs();
    if (now >= deadline) return false;
    // A wait of 0 becomes 1 ms, so that polling does not spin. A wait past the deadline is
    // shortened: with 100 ms left, a request for 500 sleeps 100. The caller then polls once more,
    // and only the next call returns false.
    env_.sleepMs(static_cast<uint32_t>(std::min<uint64_t>(std::max<uint32_t>(ms, 1), deadline - now)));
    return true;
}

// The report is written only when the device answered; on failure the caller's copy stays as it
// was.
bool DfuTransfer::readStatus(DfuReport& report) {
    ULONG status = 0, state = 0, poll = 0, string = 0;
    if (!device_.DfuGetStatus(&status, &state, &poll, &string)) return false;
    report = {status, state, poll, string};
    return true;
}

// On Reached and UpdateOnly the device is left open for the caller to go on with; on Absent it is
// closed. Only a wait for normal mode can end in UpdateOnly.
DfuTransfer::Arrival DfuTransfer::waitForDevice(bool updateMode) {
    const uint64_t deadline = env_.nowMs() + limits_.reappearMs;
    for (;;) {
        if (device_.OpenDevice(kServiceName)) {
            ULONG dfu = 0;
            if (device_.IsDfuMode(&dfu) && (dfu != 0) == updateMode) return Arrival::Reached;
            // Waiting for normal mode, a device that answers from dfuIDLE or
            // dfuERROR has booted again and stayed in its loader: the image did
            // not start. (The one we left answers nothing while it resets.)
            DfuReport report;
            if (!updateMode && dfu != 0 && readStatus(report) &&
                (is(report, DfuState::Error) || is(report, DfuState::Idle)))
                return Arrival::UpdateOnly;
            // Open but not in the wanted mode, perhaps because it has not left yet: closed, so
            // that the next pass opens it afresh.
            device_.CloseDevice();
        }
        // With the default limits, a try about every 50 ms for 10 s, so roughly 200 at most.
        if (!waitUntil(deadline, limits_.reopenEveryMs)) return Arrival::Absent;
    }
}

// Must succeed before download() or upload(), which both rely on the dfuIDLE that toIdle()
// reaches. A device already in update mode is not detached, and detached() then stays false.
bool DfuTransfer::enterUpdateMode() {
    ULONG dfu = 0;
    if (!device_.IsDfuMode(&dfu))
        return failWith("the driver refused to say whether the device is in firmware-update mode");
    if (dfu == 0) {
        if (!device_.DfuDetach()) return refused("DFU_DETACH");
        note("detached: waiting for the device to come back firmware-update-only");
        device_.CloseDevice();
        // Set before the wait, so that detached() is true even when the device does not come back
        // in time.
        detached_ = true;
        if (waitForDevice(true) != Arrival::Reached)
            return failWith("the device did not come back firmware-update-only within " +
                            std::to_string(limits_.reappearMs / 1000) + " s of DFU_DETACH");
    }
    return toIdle();
}

// A transfer starts from dfuIDLE. An error or an unfinished transfer left from
// before is cleared first, as DFU 1.1 lets the host do.
bool DfuTransfer::toIdle() {
    const uint64_t deadline = env_.nowMs() + limits_.stepMs;
    // A clear or an abort is not taken as done: the loop reads the status again, and only a
    // reported dfuIDLE ends it with success.
    for (;;) {
        DfuReport report;
        if (!readStatus(report)) return failWith("the device does not answer DFU_GETSTATUS");
        if (is(report, DfuState::Idle)) return true;
        if (is(report, DfuState::Error)) {
            note("the device reports " + describe(report) + " from before: clearing it");
            if (!device_.DfuClearStatus()) return refused("DFU_CLRSTATUS");
        } else if (is(report, DfuState::DownloadIdle) || is(report, DfuState::UploadIdle)) {
            // Data blocks sent or fetched before are given up; the coming transfer starts again
            // from block 0.
            note("the device is in " + dfuStateName(report.state) + " from before: aborting that transfer");
            if (!device_.DfuAbort()) return refused("DFU_ABORT");
        } else if (is(report, DfuState::DownloadSync) || is(report, DfuState::DownloadBusy) ||
                   is(report, DfuState::ManifestSync) || is(report, DfuState::Manifest)) {
            // The earlier download is still being worked on, so there is nothing to abort yet. The
            // device is polled at its own pace until it reaches a state that the other branches
            // handle.
            if (!waitUntil(deadline, report.pollMs))
                return failWith("the device stayed in " + describe(report) + " for " +
                                std::to_string(limits_.stepMs / 1000) + " s");
        } else {
            return failWith("the device is in " + describe(report) + ", where it cannot start a transfer");
        }
    }
}

// After a block: GETSTATUS, waiting as long as the device asks each time,
// until it is ready for the next block.
bool DfuTransfer::waitBlockDone(const std::string& what) {
    const uint64_t deadline = env_.nowMs() + limits_.stepMs;
    for (;;) {
        DfuReport report;
        if (!readStatus(report)) return failWith(what + ": the device does not answer DFU_GETSTATUS");
        // The status is looked at before the state, so that a failed write is reported by its
        // cause and not just as an unexpected state.
        if (report.status != kDfuOk) return failWith(what + ": the device reports " + describe(report));
        if (is(report, DfuState::DownloadIdle)) return true;
        if (!is(report, DfuState::DownloadSync) && !is(report, DfuState::DownloadBusy))
            return failWith(what + ": the device went to " + describe(report));
        if (!waitUntil(deadline, report.pollMs))
            return failWith(what + ": the device was still busy after " + std::to_string(limits_.stepMs / 1000) + " s");
    }
}

// The device must be in dfuIDLE. A block is sent only after waitBlockDone() has seen the one
// before it finished. On failure the device is left as it stopped, and blocks() tells how many
// data blocks it completed.
bool DfuTransfer::download(std::span<const uint8_t> image) {
    ProgressBar bar(env_.err(), env_.errIsTerminal(), "download", image.size());
    blocks_ = 0;
    for (size_t offset = 0; offset < image.size(); offset += kBlockBytes) {
        // An image of two and a half blocks goes out as two full blocks and one half block.
        const size_t length = std::min<size_t>(kBlockBytes, image.size() - offset);
        // The byte range is inclusive, hence the -1; the loop condition keeps length at 1 or more.
        const std::string what = "block " + std::to_string(blocks_) + " (bytes " + std::to_string(offset) + " to " +
                                 std::to_string(offset + length - 1) + ")";
        if (!device_.DfuDownload(blockNumber(blocks_), image.data() + offset, static_cast<ULONG>(length)))
            return refused(what);
        if (!waitBlockDone(what)) return false;
        // Counted only once the device is done with the block. After the loop the count is also
        // the next number in sequence, which the zero-length block takes.
        ++blocks_;
        bar.update(offset + length);
    }
    bar.finish();
    // The zero-length block ends the image.
    if (!device_.DfuDownload(blockNumber(blocks_), nullptr, 0)) return refused("the zero-length block");
    return manifest() && followToNormal();
}

// Returns true once the device is on its way to a restart, by itself or by command. Whether the
// new image really runs is found out only by followToNormal().
bool DfuTransfer::manifest() {
    const uint64_t deadline = env_.nowMs() + limits_.stepMs;
    bool manifesting = false;
    for (;;) {
        DfuReport report;
        if (!readStatus(report)) {
            // A device that is not manifestation tolerant stops answering and
            // resets into the new image.
            if (manifesting) return true;
            return failWith("after the zero-length block the device does not answer DFU_GETSTATUS");
        }
        if (report.status != kDfuOk) return failWith("manifestation: the device reports " + describe(report));
        // The device waits here for a reset and takes no more requests, so there is nothing left
        // to poll for.
        if (is(report, DfuState::ManifestWaitReset)) return true;
        if (is(report, DfuState::Idle)) {
            // Manifestation tolerant: it stays in its loader until told to restart.
            if (!device_.DfuCommandF1()) return refused("the reboot-normal command after manifestation");
            return true;
        }
        if (!is(report, DfuState::ManifestSync) && !is(report, DfuState::Manifest))
            return failWith("manifestation: the device went to " + describe(report));
        // From here on silence counts as the expected reset; before the device has reported
        // manifesting, it is a failure.
        manifesting = true;
        note("manifesting: the device writes the image");
        if (!waitUntil(deadline, report.pollMs))
            return failWith("manifestation: the device was still busy after " + std::to_string(limits_.stepMs / 1000) +
                            " s");
    }
}

// The open handle belongs to the device as it was before the restart, so it is closed before the
// search for the device that comes back.
bool DfuTransfer::followToNormal() {
    device_.CloseDevice();
    switch (waitForDevice(false)) {
        case Arrival::Reached: {
            ULONG vendor = 0, product = 0, release = 0;
            // Not reading the ids does not fail the transfer: the device is back, and release()
            // stays 0.
            if (device_.GetDeviceIds(&vendor, &product, &release)) release_ = release;
            return true;
        }
        case Arrival::UpdateOnly: {
            DfuReport report;
            // waitForDevice() left the device open in this case, so its state can still be read
            // for the message.
            const std::string state = readStatus(report) ? " (" + describe(report) + ")" : "";
            // Tells the caller, through errorSaysWhereTheDeviceIs(), that the message needs no
            // further hint about the device.
            placed_ = true;
            return failWith("the device restarted firmware-update-only" + state +
                            ": it did not start the image ('velmo dfu status' shows its state)");
        }
        case Arrival::Absent: break;
    }
    return failWith("the device did not come back in normal mode within " + std::to_string(limits_.reappearMs / 1000) +
                    " s");
}

// Starts from dfuIDLE. The image is usable only when this returns true: after a failure it holds
// the blocks that came before it. The bar gets 0 as its total, because the length is known only at
// the end.
bool DfuTransfer::upload(std::vector<uint8_t>& image) {
    ProgressBar bar(env_.err(), env_.errIsTerminal(), "upload", 0);
    image.clear();
    // The default limit of 65536 blocks is one full round of the 16-bit block numbers, so no
    // number is used twice.
    for (blocks_ = 0; blocks_ < limits_.maxUploadBlocks; ++blocks_) {
        uint8_t block[kBlockBytes];
        // Goes in as the room in the buffer and comes back as the number of bytes received.
        ULONG length = kBlockBytes;
        const std::string what = "upload of block " + std::to_string(blocks_);
        if (!device_.DfuUpload(blockNumber(blocks_), block, &length)) return refused(what);
        DfuReport report;
        if (!readStatus(report)) return failWith(what + ": the device does not answer DFU_GETSTATUS");
        if (report.status != kDfuOk) return failWith(what + ": the device reports " + describe(report));
        const bool more = is(report, DfuState::UploadIdle);
        if (!more && !is(report, DfuState::Idle)) return failWith(what + ": the device went to " + describe(report));
        // A short block is the last one, and the device goes back to dfuIDLE.
        // An empty block comes back with length 0; back in dfuIDLE after a
        // "full" block, the block was empty too (a driver that reported a
        // length only when bytes came left the one asked for standing).
        const bool empty = length == 0 || (!more && length == kBlockBytes);
        if (!empty) image.insert(image.end(), block, block + length);
        bar.update(image.size());
        // Either sign ends the image: fewer bytes than asked for, or a device that has left
        // dfuUPLOAD-IDLE.
        if (length < kBlockBytes || !more) {
            // A device still in dfuUPLOAD-IDLE after its short block is brought back to dfuIDLE,
            // ready for another transfer.
            if (more && !device_.DfuAbort()) return refused("DFU_ABORT after the last block");
            // The return skips the loop's own increment. Two full blocks and a short one count as
            // 3; two full blocks and an empty one stay at 2.
            if (!empty) ++blocks_;
            bar.finish();
            return true;
        }
    }
    (void)device_.DfuAbort();
    return failWith("the image did not end within " + std::to_string(limits_.maxUploadBlocks) + " blocks");
}

// Leaves update mode without a download; success means that the device was seen again in normal
// mode.
bool DfuTransfer::restartNormal() {
    if (!device_.DfuCommandF1()) return refused("the reboot-normal command");
    note("restarting the device in normal mode");
    return followToNormal();
}

}  // namespace velmo::cli
