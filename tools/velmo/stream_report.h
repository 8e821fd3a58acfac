// The pieces of the one line play and record end with: how much, in what
// format, how loud, what the engine had to fill or drop, and whether the
// device changed its rate for the stream.
//
// Pure text.
#pragma once

#include <cstdint>
#include <string>

#include "platform/audio/audio_link.h"
#include "tools/velmo/peak_meter.h"

namespace velmo::cli {

// "132300 frames (3.00 s)"
std::string amountText(uint64_t frames, uint32_t rate);
// "16-bit stereo at 44100 Hz"
std::string streamFormatText(const audio::Format& format);
// "peaks L -6.0 dBFS, R -inf dBFS"
std::string peaksText(const PeakMeter& peaks);
// "; the engine filled 512 frames (0.01 s) with silence", or "" without gaps.
std::string gapsText(const audio::StreamCounters& counters, audio::Direction direction, uint32_t rate);
// "; the device moved from 48000 Hz to 44100 Hz", or "" when it stayed.
std::string rateMoveText(uint32_t before, uint32_t after);

}  // namespace velmo::cli
