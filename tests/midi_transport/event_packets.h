// USB MIDI event packets as the transport tests write them.
#pragma once

#include <cstdint>

namespace velmo::testing {

// An event packet word as the bytes lie on the bus: byte 0 in the low byte.
constexpr uint32_t packet(uint8_t header, uint8_t b1, uint8_t b2 = 0, uint8_t b3 = 0) {
    return uint32_t(header) | uint32_t(b1) << 8 | uint32_t(b2) << 16 | uint32_t(b3) << 24;
}

}  // namespace velmo::testing
