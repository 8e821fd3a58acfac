// Test signals; see signals.h.
#include "tests/support/signals.h"

#include <algorithm>
#include <cstddef>

namespace velmo::testing {

std::vector<uint8_t> noiseFrames(uint32_t frames, uint32_t frameBytes, uint32_t seed) {
    std::vector<uint8_t> bytes(size_t(frames) * frameBytes);
    uint32_t state = seed | 1;  // xorshift32 stays at zero from zero
    for (uint8_t& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = uint8_t(state >> 24);
    }
    // A silent frame would be taken for the silence before the signal.
    for (size_t at = 0; at < bytes.size(); at += frameBytes)
        if (std::all_of(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + frameBytes),
                        [](uint8_t b) { return b == 0; }))
            bytes[at] = 1;
    return bytes;
}

}  // namespace velmo::testing
