// The closing line's pieces; see stream_report.h.
#include "tools/velmo/stream_report.h"

#include <cstdio>

namespace velmo::cli {

// Builds the fragments of a closing line from counters, formats and peaks passed in by the caller.
// gapsText and rateMoveText bring their own leading "; " or return an empty string, so a caller
// can append them without testing first.
std::string amountText(uint64_t frames, uint32_t rate) {
    char seconds[32];
    // At 44100 Hz, 132300 frames give "3.00 s"; a zero rate prints 0.00 s instead of dividing by
    // it.
    std::snprintf(seconds, sizeof seconds, "%.2f s", rate == 0 ? 0.0 : static_cast<double>(frames) / rate);
    return std::to_string(frames) + " frames (" + seconds + ")";
}

std::string streamFormatText(const audio::Format& format) {
    return std::to_string(format.bitsPerSample) + "-bit stereo at " + std::to_string(format.rate) + " Hz";
}

std::string peaksText(const PeakMeter& peaks) {
    return "peaks L " + dbfsText(peaks.left()) + ", R " + dbfsText(peaks.right());
}

std::string gapsText(const audio::StreamCounters& counters, audio::Direction direction, uint32_t rate) {
    if (counters.gapFrames == 0) return "";
    return direction == audio::Direction::Render
               ? "; the engine filled " + amountText(counters.gapFrames, rate) + " with silence for want of audio"
               : "; " + amountText(counters.gapFrames, rate) + " were lost to a full queue";
}

std::string rateMoveText(uint32_t before, uint32_t after) {
    // A `before` of zero is no rate to have moved from, so it yields no text, just like an
    // unchanged rate.
    if (before == 0 || before == after) return "";
    return "; the device moved from " + std::to_string(before) + " Hz to " + std::to_string(after) + " Hz";
}

}  // namespace velmo::cli
