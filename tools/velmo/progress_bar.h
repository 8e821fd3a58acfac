// The progress lines of long commands, on stderr. On a terminal a line is
// redrawn in place; into a file or pipe only its last state is written, once,
// so that logs stay readable. LiveLine is that line; ProgressBar draws the
// firmware transfers' bar on it.
//
// One command, one thread. Never touches stdout.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace velmo::cli {

// "download [##########----------]  50%  4096/8192 bytes"; without a total
// (an upload, whose end only the device knows) "upload 4096 bytes".
std::string renderProgress(const std::string& label, uint64_t done, uint64_t total);

class LiveLine {
public:
    LiveLine(std::ostream& to, bool redraw) : to_(to), redraw_(redraw) {}
    // A line that is not finished ends when destroyed, so that an error
    // starts on a line of its own.
    ~LiveLine();
    LiveLine(const LiveLine&) = delete;
    LiveLine& operator=(const LiveLine&) = delete;

    void show(const std::string& text);
    // Ends the line with its last state.
    void finish();

private:
    std::ostream& to_;
    bool redraw_;
    std::string text_;   // the last state
    std::string shown_;  // what the terminal shows
    bool open_ = false;  // a line is drawn and not ended
    bool finished_ = false;
};

class ProgressBar {
public:
    ProgressBar(std::ostream& to, bool redraw, std::string label, uint64_t total);
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void update(uint64_t done);
    void finish() { line_.finish(); }

private:
    LiveLine line_;
    std::string label_;
    uint64_t total_;
};

}  // namespace velmo::cli
