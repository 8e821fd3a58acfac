// Test signals: audio that a recording can be matched against byte for byte.
// Deterministic from the seed, so a failure is the same on every run.
#pragma once

#include <cstdint>
#include <vector>

namespace velmo::testing {

// `frames` frames of `frameBytes` bytes of pseudo-random noise, none of them
// all zero: the first non-silent frame of a recording marks where the signal
// starts.
std::vector<uint8_t> noiseFrames(uint32_t frames, uint32_t frameBytes, uint32_t seed);

}  // namespace velmo::testing
