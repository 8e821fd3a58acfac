// What the buffer-switch times say: how far each period strays from the
// nominal one (median, 99th percentile, largest), and how many switches
// never came. A switch is missed when a half went by without one, which
// shows in frames, not in one long gap: the halves a stretch of time holds
// against the switches that came in it. A gap of two periods is no missed
// switch when the device's transfers are shorter than its halves (one gap
// in sixteen at 48 kHz code 6 is 10 ms), nor a late switch made up by the next.
//
// Pure; run after streaming, never on the driver's thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velmo::asiohost {

struct SwitchTiming {
    uint64_t periods = 0;      // intervals measured
    double nominalNs = 0;      // the period the buffer size gives at the rate
    double medianErrorNs = 0;  // |period - nominal|
    double p99ErrorNs = 0;     // nearest rank
    double maxErrorNs = 0;
    uint64_t missed = 0;
};

// The switches missing between the first and the last of `times`; one missed
// among the last 16 shows only once 16 more have come.
uint64_t missedSwitches(std::span<const int64_t> times, double nominalNs);

// The switches the host was done with too late: the driver hands the host a
// half at a switch and takes it back two halves later, so a host done more
// than one and a half periods after the switch's place in the schedule may
// have lost that half (its output not played, its input overwritten),
// though no switch was missed. The place: against the fixed schedule of the
// halves, the earliest of the switches from this one on (a missed switch
// moves every later one by a half, and the place with them). `ends[k]` is
// when the host was done with switch k, `times[k]` when it came. What was
// held up at the very end of `times` shows nothing.
uint64_t lateSwitches(std::span<const int64_t> times, std::span<const int64_t> ends, double nominalNs);

// `times` are the switches' times in nanoseconds, in order.
SwitchTiming summarizeSwitches(std::span<const int64_t> times, double nominalNs);

// "period 1333.3 us: error median 12.0 us, 99th percentile 40.1 us (3.0 %), max 80.2 us; no missed switch"
std::string describe(const SwitchTiming& timing);

}  // namespace velmo::asiohost
