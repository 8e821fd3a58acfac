// Peak meters for the two channels of the audio play and record move: the
// largest magnitude of each side since the meter was last reset, and its
// level in dBFS (0 dBFS is a full-scale 32-bit left-justified sample).
//
// Fed from the command's thread with the interleaved stereo samples it
// writes or reads. Never allocates.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velmo::cli {

class PeakMeter {
public:
    void add(std::span<const int32_t> stereo);
    void reset() { left_ = right_ = 0; }
    int32_t left() const { return left_; }
    int32_t right() const { return right_; }

private:
    int32_t left_ = 0;
    int32_t right_ = 0;
};

// 20 log10(peak / 2^31): "-6.0 dBFS"; silence is "-inf dBFS".
std::string dbfsText(int32_t peak);
// "[#######---]": one mark per 6 dB above -60 dBFS.
std::string meterBar(int32_t peak);

}  // namespace velmo::cli
