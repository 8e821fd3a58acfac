// The USB DFU 1.1 host sequence over CDeviceInterface: detaching a device in
// normal mode and following it while it comes back firmware-update-only,
// bringing its state machine to dfuIDLE, downloading an image block by block
// with status polling (honouring the poll timeout the device reports), the
// zero-length block and manifestation, uploading until a short block, and
// following the device back to normal mode.
//
// Used by the dfu commands on their one thread. Every wait is bounded; every
// failure leaves the device where it stopped (so that `velmo dfu status` can
// show it) and is described by error(), naming the state and status the
// device reported.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "devclient/device_interface.h"
#include "tools/velmo/environment.h"

namespace velmo::cli {

// One DFU_GETSTATUS reply.
struct DfuReport {
    uint32_t status = 0;
    uint32_t state = 0;
    uint32_t pollMs = 0;
    uint32_t stringIndex = 0;
};

// "dfuERROR, errSTALLEDPKT"
std::string describe(const DfuReport& report);

struct DfuLimits {
    uint32_t reappearMs = 10000;  // for the device to leave and come back
    uint32_t reopenEveryMs = 50;
    uint32_t stepMs = 10000;  // for one block or the manifestation, however often the device asks to wait
    uint32_t maxUploadBlocks = 65536;
};

class DfuTransfer {
public:
    // `device` is open; it is closed and reopened as the device leaves and comes back.
    DfuTransfer(Environment& env, CDeviceInterface& device, DfuLimits limits = {});

    // Detaches a device in normal mode and waits for it to come back
    // firmware-update-only; then brings its state machine to dfuIDLE,
    // clearing an error left from before.
    bool enterUpdateMode();
    bool detached() const { return detached_; }

    // Blocks of kDfuBlockBytes numbered from 0, each followed by status polls
    // until the device is ready for the next; then the zero-length block,
    // manifestation, and the device followed back to normal mode.
    bool download(std::span<const uint8_t> image);
    // Blocks from 0 until a short one.
    bool upload(std::vector<uint8_t>& image);
    // The device's reboot-normal command, and the device followed back.
    bool restartNormal();

    bool readStatus(DfuReport& report);

    const std::string& error() const { return error_; }
    // Whether error() already says where the device was left.
    bool errorSaysWhereTheDeviceIs() const { return placed_; }
    uint32_t blocks() const { return blocks_; }
    // The device's release in normal mode, once followed back there.
    uint32_t release() const { return release_; }

private:
    enum class Arrival { Reached, UpdateOnly, Absent };
    // Reopens the device until it shows in the wanted mode.
    Arrival waitForDevice(bool updateMode);
    bool followToNormal();
    bool toIdle();
    bool waitBlockDone(const std::string& what);
    bool manifest();
    // Why a request failed, from the status the device reports now.
    bool refused(const std::string& what);
    bool failWith(std::string message);
    // Waits `ms`, but not past `deadline`; false once the deadline has passed.
    bool waitUntil(uint64_t deadline, uint32_t ms);
    void note(const std::string& text);

    Environment& env_;
    CDeviceInterface& device_;
    DfuLimits limits_;
    bool detached_ = false;
    uint32_t blocks_ = 0;
    uint32_t release_ = 0;
    std::string error_;
    bool placed_ = false;
};

}  // namespace velmo::cli
