// The DFU 1.1 state machine. Which requests each state accepts is one table;
// a request a state does not accept is refused the way DFU 1.1 says (a stall,
// and dfuERROR / errSTALLEDPKT once in DFU mode). enter() is the one place the
// state changes.
#include "device/dfu.h"

#include <array>

#include "device/control_reply.h"

namespace device {

namespace {

// Turns a request number into a one-bit mask, so one byte per state can list the accepted
// requests. ABORT, the highest at 6, becomes 0x40; a number above 7 would be lost in the cast.
constexpr uint8_t bit(DfuRequest r) { return static_cast<uint8_t>(1u << static_cast<uint8_t>(r)); }

constexpr uint8_t kDetach = bit(DfuRequest::Detach);
constexpr uint8_t kDownload = bit(DfuRequest::Download);
constexpr uint8_t kUpload = bit(DfuRequest::Upload);
constexpr uint8_t kGetStatus = bit(DfuRequest::GetStatus);
constexpr uint8_t kClearStatus = bit(DfuRequest::ClearStatus);
constexpr uint8_t kGetState = bit(DfuRequest::GetState);
constexpr uint8_t kAbort = bit(DfuRequest::Abort);

// Indexed by DfuState.
constexpr std::array<uint8_t, 11> kAccepted = {
    kDetach | kGetStatus | kGetState,                       // appIDLE
    kGetStatus | kGetState,                                 // appDETACH
    kDownload | kUpload | kGetStatus | kGetState | kAbort,  // dfuIDLE
    kGetStatus | kGetState,                                 // dfuDNLOAD-SYNC
    kGetStatus,                                             // dfuDNBUSY: only to hear it is still busy
    kDownload | kGetStatus | kGetState | kAbort,            // dfuDNLOAD-IDLE
    kGetStatus | kGetState,                                 // dfuMANIFEST-SYNC
    kGetStatus,                                             // dfuMANIFEST
    0,                                                      // dfuMANIFEST-WAIT-RESET
    kUpload | kGetStatus | kGetState | kAbort,              // dfuUPLOAD-IDLE
    kGetStatus | kGetState | kClearStatus,                  // dfuERROR
};

// The bmRequestType a request must carry. Requests without a data stage, such as DETACH and ABORT,
// count as host to device.
constexpr uint8_t directionOf(DfuRequest r) {
    return r == DfuRequest::Upload || r == DfuRequest::GetStatus || r == DfuRequest::GetState
               ? velmo::kClassInterfaceIn
               : velmo::kClassInterfaceOut;
}

}  // namespace

// The flash is held by reference and must outlive this object. The clock counts microseconds:
// millisecond settings are multiplied by 1000 before they are added to it.
Dfu::Dfu(DfuSettings settings, Flash& flash, TimeSource now)
    : settings_(settings), flash_(flash), now_(std::move(now)) {}

// lastBlock_ and lastOffset_ may stay stale, because the first block taken in dfuIDLE must be 0
// and sets them again.
void Dfu::reset(DfuState start, DfuStatus status) {
    status_ = status;
    blockPending_ = false;
    boot_.reset();
    flash_.discardStaged();
    enter(start);
}

void Dfu::enter(DfuState next) { state_ = next; }

// Clears the request as it hands it over, so one DETACH or manifestation leads to one boot.
std::optional<Mode> Dfu::takeBoot() {
    std::optional<Mode> b = boot_;
    boot_.reset();
    return b;
}

usb::ControlOutcome Dfu::stallWith(DfuStatus status) {
    fail(status);
    return stalled();
}

// Leaves staged data in place; CLRSTATUS, the one request that leads out of dfuERROR, discards it.
void Dfu::fail(DfuStatus status) {
    status_ = status;
    enter(DfuState::Error);
}

// The effect depends on the state: appIDLE stalls and stays, appDETACH falls back to appIDLE, and
// the DFU-mode states, except the wait for reset, go to dfuERROR.
usb::ControlOutcome Dfu::refuse() {
    switch (state_) {
        case DfuState::AppIdle: return stalled();
        case DfuState::AppDetach: enter(DfuState::AppIdle); return stalled();
        case DfuState::ManifestWaitReset: return unanswered();  // waiting for the reset; answers nothing
        default: return stallWith(DfuStatus::ErrStalledPacket);
    }
}

void Dfu::stalledFromOutside() { (void)refuse(); }

void Dfu::tick() {
    const uint64_t now = now_();
    if (state_ == DfuState::DownloadBusy && now >= deadline_) {
        // With nothing pending, the next GETSTATUS moves on to dfuDNLOAD-IDLE instead of starting
        // another busy period.
        blockPending_ = false;
        enter(DfuState::DownloadSync);
    }
    if (state_ == DfuState::Manifest && now >= deadline_) {
        flash_.commitStaged();
        enter(DfuState::ManifestWaitReset);
        // Not manifestation tolerant: the device resets itself into the new image.
        boot_ = Mode::Normal;
    }
}

uint32_t Dfu::remainingMs() const {
    const uint64_t now = now_();
    // Rounds up so that a host waiting the reported time does not come back early: 2500
    // microseconds left gives (2500 + 999) / 1000 = 3 ms. The test also keeps the unsigned
    // subtraction from wrapping.
    return now >= deadline_ ? 0 : static_cast<uint32_t>((deadline_ - now + 999) / 1000);
}

usb::ControlOutcome Dfu::handle(const usb::SetupPacket& s, std::span<uint8_t> data) {
    // Time comes first: GETSTATE is not accepted in dfuDNBUSY, so one arriving just after the
    // deadline would otherwise be refused on a stale state.
    tick();
    // Must precede the cast and the shift in bit(), which expect a number no higher than ABORT.
    if (s.bRequest > static_cast<uint8_t>(DfuRequest::Abort)) {
        return refuse();
    }
    const auto request = static_cast<DfuRequest>(s.bRequest);
    if ((kAccepted[static_cast<size_t>(state_)] & bit(request)) == 0 || s.bmRequestType != directionOf(request)) {
        return refuse();
    }
    switch (request) {
        case DfuRequest::Detach:
            if (s.wLength != 0) {
                return refuse();
            }
            detachTimeout_ = s.wValue;
            enter(DfuState::AppDetach);
            boot_ = Mode::UpdateOnly;  // bitWillDetach: we leave the bus ourselves
            return completed();
        case DfuRequest::Download: return download(s, data);
        case DfuRequest::Upload: return upload(s, data);
        // The length is checked first because getStatus() can advance the state, and a malformed
        // request must not start a poll period.
        case DfuRequest::GetStatus: return s.wLength == velmo::kDfuGetStatusLength ? getStatus(data) : refuse();
        case DfuRequest::ClearStatus:
            if (s.wLength != 0) {
                return refuse();
            }
            status_ = DfuStatus::Ok;
            flash_.discardStaged();
            enter(DfuState::Idle);
            return completed();
        case DfuRequest::GetState: {
            if (s.wLength != velmo::kDfuGetStateLength) {
                return refuse();
            }
            const uint8_t state[] = {static_cast<uint8_t>(state_)};
            return reply(data, state);
        }
        case DfuRequest::Abort:
            if (s.wLength != 0) {
                return refuse();
            }
            flash_.discardStaged();
            enter(DfuState::Idle);
            return completed();
    }
    return refuse();
}

// From dfuIDLE only block 0 starts a transfer. After that the next number continues at nextOffset,
// the last number repeats at its old offset, and anything else has no place.
std::optional<size_t> Dfu::blockOffset(uint16_t number, size_t nextOffset) const {
    if (state_ == DfuState::Idle) {
        return number == 0 ? std::optional<size_t>(0) : std::nullopt;
    }
    // The cast makes the count wrap, so block 0 follows block 65535.
    if (number == static_cast<uint16_t>(lastBlock_ + 1)) {
        return nextOffset;
    }
    if (number == lastBlock_) {
        return lastOffset_;
    }
    return std::nullopt;
}

usb::ControlOutcome Dfu::download(const usb::SetupPacket& s, std::span<const uint8_t> data) {
    if (s.wLength > settings_.transferSize || data.size() != s.wLength) {
        return refuse();
    }
    if (s.wLength == 0) {
        // The end of the image; nothing to end in dfuIDLE.
        if (state_ != DfuState::DownloadIdle) {
            return refuse();
        }
        // Nothing is committed yet: GETSTATUS starts the manifestation period and tick() commits
        // when it ends.
        enter(DfuState::ManifestSync);
        return completed();
    }
    const std::optional<size_t> offset = blockOffset(s.wValue, flash_.staged().size());
    if (!offset) {
        return stallWith(DfuStatus::ErrAddress);
    }
    // A repeated block replaces its earlier copy. With 64-byte blocks 0 and 1 staged, block 2 gets
    // offset 128 and cuts nothing, while block 1 again gets 64 and drops the old bytes first.
    flash_.truncateStaged(*offset);
    if (!flash_.append(data)) {
        return stallWith(DfuStatus::ErrAddress);  // past the end of the flash
    }
    lastBlock_ = s.wValue;
    lastOffset_ = *offset;
    blockPending_ = true;
    ++blocksDownloaded_;
    enter(DfuState::DownloadSync);
    return completed(s.wLength);
}

usb::ControlOutcome Dfu::upload(const usb::SetupPacket& s, std::span<uint8_t> data) {
    if (s.wLength == 0 || s.wLength > settings_.transferSize) {
        return refuse();
    }
    // Continues from what was actually sent last time, not from block number times transfer size.
    const std::optional<size_t> offset = blockOffset(s.wValue, lastOffset_ + lastLength_);
    if (!offset) {
        return stallWith(DfuStatus::ErrAddress);
    }
    const std::span<const uint8_t> image = flash_.image();
    // subspan() needs an offset within the image, hence the clamp. A 128-byte image read 64 bytes
    // at a time gives an empty block 2, whose short length ends the upload.
    const std::span<const uint8_t> block = image.subspan(std::min(*offset, image.size()));
    const usb::ControlOutcome out = reply(data, block);
    lastBlock_ = s.wValue;
    lastOffset_ = *offset;
    lastLength_ = out.length;
    ++blocksUploaded_;
    // A short block is the last one.
    enter(out.length < s.wLength ? DfuState::Idle : DfuState::UploadIdle);
    return out;
}

// Besides reporting, GETSTATUS drives the machine: it starts the busy and manifestation periods,
// whose ends tick() detects.
usb::ControlOutcome Dfu::getStatus(std::span<uint8_t> data) {
    uint32_t poll = 0;
    switch (state_) {
        case DfuState::DownloadSync:
            // With a poll time of 0, dfuDNBUSY is skipped and the block counts as programmed at
            // once.
            if (blockPending_ && settings_.blockPollMs != 0) {
                deadline_ = now_() + uint64_t{settings_.blockPollMs} * 1000;
                poll = settings_.blockPollMs;
                enter(DfuState::DownloadBusy);
            } else {
                blockPending_ = false;
                enter(DfuState::DownloadIdle);
            }
            break;
        case DfuState::ManifestSync:
            deadline_ = now_() + uint64_t{settings_.manifestPollMs} * 1000;
            poll = settings_.manifestPollMs;
            enter(DfuState::Manifest);
            break;
        case DfuState::DownloadBusy:
        case DfuState::Manifest: poll = remainingMs(); break;
        default: break;
    }
    // Built after the switch, so it carries the state just entered. The poll time takes three
    // bytes, low byte first: 300 ms is 0x2C, 0x01, 0x00.
    const uint8_t report[velmo::kDfuGetStatusLength] = {
        static_cast<uint8_t>(status_),    static_cast<uint8_t>(poll),   static_cast<uint8_t>(poll >> 8),
        static_cast<uint8_t>(poll >> 16), static_cast<uint8_t>(state_), 0,
    };
    return reply(data, report);
}

}  // namespace device
