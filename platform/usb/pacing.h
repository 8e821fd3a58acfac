// How the bus's microframe schedule is paced on km::Clock.
//
// EveryMicroframe: one clock event per 125 us microframe, as a host
// controller's frame timer ticks. The manual clock's pacing: a test that steps
// one microframe sees that microframe carried, and every run is the same.
//
// WhenDue: the schedule sleeps until something it carries can change what
// anyone sees - the last packet of an isochronous transfer, a refusal to
// answer, a bulk transfer to poll, a device that left the bus - and then
// carries every microframe that has ended since, in order, with the same
// packets as EveryMicroframe would. Anything that reaches the device or the
// schedule from outside first (a control transfer, a submission, a
// cancellation, a pipe change, a removal) has the ended microframes carried
// before it, so it finds the device where a bus ticking every microframe
// would have left it. The real clock's pacing: it saves a wake-up per
// microframe, the largest cost of a streaming host.
#pragma once

#include "platform/km/clock.h"

namespace usb {

enum class MicroframePacing { EveryMicroframe, WhenDue };

constexpr const char* pacingName(MicroframePacing pacing) {
    return pacing == MicroframePacing::EveryMicroframe ? "EveryMicroframe" : "WhenDue";
}

// The pacing a bus on `clock` gets unless it is given one.
inline MicroframePacing pacingFor(const km::Clock& clock) {
    return clock.isManual() ? MicroframePacing::EveryMicroframe : MicroframePacing::WhenDue;
}

}  // namespace usb
