// Converters, generators and the playback meter; see analog_side.h.
#include "device/analog_side.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>

namespace device {

namespace {

// Carries audio both ways through one ring, line_, addressed by clock frame number. play() scales
// the host's frames by the output gain and puts them in the line, the peaks and the history, while
// the checksum takes them unscaled. capture() has input() fill the block from the configured
// source, then applies the input gain; for loopback, input() reads the line at the frame number
// less the delay. That only works if the line is also written while playback is not streaming,
// which is why silence goes there too.
constexpr double kFullScale = 8388607.0;  // 24-bit
// Room past the delay for one microframe of frames at any rate.
constexpr uint32_t kLineSlack = 256;

// The shift is done unsigned so that negative samples keep their bit pattern without signed
// overflow: -1 becomes 0xFFFFFF00, which is -256.
int32_t leftJustified(int32_t sample24) { return static_cast<int32_t>(static_cast<uint32_t>(sample24) << 8); }

// An empty path and a file that cannot be opened both give no frames, and input() then falls back
// to silence. The whole file is held in memory, so capturing does no file access.
std::vector<Frame> readFrames(const std::string& path) {
    std::vector<Frame> frames;
    if (path.empty()) {
        return frames;
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto sample = [&](size_t at) {
        // Little-endian, whatever the machine. Each byte is widened to unsigned first, because
        // shifting a promoted int by 24 could reach the sign bit.
        return static_cast<int32_t>(uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
                                    uint32_t(bytes[at + 3]) << 24);
    };
    // A partial frame at the end is dropped: 20 bytes give two frames and the last 4 bytes are
    // ignored.
    for (size_t at = 0; at + kFrameBytes <= bytes.size(); at += kFrameBytes) {
        frames.push_back({sample(at), sample(at + 4)});
    }
    return frames;
}

// The smallest int32_t has no positive counterpart, so std::abs on it would overflow; it counts as
// the largest value instead.
int32_t magnitude(int32_t sample) {
    return sample == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : std::abs(sample);
}

}  // namespace

double levelGain(int16_t volume, bool mute) {
    if (mute) return 0.0;
    // Exactly 1.0, because applyGain() and capture() compare with 1.0 to skip the scaling. Other
    // volumes go through the power: -1536 is -6 dB, 10^-0.3, about 0.501.
    if (volume == 0) return 1.0;
    // 1/256 dB steps: the factor is 10^(dB / 20).
    return std::pow(10.0, double(volume) / (256.0 * 20.0));
}

int32_t applyGain(int32_t sample, double gain) {
    if (gain == 1.0) return sample;
    const double scaled = std::round(double(sample) * gain);
    // The limits are tested while the value is still a double, since converting an out-of-range
    // double to int32_t is undefined. 2000000000 at gain 2 ends at 2147483647.
    if (scaled >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (scaled <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(scaled);
}

// FNV-1a order matters: xor first, then multiply, modulo 2^64. Left goes before right and the low
// byte first, so the result does not depend on the machine's byte order.
uint64_t checksumFrame(uint64_t checksum, const Frame& frame) {
    for (const int32_t sample : {frame.left, frame.right}) {
        const uint32_t bits = static_cast<uint32_t>(sample);
        for (int b = 0; b < 4; ++b) {
            checksum ^= (bits >> (8 * b)) & 0xFF;
            checksum *= 0x100000001b3ull;
        }
    }
    return checksum;
}

// The line is longer than the delay, so a delay of 100 gives 356 slots and a frame is still there
// when loopback reads it, even after a block of newer frames is written. A history size of 0 turns
// the history off.
AnalogSide::AnalogSide(const AnalogConfig& config)
    : config_(config),
      file_(config.capture == CaptureSource::File ? readFrames(config.captureFile) : std::vector<Frame>{}),
      line_(config.loopbackDelayFrames + kLineSlack),
      history_(config.playbackHistoryFrames) {}

// Old history frames stay in memory but are hidden by the index and flag. Levels and gains keep
// what the setters last gave them.
void AnalogSide::reset() {
    std::fill(line_.begin(), line_.end(), Frame{});
    historyNext_ = 0;
    historyFull_ = false;
    meter_ = {};
    captured_ = 0;
    phase_ = 0.0;
}

void AnalogSide::setOutputLevel(const StereoLevel& level) {
    // Skips the power calculation when nothing changed. This holds from the start because the
    // default level, 0 dB unmuted, matches the initial gains of 1.0.
    if (level == outputLevel_) return;
    outputLevel_ = level;
    for (int c = 0; c < 2; ++c) outputGain_[c] = levelGain(level.volume[c], level.mute[c]);
}

void AnalogSide::setInputLevel(const StereoLevel& level) {
    if (level == inputLevel_) return;
    inputLevel_ = level;
    for (int c = 0; c < 2; ++c) inputGain_[c] = levelGain(level.volume[c], level.mute[c]);
}

void AnalogSide::play(uint64_t first, std::span<const Frame> frames, bool streaming) {
    // Must come before the meter is touched, or an empty block would set firstHostFrame without
    // any frame played.
    if (frames.empty()) return;
    if (!streaming) {
        playSilence(first, frames.size(), false);
        return;
    }
    // Tested before framesFromHost is increased below; afterwards it could not tell the first
    // block.
    if (meter_.framesFromHost == 0) meter_.firstHostFrame = first;
    meter_.framesPlayed += frames.size();
    meter_.framesFromHost += frames.size();
    size_t line = first % line_.size();
    uint64_t checksum = meter_.checksum;
    int32_t peakLeft = meter_.peakLeft;
    int32_t peakRight = meter_.peakRight;
    for (const Frame& frame : frames) {
        // The converter plays the host's frame at the playback level; the
        // checksum stays over the frame as it came over the bus.
        const Frame out{applyGain(frame.left, outputGain_[0]), applyGain(frame.right, outputGain_[1])};
        line_[line] = out;
        if (++line == line_.size()) line = 0;
        checksum = checksumFrame(checksum, frame);
        peakLeft = std::max(peakLeft, magnitude(out.left));
        peakRight = std::max(peakRight, magnitude(out.right));
        remember(out);
    }
    meter_.checksum = checksum;
    meter_.peakLeft = peakLeft;
    meter_.peakRight = peakRight;
}

// The line is cleared even when not streaming; otherwise loopback would hear frames left from the
// ring's previous turn.
void AnalogSide::playSilence(uint64_t first, size_t count, bool streaming) {
    size_t line = first % line_.size();
    for (size_t i = 0; i < count; ++i) {
        line_[line] = Frame{};
        if (++line == line_.size()) line = 0;
    }
    if (!streaming) return;
    // Silence leaves the peaks as they are: they are magnitudes, never below 0.
    meter_.framesPlayed += count;
    for (size_t i = 0; i < count; ++i) remember(Frame{});
}

void AnalogSide::remember(const Frame& out) {
    // With no history there is no slot to write, and the index below would be out of bounds.
    if (history_.empty()) return;
    history_[historyNext_] = out;
    if (++historyNext_ == history_.size()) {
        historyNext_ = 0;
        historyFull_ = true;
    }
}

// Restarts the sine, ramp and file. Loopback follows the clock's frame numbers and is unaffected.
void AnalogSide::startCapture() {
    captured_ = 0;
    phase_ = 0.0;
}

void AnalogSide::capture(uint64_t first, std::span<Frame> out, uint32_t rate) {
    // Every path in input() fills the whole block, so the gain below never works on stale samples.
    input(first, out, rate);
    if (inputGain_[0] == 1.0 && inputGain_[1] == 1.0) return;  // every sample passes as it is
    for (Frame& frame : out) frame = {applyGain(frame.left, inputGain_[0]), applyGain(frame.right, inputGain_[1])};
}

void AnalogSide::input(uint64_t first, std::span<Frame> out, uint32_t rate) {
    const uint64_t start = captured_;
    captured_ += out.size();
    switch (config_.capture) {
        case CaptureSource::Silence: break;
        case CaptureSource::Sine:
            for (Frame& frame : out) {
                const int32_t value =
                    static_cast<int32_t>(std::lround(config_.sineAmplitude * kFullScale * std::sin(phase_)));
                // A rate of 0 would divide by zero; the phase then stands still. At 48000 a 1000
                // Hz sine advances by 2π/48 per frame, and fmod keeps the phase within one turn.
                if (rate != 0) {
                    phase_ = std::fmod(phase_ + 2.0 * std::numbers::pi * config_.sineFrequency / rate,
                                       2.0 * std::numbers::pi);
                }
                frame = {leftJustified(value), leftJustified(value)};
            }
            return;
        case CaptureSource::Ramp:
            for (size_t i = 0; i < out.size(); ++i) {
                // The first frame carries 1, left-justified to 256, with -256 on the right. The
                // count wraps after 0xFFFFFF to 0.
                const int32_t value = leftJustified(static_cast<int32_t>((start + i + 1) & 0xFFFFFF));
                out[i] = {value, static_cast<int32_t>(0u - static_cast<uint32_t>(value))};
            }
            return;
        case CaptureSource::File:
            // Also keeps the modulo below from dividing by zero. The file loops: with 5 frames,
            // start 7 reads index 2.
            if (!file_.empty()) {
                size_t at = start % file_.size();
                for (Frame& frame : out) {
                    frame = file_[at];
                    if (++at == file_.size()) at = 0;
                }
                return;
            }
            break;
        case CaptureSource::Loopback: {
            // Before the delay has passed since boot the line has nothing yet.
            const uint64_t delay = config_.loopbackDelayFrames;
            // With delay 100 and first 90, the first 10 frames of a 32-frame block are silent and
            // the rest read from line index 0.
            const size_t silent = first >= delay ? 0 : size_t(std::min<uint64_t>(delay - first, out.size()));
            std::fill_n(out.begin(), silent, Frame{});
            // If the whole block is silent, the subtraction may wrap below zero, but the loop then
            // does not run and the index goes unused. Otherwise the frames read must already have
            // been played, so a delay shorter than a block needs play() before capture().
            size_t at = (first + silent - delay) % line_.size();
            for (size_t i = silent; i < out.size(); ++i) {
                out[i] = line_[at];
                if (++at == line_.size()) at = 0;
            }
            return;
        }
    }
    std::fill(out.begin(), out.end(), Frame{});
}

// The counts and the checksum run on.
void AnalogSide::resetPeaks() {
    meter_.peakLeft = 0;
    meter_.peakRight = 0;
}

std::vector<Frame> AnalogSide::recentPlayback() const {
    if (!historyFull_) {
        return {history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(historyNext_)};
    }
    // Once full, the next slot to overwrite holds the oldest frame. With 4 slots and 6 frames
    // played the index is 2, so slots 2 and 3 come first, then 0 and 1.
    std::vector<Frame> out(history_.begin() + static_cast<std::ptrdiff_t>(historyNext_), history_.end());
    out.insert(out.end(), history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(historyNext_));
    return out;
}

}  // namespace device
