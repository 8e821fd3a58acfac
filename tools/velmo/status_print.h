// `velmo status` and `velmo settings`: what the driver reports, read with one
// request each, and printed for people or, with --json, for scripts.
//
// The formatters are pure; the two commands read through CDeviceInterface and
// change nothing.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>

#include "common/device_control.h"
#include "common/usb_protocol.h"
#include "tools/velmo/command_line.h"
#include "tools/velmo/environment.h"

namespace velmo::cli {

// Everything `velmo status` shows.
struct DeviceReport {
    DeviceStatusBlock status{};
    uint32_t framesPerHalf = 0;
    uint32_t vendorId = 0;
    uint32_t productId = 0;
    uint32_t release = 0;
    bool dfuOnly = false;  // then the device has no status words
};

struct StatusWordName {
    const char* text;  // for people
    const char* key;   // for --json
};

// The device's four status words, indexed by StatusWord.
inline constexpr std::array<StatusWordName, kStatusWordCount> kStatusWordNames = {{
    {"playback underruns", "playback_underruns"},
    {"capture overruns", "capture_overruns"},
    {"packets out of step", "packets_out_of_step"},
    {"firmware flags", "firmware_flags"},
}};

void printStatus(std::ostream& to, const DeviceReport& report, bool json);
void printSettings(std::ostream& to, const DeviceSettingsBlock& block, bool json);

int runStatus(Environment& env, const Command& command);
int runSettings(Environment& env, const Command& command);

}  // namespace velmo::cli
