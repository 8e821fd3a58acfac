// What a real-clock test reads of the device's missed deadlines: the three
// status-word counters through `velmo status --json`, and the counts named in
// the warning play and record print when the device counted any. A loaded
// machine may starve the host past a deadline; a test that sees such a count
// knows its attempt proves nothing either way and tries again.
#pragma once

#include <optional>
#include <string>

#include "tests/velmo/programs.h"

namespace velmo::testing {

struct DeviceCounters {
    uint64_t underruns = 0;
    uint64_t overruns = 0;
    uint64_t outOfStep = 0;

    bool operator==(const DeviceCounters&) const = default;
    bool missedDeadline() const { return underruns != 0 || overruns != 0; }
};

// The counters now, or nothing when `velmo status --json` failed.
std::optional<DeviceCounters> readDeviceCounters(Velmo& velmo);
// What moved from `before` to `after`.
DeviceCounters between(const DeviceCounters& before, const DeviceCounters& after);
// The counts play's or record's warning names in `err` (0 for those it does not name).
DeviceCounters warnedCounters(const std::string& err);
std::string describe(const DeviceCounters& counters);

}  // namespace velmo::testing
