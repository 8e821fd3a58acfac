// Explaining refused and failed streams; see stream_failures.h.
#include "tools/velmo/stream_failures.h"

#include "common/device_control.h"
#include "common/rates.h"
#include "tools/velmo/session.h"

namespace velmo::cli {

namespace {

// Turns a stream's status code into a Failure in two layers. explainOpenFailure takes the codes
// with a particular meaning at opening, asking the device for its mode, rate and fixed-rate word
// where the code alone is ambiguous, and passes the rest to explainStreamFailure. That one
// separates a device or host that has gone from an engine failure. StreamEnding holds the outcome
// of a running stream and uses the second layer, unless the user has interrupted the command.
std::string hz(uint32_t rate) { return std::to_string(rate) + " Hz"; }

std::string formatText(const audio::Format& format) {
    return std::to_string(format.channels) + " channels of " + std::to_string(format.bitsPerSample) + " bits at " +
           hz(format.rate);
}

// A failed query counts as "not in update mode", so the caller goes on to its ordinary explanation
// instead of claiming a state it could not read.
bool updateOnly(CDeviceInterface& device) {
    ULONG dfu = 0;
    return device.IsDfuMode(&dfu) && dfu != 0;
}

const char* kUpdateOnly =
    "the device is firmware-update-only and has no audio streams ('velmo dfu status' shows its state)";

// The adapter takes a stream's rate only when it is free to change to it:
// not while another client streams, and never while the rate is fixed.
Failure rateRefused(NTSTATUS status, const StreamRequest& request, CDeviceInterface& device) {
    DeviceStatusBlock state{};
    DeviceSettingsBlock settings{};
    const uint32_t wanted = request.format.rate;
    // Blaming the rate needs both reads to succeed and the rate in force to differ from the one
    // wanted. If the rates agree, the cause lies elsewhere and the general refusal below names the
    // whole format. With the device at 48000 Hz, a 44100 Hz file and the fixed-rate word at 0, the
    // user reads that the device runs at 48000 Hz for another client and that this file needs
    // 44100 Hz.
    if (device.GetStatus(&state) && device.GetSettings(&settings) && state.rate != wanted) {
        const std::string needs = "; " + request.subject + " needs " + hz(wanted);
        if (settings.at(kFixedRate) == 1)
            return {kExitFailed, "the device is fixed at " + hz(state.rate) + needs +
                                     " ('velmo fixed-rate off' lets streams change the rate)"};
        return {kExitFailed, "the device runs at " + hz(state.rate) + " for another client" + needs};
    }
    return {kExitFailed,
            "the driver refused a stream of " + formatText(request.format) + " (" + km::statusName(status) + ")"};
}

std::string deviceRange() {
    return "it streams 2 channels of 16, 24 or 32 bits at " + std::to_string(kSampleRates.front()) + " to " +
           hz(kSampleRates.back());
}

}  // namespace

Failure explainOpenFailure(NTSTATUS status, const StreamRequest& request, CDeviceInterface& device) {
    const bool render = request.direction == audio::Direction::Render;
    switch (status) {
        case STATUS_UNSUCCESSFUL:
            // Update mode is checked first: such a device has no streams at all, so speaking of
            // another player or recorder would mislead.
            if (updateOnly(device)) return {kExitFailed, kUpdateOnly};
            return {kExitFailed, render ? "another player is using the device's playback"
                                        : "another recorder is using the device's capture"};
        case STATUS_NO_MATCH:
        case STATUS_INVALID_PARAMETER: return rateRefused(status, request, device);
        case STATUS_INVALID_DEVICE_REQUEST:
            return {kExitFailed, "the device has no stream of " + formatText(request.format) + ": " + deviceRange()};
        case STATUS_NO_SUCH_DEVICE:
            // At opening, this code means there is no wave filter to open. It must be handled
            // here, because explainStreamFailure would read it as a device lost in mid-stream.
            if (updateOnly(device)) return {kExitFailed, kUpdateOnly};
            return {kExitUnreachable, "the device has no wave filter to stream with (is it plugged in?)"};
        case STATUS_INSUFFICIENT_RESOURCES:
        case STATUS_NO_MEMORY: return {kExitFailed, "the driver has no memory for another stream"};
        default: break;
    }
    return explainStreamFailure(status, render ? "opening the playback stream" : "opening the capture stream");
}

Failure explainStreamFailure(NTSTATUS status, const std::string& doing) {
    switch (status) {
        // The engine says "not connected" for a device that left as the
        // host's link does for a host that went away: ask which it was.
        case STATUS_DEVICE_NOT_CONNECTED:
        case STATUS_DEVICE_REMOVED:
        case STATUS_DELETE_PENDING:
        case STATUS_NO_SUCH_DEVICE:
            // The host is probed when the message is built, after the failure. The answer changes
            // only the wording; the exit code is kExitUnreachable either way.
            return {kExitUnreachable,
                    (hostAnswers() ? "the device went away while " : "the velmowdm host went away while ") + doing};
        default: break;
    }
    return {kExitFailed, std::string("the audio engine failed while ") + doing + " (" + km::statusName(status) + ")"};
}

bool StreamEnding::failWith(std::string message) {
    failure_ = {kExitFailed, std::move(message)};
    return false;
}

bool StreamEnding::failed(NTSTATUS status, const char* doing) {
    // The interrupt is tested before the status is looked at, so after a signal whatever status
    // arrives counts as a stop and failure_ keeps its earlier value.
    if (env_.interrupted()) {
        stopped_ = true;
        return true;
    }
    failure_ = explainStreamFailure(status, doing);
    return false;
}

}  // namespace velmo::cli
