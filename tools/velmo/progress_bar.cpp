// Drawing the progress lines; see progress_bar.h.
#include "tools/velmo/progress_bar.h"

#include <cstdio>

namespace velmo::cli {

namespace {
// Formats a transfer's state as text and keeps it on one output line. ProgressBar::update() passes
// the rendered text to LiveLine, which either draws it over the previous text after a carriage
// return or, without redraw, only remembers it until finish() writes it once.
constexpr int kBarWidth = 30;
}

std::string renderProgress(const std::string& label, uint64_t done, uint64_t total) {
    if (total == 0) return label + " " + std::to_string(done) + " bytes";
    // Capped at the total: a larger count would make the '-' run's length negative, which becomes
    // huge as a size_t.
    const uint64_t shown = done > total ? total : done;
    // Rounded down, so the bar fills only at the total: 4096 of 8192 gives 15 marks and 50%.
    const int filled = static_cast<int>(shown * kBarWidth / total);
    const int percent = static_cast<int>(shown * 100 / total);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '-');
    char tail[64];
    std::snprintf(tail, sizeof tail, "] %3d%%  %llu/%llu bytes", percent, static_cast<unsigned long long>(shown),
                  static_cast<unsigned long long>(total));
    return label + " [" + bar + tail;
}

LiveLine::~LiveLine() {
    if (open_) to_ << "\n" << std::flush;
}

void LiveLine::show(const std::string& text) {
    text_ = text;
    if (!redraw_ || finished_ || text == shown_) return;
    // Pad over a longer previous line.
    std::string line = text;
    if (line.size() < shown_.size()) line.append(shown_.size() - line.size(), ' ');
    to_ << "\r" << line << std::flush;
    shown_ = text;
    open_ = true;
}

void LiveLine::finish() {
    if (finished_) return;
    if (text_.empty()) {
        // Nothing was ever shown: no empty line.
    } else if (redraw_) {
        // Has to come before finished_ is set, because show() ignores calls after that.
        show(text_);
        to_ << "\n" << std::flush;
    } else {
        to_ << text_ << "\n" << std::flush;
    }
    finished_ = true;
    open_ = false;
}

ProgressBar::ProgressBar(std::ostream& to, bool redraw, std::string label, uint64_t total)
    : line_(to, redraw), label_(std::move(label)), total_(total) {
    update(0);
}

void ProgressBar::update(uint64_t done) { line_.show(renderProgress(label_, done, total_)); }

}  // namespace velmo::cli
