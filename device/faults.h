// Injected faults: a test aims one at a kind of request and says how it goes
// wrong and how often. SimulatedDevice asks the injector before it handles a
// request (Stall, NoResponse) and after (Short, WrongDescriptorType).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/request_match.h"

namespace device {

enum class FaultKind {
    Stall,                // the device refuses; the request has no effect
    NoResponse,           // the device does not answer; the request has no effect
    Short,                // the data stage ends after `shortLength` bytes (an OUT
                          // request reaches the device cut to that length)
    WrongDescriptorType,  // the reply's second byte (bDescriptorType) is wrong
};

const char* toString(FaultKind kind);

struct Fault {
    RequestMatch match;
    FaultKind kind = FaultKind::Stall;
    uint16_t shortLength = 0;           // for Short
    uint32_t skip = 0;                  // matching requests let through before it first fires
    std::optional<uint32_t> times = 1;  // how often it fires; empty = always

    // Builders, e.g. Fault::stall(match).after(4) stalls the 5th matching request once.
    static Fault stall(RequestMatch m) { return {m, FaultKind::Stall}; }
    static Fault noResponse(RequestMatch m) { return {m, FaultKind::NoResponse}; }
    static Fault shortReply(RequestMatch m, uint16_t length) { return {m, FaultKind::Short, length}; }
    static Fault wrongDescriptorType(RequestMatch m) { return {m, FaultKind::WrongDescriptorType}; }
    Fault after(uint32_t letThrough) const {
        Fault f = *this;
        f.skip = letThrough;
        return f;
    }
    Fault repeat(uint32_t count) const {
        Fault f = *this;
        f.times = count;
        return f;
    }
    Fault always() const {
        Fault f = *this;
        f.times.reset();
        return f;
    }

    std::string toString() const;
};

class FaultInjector {
public:
    void add(const Fault& fault);
    void clear();

    // Counts the request against every fault it matches and returns the first
    // one that is due to fire, if any.
    std::optional<Fault> consider(const usb::SetupPacket& setup);

    size_t size() const { return armed_.size(); }
    uint32_t fired(size_t index) const { return armed_.at(index).fired; }
    uint32_t totalFired() const;

private:
    struct Armed {
        Fault fault;
        uint32_t seen = 0;
        uint32_t fired = 0;
    };
    std::vector<Armed> armed_;
};

// Shapes a completed IN data stage after the request was handled.
void applyToReply(const Fault& fault, usb::ControlOutcome& outcome, std::span<uint8_t> data);

}  // namespace device
