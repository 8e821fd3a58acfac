// The line play and record keep on stderr while they stream: the time done
// and the whole length, and a peak meter for each channel showing the
// loudest sample since the line was last drawn. Drawn on a LiveLine: redrawn
// in place on a terminal at each tenth of a second of audio, written once
// at the end into a log (with the peaks of the whole stream then).
//
// One command, one thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tools/velmo/environment.h"
#include "tools/velmo/peak_meter.h"
#include "tools/velmo/progress_bar.h"

namespace velmo::cli {

// "0:03.2", "1:02:03.4": frames at `rate` as time, to a tenth of a second.
std::string clockText(uint64_t frames, uint32_t rate);
// "play 0:01.2 / 0:03.0  L [#########-]  -6.0 dBFS  R [########--] -12.0 dBFS"
std::string renderStreamProgress(const std::string& label, uint64_t frames, uint64_t total, uint32_t rate,
                                 const PeakMeter& peaks);

class StreamProgress {
public:
    StreamProgress(Environment& env, std::string label, uint32_t rate, uint64_t totalFrames);

    // Samples written to or read from the stream, interleaved stereo.
    void samples(std::span<const int32_t> stereo);
    // `frames` have gone through the stream.
    void at(uint64_t frames);
    void finish(uint64_t frames);
    const PeakMeter& overall() const { return overall_; }

private:
    void draw(uint64_t frames, const PeakMeter& peaks);

    LiveLine line_;
    std::string label_;
    uint32_t rate_;
    uint64_t total_;
    PeakMeter window_;
    PeakMeter overall_;
    uint64_t shownTenth_ = UINT64_MAX;
};

}  // namespace velmo::cli
