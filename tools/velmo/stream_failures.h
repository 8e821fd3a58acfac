// Why the audio engine refused or lost a stream, as the one line a user
// reads and the exit code: the status the engine returned, together with the
// device's state read through CDeviceInterface (the rate in force, the
// fixed-rate word, firmware-update mode), so that a refusal says what is in
// use and what the stream would need.
//
// Reads the device only; changes nothing.
#pragma once

#include <string>

#include "devclient/device_interface.h"
#include "platform/audio/audio_link.h"
#include "tools/velmo/environment.h"

namespace velmo::cli {

struct Failure {
    int code = kExitFailed;
    std::string message;
};

// What a refused stream was for: "this file", "this recording".
struct StreamRequest {
    audio::Direction direction = audio::Direction::Render;
    audio::Format format;
    std::string subject;
};

// A failed AudioLink::open.
Failure explainOpenFailure(NTSTATUS status, const StreamRequest& request, CDeviceInterface& device);
// A failure of a running stream; `doing` is "playing" or "recording".
Failure explainStreamFailure(NTSTATUS status, const std::string& doing);

// How a running play or record ends: stopped early by the user, or failed
// with one line. The failing calls return false, for `return failWith(...)`.
class StreamEnding {
public:
    explicit StreamEnding(Environment& env) : env_(env) {}

    bool stoppedEarly() const { return stopped_; }
    const Failure& failure() const { return failure_; }
    void stop() { stopped_ = true; }
    bool failWith(std::string message);
    // A stream that fails after Ctrl-C (a wait cut short by the signal) has
    // been stopped by the user, not lost: that is a stop, and true.
    bool failed(NTSTATUS status, const char* doing);

private:
    Environment& env_;
    bool stopped_ = false;
    Failure failure_;
};

}  // namespace velmo::cli
