// The device's own fault counters over one stream's life: underruns,
// overruns and packets out of step, read from the status words before the
// stream opens and again once its audio has passed (before it closes, so
// that what the device's streaming does as it stops is not the stream's),
// and the warning play and record end with when any of them moved.
//
// The counters are the device's, not the stream's: anything that streams at
// the same time counts into them too, and the warning says what the device
// counted while this stream ran.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/device_control.h"
#include "devclient/device_interface.h"

namespace velmo::cli {

struct DeviceCounters {
    uint32_t underruns = 0;  // playback microframes without (enough) audio
    uint32_t overruns = 0;   // capture frames no packet took
    uint32_t outOfStep = 0;  // playback packets the device could not take whole

    bool any() const { return underruns != 0 || overruns != 0 || outOfStep != 0; }
    bool operator==(const DeviceCounters&) const = default;
};

DeviceCounters countersOf(const DeviceStatusBlock& block);
// Empty when the driver would not report them.
std::optional<DeviceCounters> readCounters(CDeviceInterface& device);

// What the device counted between the two readings. A counter that went
// down was zeroed in between: all it holds now was counted since.
DeviceCounters countedBetween(const DeviceCounters& before, const DeviceCounters& after);

// "velmo: play: warning: the device counted 12 playback underruns and
// 3 capture overruns while the file played: ...", or "" when nothing moved.
// `command` is "play" or "record", `during` "the file played" or "it recorded".
std::string countersWarning(const char* command, const char* during, const DeviceCounters& counted);

}  // namespace velmo::cli
