// The loop-back measurement's signal: a known burst the host plays, and the
// search for it in what the host recorded. The burst is pseudo-random words
// with the low byte clear, so a device path that keeps 24 bits brings it
// back unchanged and no stretch of silence or of another burst can pass
// for it.
//
// Pure functions over the caller's samples; they allocate only their results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmo::asiohost {

// `frames` samples of the burst for `seed`; never zero.
std::vector<int32_t> knownSignal(size_t frames, uint32_t seed);

// The first index of `recorded` from which every sample of `signal` follows
// within `tolerance`, or nothing when the signal is not there whole.
std::optional<size_t> findSignal(std::span<const int32_t> recorded, std::span<const int32_t> signal,
                                 int32_t tolerance = 0);

}  // namespace velmo::asiohost
