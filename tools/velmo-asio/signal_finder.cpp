// The loop-back burst and its search; see signal_finder.h.
#include "tools/velmo-asio/signal_finder.h"

#include <cstdlib>

namespace velmo::asiohost {

// Makes a burst that the same seed and length always reproduce, and finds the first place in a
// recording where the whole burst follows, by trying each start in turn.
std::vector<int32_t> knownSignal(size_t frames, uint32_t seed) {
    std::vector<int32_t> signal(frames);
    // Xorshift never leaves a zero state, so with seed 0 the loop below would not end.
    uint32_t state = seed ? seed : 0x9e3779b9u;
    for (int32_t& sample : signal) {
        // xorshift32: cheap, and no two neighbouring bursts repeat.
        do {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            sample = int32_t(state & 0xffffff00u);
        } while (sample == 0);
    }
    return signal;
}

std::optional<size_t> findSignal(std::span<const int32_t> recorded, std::span<const int32_t> signal,
                                 int32_t tolerance) {
    if (signal.empty() || recorded.size() < signal.size()) return std::nullopt;
    // Widened first, since the difference of two 32-bit samples can overflow 32 bits.
    const auto near = [tolerance](int32_t a, int32_t b) { return std::llabs(int64_t(a) - int64_t(b)) <= tolerance; };
    for (size_t at = 0; at + signal.size() <= recorded.size(); ++at) {
        size_t k = 0;
        while (k < signal.size() && near(recorded[at + k], signal[k])) ++k;
        if (k == signal.size()) return at;
    }
    return std::nullopt;
}

}  // namespace velmo::asiohost
