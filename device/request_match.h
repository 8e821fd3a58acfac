// Picks control requests by their setup fields, each one optional (a wildcard
// when empty). Fault injection uses it to aim a fault, the transcript to answer
// "which of these did the host send". Also the hex formatting both print with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/usb/device_backend.h"

namespace device {

struct RequestMatch {
    std::optional<uint8_t> bmRequestType;
    std::optional<uint8_t> bRequest;
    std::optional<uint16_t> wValue;
    std::optional<uint16_t> wIndex;

    bool matches(const usb::SetupPacket& setup) const;
    std::string toString() const;  // "A1 01 ** 2900" with ** for wildcards

    static RequestMatch any() { return {}; }
    static RequestMatch request(uint8_t type, uint8_t request) { return {type, request, {}, {}}; }
};

// "a1 01 0100 2900 0004": the setup stage as a line of a transcript.
std::string describe(const usb::SetupPacket& setup);
// "01 02 ff", or "(none)" for no bytes.
std::string hex(std::span<const uint8_t> bytes);

}  // namespace device
