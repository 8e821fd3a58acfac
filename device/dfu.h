// The firmware-update interface: the DFU 1.1 state machine over the simulated
// flash. In normal mode it is the runtime interface (appIDLE, appDETACH); in
// firmware-update-only mode the full download/upload/manifestation machine.
// SimulatedDevice routes DFU requests here, calls tick() as time passes and
// carries out the boots the machine asks for from its idle().
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/usb_protocol.h"
#include "device/config.h"
#include "device/flash.h"
#include "device/time_source.h"
#include "platform/usb/device_backend.h"

namespace device {

// The numbers and names are the ones the driver and velmo use too.
using velmo::DfuRequest;
using velmo::DfuState;
using velmo::DfuStatus;
using velmo::kDfuGetStatusLength;

struct DfuSettings {
    uint16_t transferSize = 64;
    uint32_t blockPollMs = 5;
    uint32_t manifestPollMs = 50;
};

class Dfu {
public:
    Dfu(DfuSettings settings, Flash& flash, TimeSource now);

    // At boot: appIDLE in normal mode, dfuIDLE in update mode (or dfuERROR
    // with the reason the loader could not start the image).
    void reset(DfuState start, DfuStatus status = DfuStatus::Ok);

    usb::ControlOutcome handle(const usb::SetupPacket& setup, std::span<uint8_t> data);

    // Finishes what time finishes: a block programmed, the image committed.
    void tick();
    // The host saw a stall the machine did not decide (an injected fault);
    // it ends up where a stall of its own would have left it.
    void stalledFromOutside();
    // An error found outside a DFU request, e.g. a failed verify.
    void fail(DfuStatus status);

    // The boot the machine asks for, once: after DETACH (update mode) or when
    // manifestation is done (normal mode).
    std::optional<Mode> takeBoot();

    DfuState state() const { return state_; }
    DfuStatus status() const { return status_; }
    // No download, upload or manifestation under way.
    bool idle() const { return state_ == DfuState::AppIdle || state_ == DfuState::Idle; }
    uint16_t detachTimeoutMs() const { return detachTimeout_; }
    uint32_t blocksDownloaded() const { return blocksDownloaded_; }
    uint32_t blocksUploaded() const { return blocksUploaded_; }

private:
    void enter(DfuState next);
    usb::ControlOutcome refuse();
    usb::ControlOutcome stallWith(DfuStatus status);
    usb::ControlOutcome download(const usb::SetupPacket& setup, std::span<const uint8_t> data);
    usb::ControlOutcome upload(const usb::SetupPacket& setup, std::span<uint8_t> data);
    usb::ControlOutcome getStatus(std::span<uint8_t> data);
    // Where block `number` goes: the next one, or the last one again (a retry).
    std::optional<size_t> blockOffset(uint16_t number, size_t nextOffset) const;
    uint32_t remainingMs() const;

    DfuSettings settings_;
    Flash& flash_;
    TimeSource now_;

    DfuState state_ = DfuState::AppIdle;
    DfuStatus status_ = DfuStatus::Ok;
    uint64_t deadline_ = 0;
    bool blockPending_ = false;
    uint16_t lastBlock_ = 0;
    size_t lastOffset_ = 0;
    size_t lastLength_ = 0;
    uint16_t detachTimeout_ = 0;
    std::optional<Mode> boot_;
    uint32_t blocksDownloaded_ = 0;
    uint32_t blocksUploaded_ = 0;
};

}  // namespace device
