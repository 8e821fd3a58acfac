// Fault matching and counting, and the reply-shaping faults.
#include "device/faults.h"

#include <algorithm>

namespace device {

const char* toString(FaultKind kind) {
    switch (kind) {
        case FaultKind::Stall: return "stall";
        case FaultKind::NoResponse: return "no-response";
        case FaultKind::Short: return "short";
        case FaultKind::WrongDescriptorType: return "wrong-descriptor-type";
    }
    return "?";
}

// Builds text that starts like "short(8) on" and ends like "after 2 x1"; without a times limit it
// ends in "always".
std::string Fault::toString() const {
    std::string s = std::string(device::toString(kind));
    if (kind == FaultKind::Short) {
        s += "(" + std::to_string(shortLength) + ")";
    }
    s += " on " + match.toString();
    if (skip != 0) {
        s += " after " + std::to_string(skip);
    }
    s += times ? " x" + std::to_string(*times) : " always";
    return s;
}

void FaultInjector::add(const Fault& fault) { armed_.push_back({fault}); }

void FaultInjector::clear() { armed_.clear(); }

// Counts the request against every matching fault, even when an earlier one fires, so each skip
// count runs on its own. When several are due, the one added first wins.
std::optional<Fault> FaultInjector::consider(const usb::SetupPacket& setup) {
    std::optional<Fault> firing;
    for (Armed& a : armed_) {
        if (!a.fault.match.matches(setup)) {
            continue;
        }
        ++a.seen;
        // With skip 2 and times 1, the first two matches pass, the third fires, and later ones
        // find the limit used up.
        const bool due = a.seen > a.fault.skip && (!a.fault.times || a.fired < *a.fault.times);
        // A due fault that loses here keeps its firing for a later match.
        if (due && !firing) {
            ++a.fired;
            firing = a.fault;
        }
    }
    return firing;
}

uint32_t FaultInjector::totalFired() const {
    uint32_t n = 0;
    for (const Armed& a : armed_) {
        n += a.fired;
    }
    return n;
}

// Only a successful reply is shaped; stall and no-response faults change nothing here.
void applyToReply(const Fault& fault, usb::ControlOutcome& outcome, std::span<uint8_t> data) {
    if (outcome.result != usb::TransferResult::Ok) {
        return;
    }
    switch (fault.kind) {
        // Can only shorten: a limit above the real length has no effect.
        case FaultKind::Short: outcome.length = std::min<uint32_t>(outcome.length, fault.shortLength); break;
        case FaultKind::WrongDescriptorType:
            // Swap device <-> configuration, anything else becomes "device":
            // always a type the host did not ask for.
            if (outcome.length >= 2) {
                data[1] = data[1] == 0x01 ? 0x02 : 0x01;
            }
            break;
        case FaultKind::Stall:
        case FaultKind::NoResponse: break;
    }
}

}  // namespace device
