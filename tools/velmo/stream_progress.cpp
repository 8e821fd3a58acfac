// The streaming progress line; see stream_progress.h.
#include "tools/velmo/stream_progress.h"

#include <cstdio>

namespace velmo::cli {

namespace {

// Formats the progress line and decides when to redraw it. Samples feed two meters at once:
// window_, emptied after each redraw made by at(), and overall_, which runs for the whole stream
// and is shown by finish(). Time is counted in whole tenths of a second, rounded down, and a rate
// of zero gives zero.
uint64_t tenths(uint64_t frames, uint32_t rate) { return rate == 0 ? 0 : frames * 10 / rate; }

std::string channelText(const char* side, int32_t peak) {
    char text[48];
    // The level is padded to ten characters, so "-6.0 dBFS" and "-12.0 dBFS" take the same width
    // and the line does not shift as it is redrawn.
    std::snprintf(text, sizeof text, "%s %s %10s", side, meterBar(peak).c_str(), dbfsText(peak).c_str());
    return text;
}

}  // namespace

std::string clockText(uint64_t frames, uint32_t rate) {
    const uint64_t t = tenths(frames, rate);
    // For t = 37234 tenths this gives 1 hour, 62 % 60 = 2 minutes, 3723 % 60 = 3 seconds and 4
    // tenths: "1:02:03.4".
    const unsigned long long hours = t / 36000, minutes = t / 600 % 60, seconds = t / 10 % 60, tenth = t % 10;
    char text[40];
    if (hours > 0)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu.%llu", hours, minutes, seconds, tenth);
    else
        std::snprintf(text, sizeof text, "%llu:%02llu.%llu", minutes, seconds, tenth);
    return text;
}

std::string renderStreamProgress(const std::string& label, uint64_t frames, uint64_t total, uint32_t rate,
                                 const PeakMeter& peaks) {
    return label + " " + clockText(frames, rate) + " / " + clockText(total, rate) + "  " +
           channelText("L", peaks.left()) + "  " + channelText("R", peaks.right());
}

StreamProgress::StreamProgress(Environment& env, std::string label, uint32_t rate, uint64_t totalFrames)
    : line_(env.err(), env.errIsTerminal()), label_(std::move(label)), rate_(rate), total_(totalFrames) {
    // Draws the line at once: shownTenth_ starts at UINT64_MAX, which differs from tenth 0.
    at(0);
}

void StreamProgress::samples(std::span<const int32_t> stereo) {
    window_.add(stereo);
    overall_.add(stereo);
}

void StreamProgress::at(uint64_t frames) {
    const uint64_t tenth = tenths(frames, rate_);
    // Returning before the reset lets window_ go on collecting, so a peak between two redraws
    // still shows in the next one.
    if (tenth == shownTenth_) return;
    shownTenth_ = tenth;
    draw(frames, window_);
    window_.reset();
}

void StreamProgress::finish(uint64_t frames) {
    // Draws without the tenth check, so the final position and the whole stream's peaks appear
    // even if this tenth is already on the line.
    draw(frames, overall_);
    line_.finish();
}

void StreamProgress::draw(uint64_t frames, const PeakMeter& peaks) {
    line_.show(renderStreamProgress(label_, frames, total_, rate_, peaks));
}

}  // namespace velmo::cli
