// The progress bar of the firmware transfers, on stderr. On a terminal it
// redraws one line in place; into a file or pipe it writes only the last
// state, once, so that logs stay readable.
//
// One transfer, one thread. Never touches stdout.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace velmo::cli {

// "download [##########----------]  50%  4096/8192 bytes"; without a total
// (an upload, whose end only the device knows) "upload 4096 bytes".
std::string renderProgress(const std::string& label, uint64_t done, uint64_t total);

class ProgressBar {
public:
    ProgressBar(std::ostream& to, bool redraw, std::string label, uint64_t total);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void update(uint64_t done);
    // Draws the final state and ends the line. A bar that is not finished ends
    // its line when destroyed, so that an error starts on a line of its own.
    void finish();

private:
    std::ostream& to_;
    bool redraw_;
    std::string label_;
    uint64_t total_;
    uint64_t done_ = 0;
    std::string shown_;
    bool open_ = false;  // a line is drawn and not ended
    bool finished_ = false;
};

}  // namespace velmo::cli
